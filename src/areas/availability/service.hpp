#pragma once
// Whether items can be sold at an outlet on a business date, and how much of
// them is left. Four things decide, strongest first: a person's manual
// "finished" statement, the counted stock on the shelf, the oversell policy
// (the item's own, else the business's "allow_negative_stock"), and what open
// orders, unsettled or just-paid bills and live held orders already hold.
//
// The resolver and the held quantities only read; nothing there writes,
// locks or caches, and the callers pass "now" (UTC). Below them: the stock
// check of order lines.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/availability/records.hpp"  // IWYU pragma: export
#include "areas/common/error.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::availability {

using SystemTime = base::SystemTime;

struct ItemAvailability {
    std::string item_id;
    bool in_stock = true;
    bool marked_manually = false;
    std::optional<double> quantity;  // rounded to 3 decimals; none: not counted
    double held = 0.0;
    std::optional<double> available;  // quantity - held; none exactly when quantity is
    std::optional<std::string> reason;  // "manual" or "quantity"
    bool oversell_allowed = false;     // kept with the record, never sent
};

using AvailabilityMap = std::unordered_map<std::string, ItemAvailability>;
using HeldMap = std::unordered_map<std::string, double>;

// The transaction types that count the shelf, spliced into SQL as they
// stand. The partial index on inventory_transactions lists the same words in
// the same order; SQLite uses it only while the two match exactly.
inline constexpr std::string_view COUNT_MOVEMENTS = "'stock_count', 'count_variance', 'eod_writeoff', 'eod_reset'";

// One row of the availability query.
struct AvailabilityRow {
    std::string id;
    std::optional<std::int64_t> manual_flag;
    std::optional<double> quantity;
    std::optional<std::int64_t> allow_oversell;
};
BOOST_DESCRIBE_STRUCT(AvailabilityRow, (), (id, manual_flag, quantity, allow_oversell))

// round(x * 1000) / 1000, half away from zero: stock quantities as shown
// and compared.
double round_quantity(double value);

// Rounds quantity and available to 3 decimals (half away from zero), then
// sets the reason ("manual" beats "quantity") and in_stock.
ItemAvailability finalize_availability(ItemAvailability a);

// One finished record per row; a later row of the same id replaces an earlier.
AvailabilityMap build_availability_map(const std::vector<AvailabilityRow>& rows, bool business_allows_oversell);

// Folds held quantities into the items that have a counted quantity.
void apply_held_quantities(AvailabilityMap& map, const HeldMap& held);

// The business's "allow_negative_stock": the JSON literal true, or the text
// "true" after trimming. Anything else, and any failure, is false.
bool read_allow_negative_stock(db::Connection& conn, std::string_view business_id);
bool allow_negative_stock_value(std::optional<std::string_view> value);

// The statement that sums what open orders and unsettled or just-paid bills
// hold of a list of items (or, not `listed`, of every item), per item or per
// holder (bill or order). The item ids are its 11th parameter, as one JSON
// array, so the text does not depend on how many there are and stays in the
// statement cache.
std::string held_quantity_query(bool per_holder, bool listed = true);
// The lines the same statement sums, of every item at the outlet: one row
// per line (item id, the line's quantity with a return as 0), in no
// particular order, for the caller to add up per item. Same parameters but
// the 11th.
std::string holding_lines_query();

// The business date for the daily-item rule, or none at an outlet whose
// stock is entered in the cloud.
std::expected<std::optional<std::string>, db::DbError> daily_item_business_date(db::Connection& conn,
                                                                                std::string_view outlet_id,
                                                                                std::string_view business_date);

struct HolderRow {
    std::string item_id;
    std::string holder_id;
    std::optional<std::string> bill_id;
    double quantity = 0.0;
};

// Per item: (item id, quantity held by open orders and bills).
std::expected<std::vector<std::pair<std::string, double>>, db::DbError> reserved_by_open_orders(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::vector<std::string>& item_ids, const std::optional<std::string>& daily_item_date, SystemTime now);
// Per holder.
std::expected<std::vector<HolderRow>, db::DbError> reserved_by_open_orders_per_holder(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::vector<std::string>& item_ids, const std::optional<std::string>& daily_item_date, SystemTime now);

// What live held orders keep of given items (soonest expiry first).
struct HeldLine {
    std::string held_order_id;
    std::string item_id;
    double quantity = 0.0;
    std::optional<std::string> held_by;
    std::optional<std::string> held_by_name;
    std::int64_t seconds_left = 0;
};
// Its last parameter is the item ids as one JSON array (none when not
// `listed`: every item).
std::string held_lines_query(bool listed = true);
std::expected<std::vector<HeldLine>, db::DbError> live_held_lines(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view outlet_id,
                                                                  const std::vector<std::string>& item_ids,
                                                                  const std::optional<std::string>& daily_item_date,
                                                                  SystemTime now);
// Whole seconds from now until the RFC 3339 time, 0 when past or unreadable.
std::int64_t seconds_until(std::string_view time, SystemTime now);

// Everything held of the items at the outlet on the business date: open
// orders, bills and live held orders.
std::expected<HeldMap, db::DbError> held_quantities_for_day(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id,
                                                            const std::vector<std::string>& item_ids,
                                                            std::string_view business_date, SystemTime now);

// The same of every item at the outlet at once (items without a count
// included).
std::expected<HeldMap, db::DbError> held_quantities_of_outlet(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view business_date, SystemTime now);

// The availability of every live item of the business (or of `item_ids`).
// Without an outlet only business-wide manual statements apply and no item
// has a counted quantity.
std::expected<AvailabilityMap, db::DbError> resolve_item_availability(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date, const std::optional<std::vector<std::string>>& item_ids);

// The whole menu with what is held at the outlet folded in. A failure of the
// held quantities is logged and the bare counts are returned.
std::expected<AvailabilityMap, db::DbError> menu_availability(db::Connection& conn,
                                                              const std::optional<std::string>& outlet_id,
                                                              std::string_view business_id,
                                                              std::string_view business_date, SystemTime now);
// The same, saying whether the held quantities are in it (false: they could
// not be read and the bare counts stand).
struct MenuAvailability {
    AvailabilityMap map;
    bool held_known = true;
};
std::expected<MenuAvailability, db::DbError> menu_availability_read(db::Connection& conn,
                                                                    const std::optional<std::string>& outlet_id,
                                                                    std::string_view business_id,
                                                                    std::string_view business_date, SystemTime now);

// The availability of every item at the caller's outlet (held stock folded
// in), as the availability list is made of it, kept with that list's bytes
// (list_cache.hpp) under the same conditions. `serial` names the read it
// came from: two answers with the same serial hold the same map, and a read
// afresh has a serial of its own; 0 when the map was not kept (read across a
// write, or nothing is kept), so that nothing is matched to it.
struct OutletStock {
    std::shared_ptr<const AvailabilityMap> map;
    std::uint64_t serial = 0;
};
// Read, when it must be, on `conn`: the connection the caller goes on to
// read on, borrowed into it when it holds none (and given back, then
// borrowed again, only while another request reads the same list afresh).
std::expected<OutletStock, common::Error> kept_outlet_stock(runtime::AppState& state, const access::Claims& caller,
                                                            std::optional<db::PooledConnection>& conn);
// The serial of the same when it is kept and still answers, found from memory
// alone (the kept stock version and day rules, the clock; no connection);
// none when it must be read afresh, by kept_outlet_stock.
std::optional<std::uint64_t> kept_outlet_stock_serial_now(runtime::AppState& state, const access::Claims& caller);

// The list the tills get, one record per item, in the map's order.
std::vector<ItemAvailabilityReply> availability_replies(const AvailabilityMap& map);
// The same list as JSON text, written straight from the map: the bytes the
// JSON writer gives availability_replies(map).
std::string encode_availability_list(const AvailabilityMap& map);

// A held order whose keep ends within this window of now holds its stock.
inline constexpr std::chrono::seconds kHeldKeepWindow{86400};
// A just-paid bill (and its payments) holds its stock for this long.
inline constexpr std::chrono::seconds kJustPaidWindow{120};

// The clock as the held-stock statements compare it: the time, its text, the
// text of a day later (holds that end within a day keep stock) and the date
// of two minutes before (just-paid bills hold stock for two minutes).
struct StockClock {
    SystemTime now{};
    std::string now_text;
    std::string day_ahead_text;
    std::string cutoff_date;
};
StockClock stock_clock(SystemTime now);

// The next moments at an outlet when the same rows would hold other stock:
// the earliest keep of a live held order still to run out (it stops holding
// once the clock's text reaches it), the earliest keep beyond a day ahead (it
// starts holding once the day-ahead text reaches it), and the moment the
// earliest just-paid bill or payment leaves its two minutes. None: no such
// row.
struct StockTimeBounds {
    std::optional<std::string> hold_ends;
    std::optional<std::string> hold_enters;
    std::optional<SystemTime> paid_window_ends;
};

// The outlet's business date; never fails (falls back to the calendar date
// in Asia/Kolkata, with an error line).
std::string outlet_business_date_or_default(db::Connection& conn, std::string_view business_id,
                                            const std::optional<std::string>& outlet_id, SystemTime now);

// The business setting "held_order_keep_minutes" read as whole minutes from 1
// to 1440, from a JSON value (a number, or a text holding a whole decimal
// number). Anything else is refused with kKeepMinutesRefusal.
inline constexpr std::string_view kKeepMinutesRefusal =
    "Keep stock for held orders must be a whole number of minutes from 1 to 1440.";
std::expected<std::int64_t, std::string> parse_keep_minutes(const nlohmann::json& value);

// --- The order-line stock check --------------------------------------------

// One requested order line that names an item (add-ons take no part).
struct RequestedLine {
    std::string item_id;
    double quantity = 0.0;
};

// Whether the lines may be sold at the outlet now: what the shelf holds,
// less what open orders, bills and live held orders hold, under the manual
// "finished" statements and the oversell policy. A refusal is the whole
// reply: 409 ITEM_UNAVAILABLE naming every item that cannot be sold, or 500
// STOCK_CHECK_FAILED when the held stock cannot be read. When the
// availability itself cannot be read the lines pass (with a warning).
// `business_date` and `now` are the request's business day at the outlet.
// Borrows one pooled connection; call it before opening a transaction.
std::expected<void, common::Error> check_item_availability(db::DbPool& pool,
                                                           const std::optional<std::string>& outlet_id,
                                                           std::string_view business_id,
                                                           const std::vector<RequestedLine>& lines,
                                                           std::string_view business_date, SystemTime now);
// The same on a connection the caller already holds for its other reads.
std::expected<void, common::Error> check_item_availability(db::Connection& conn,
                                                           const std::optional<std::string>& outlet_id,
                                                           std::string_view business_id,
                                                           const std::vector<RequestedLine>& lines,
                                                           std::string_view business_date, SystemTime now);
// A quantity for messages: "2" for 2.0, "2.5", "0.125"; never an exponent.
std::string format_quantity(double value);

// Whether the outlet's stock is entered in the cloud rather than on the till
// ("stock_entry" of its settings is "cloud"); daily items then keep no rule
// of their own.
std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id);

// The item's name in the business (none: no such item).
std::expected<std::optional<std::string>, db::DbError> item_name(db::Connection& conn, std::string_view item_id,
                                                                 std::string_view business_id);

// --- Held stock shared with the held orders ----------------------------------

// Whether the caller may release other people's held orders: owners and
// admins, and callers whose permissions hold "holds:release".
bool can_release_others(const access::Claims& caller);

// Tells the business's tills that stock changed: every entity changed, then
// "refresh items". Never fails; a send without listeners is dropped.
void notify_stock_changed(const runtime::AppState& state, const std::string& business_id,
                          const std::optional<std::string>& outlet_id);

// --- The routes -------------------------------------------------------------

// Every item of the caller's business with its availability at the caller's
// outlet (held stock folded in).
std::expected<std::vector<ItemAvailabilityReply>, common::Error> list_item_availability(runtime::AppState& state,
                                                                                        const access::Claims& caller);

// Marks the item finished (or available again) at an outlet for the outlet's
// current business date; one row per outlet, item and date.
std::expected<SetAvailabilityReply, common::Error> set_item_availability(runtime::AppState& state,
                                                                         const access::Claims& caller,
                                                                         std::string_view item_id,
                                                                         const SetAvailabilityRequest& request);

// The item's figures at the caller's outlet and every order, bill and live
// held order that holds some of it.
std::expected<HeldStockItem, common::Error> list_stock_holders(runtime::AppState& state, const access::Claims& caller,
                                                               std::string_view item_id);

// An availability row from the cloud, merged on the caller's transaction by
// its natural key (outbox/cloud_merge.hpp): the every-outlet row when it
// names no outlet, else the outlet's. A held row takes in_stock and
// updated_at only when the cloud's row is newer; its id stays.
std::expected<outbox::Merged, db::DbError> merge_cloud_item_stock(db::Connection& conn, const CloudItemStock& s);

}  // namespace plivon::availability
