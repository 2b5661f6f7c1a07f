#pragma once
// Stock: levels and reorder levels, the stock ledger, adjustments, the
// end-of-day write-off, the closing count, the stale-day count and the
// review of kept-day leftovers; and the day-close helpers that the business
// day and cash shift areas run inside their own transactions.
//
// Route services return the record of their reply or the refusal. The day-close helpers run on the connection (or open transaction)
// their caller passes and return the database error unchanged; none of them
// begins, commits or rolls back.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/inventory/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::inventory {

using SystemTime = std::chrono::system_clock::time_point;
using Error = common::Error;

template <class T>
std::unexpected<Error> fail(const std::expected<T, db::DbError>& r) {
    return std::unexpected(Error::database(r.error()));
}

// Count-like movement types: each states what the shelf held. Queries name
// them in exactly this order so SQLite uses the partial index on counts.
inline constexpr std::array<std::string_view, 4> COUNT_MOVEMENTS{"stock_count", "count_variance", "eod_writeoff",
                                                                 "eod_reset"};
// The `updated_at` of a placeholder level: a row without a real count yet.
inline constexpr std::string_view kPlaceholderUpdatedAt = "1970-01-01T00:00:00Z";

// round(x * 1000) / 1000, halves away from zero.
double round3(double x);

// ---------------------------------------------------------------------------
// The stock movement write. Every ledger row and every change of a level that
// a movement makes goes through move_stock, on the caller's transaction (it
// never begins, commits or rolls back); the writers differ only in the
// options below.

// How the movement changes the level of its business, outlet and item.
enum class LevelWrite {
    none,  // the ledger row alone: the level stays as it is
    set,  // the level becomes the level after; a missing one is created with the movement's unit
    add,  // the change is added to the level; a missing one is created at the level after
    add_to_existing,  // the change is added to the existing level; a missing one fails (row not found)
    set_existing,  // the existing level named by `level_id` becomes the level after
};

// How the ledger row states the level around the movement.
enum class StatedLevel {
    read,  // before: the level read first (0 without one, or without an item); after: before
    // plus the change, or `new_level` (the change is then new_level - before)
    given,  // the caller's `before`, `change` and `after` (a day's-end figure, a restated sale)
    before_returned,  // the add_to_existing update's level before the change; after rounded to the gram
    after_returned,  // the add_to_existing update's level after the change; both rounded to the gram
};

// Which outbox rows the movement records ("inventory_level" only when the
// level was written; the level is recorded first).
enum class StockRecords { none, movement, level_and_movement };

struct StockMovement {
    std::string_view business_id;
    std::optional<std::string> outlet_id;
    std::optional<std::string> item_id;  // none: a ledger row without an item, which no level follows
    std::string item_name;
    std::string_view type;
    std::optional<std::string> reference_id;
    std::optional<std::string> reference_type;
    double change = 0;
    std::optional<double> new_level;  // StatedLevel::read only
    StatedLevel stated = StatedLevel::read;
    double before = 0;  // StatedLevel::given only
    double after = 0;  // StatedLevel::given only
    std::string unit;  // the ledger row's, and a new level's
    std::optional<double> unit_cost;
    std::optional<std::string> notes;
    std::string created_at;
    LevelWrite level = LevelWrite::none;
    std::string_view level_updated_at;  // the level's `updated_at` when it is written
    std::optional<std::string> level_id;  // LevelWrite::set_existing: the level row
    StockRecords records = StockRecords::none;
    std::string_view movement_operation = "upsert";  // of the "inventory_transaction" outbox row
    // A delivery's movement: its supplier, who entered it, and whether its
    // price differs from the supplier's cost price.
    std::optional<std::string> supplier_id;
    std::optional<std::string> entered_by;
    bool price_changed = false;
    // The ledger row's id when the movement's origin gives one (the cloud's
    // movements); none: a new id.
    std::optional<std::string> id;
    // A movement whose id the ledger already holds is left as it stands, and
    // nothing else is written for it (MovedStock::recorded is false): a movement
    // that comes again is counted once. For StatedLevel::read and given; the
    // row carries no origin.
    bool keep_existing = false;
};

struct MovedStock {
    std::string movement_id;
    bool recorded = true;  // false: keep_existing found the id in the ledger
    std::optional<std::string> level_id;  // set when the level was written
    double before = 0;
    double change = 0;
    double after = 0;
};

std::expected<MovedStock, db::DbError> move_stock(db::Connection& conn, const StockMovement& movement);

// What keeping a movement the cloud sent did: recorded (inserted), or met
// again (skipped), or refused when its id is a movement of another business
// here.
std::expected<outbox::Merged, db::DbError> kept_movement_outcome(db::Connection& conn, const MovedStock& moved,
                                                                 std::string_view business_id);

// The level's quantity, none when the outlet keeps no level of the item.
std::expected<std::optional<double>, db::DbError> stock_level(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id, std::string_view item_id);

// ---------------------------------------------------------------------------
// The outlet of a stock write

// Whether the outlet's settings say its stock is entered in the cloud.
std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id);

// 409 stock_entered_in_cloud when the outlet's stock is entered in the cloud,
// 500 when that cannot be read; none when the write may go on.
std::optional<Error> refuse_stock_write_when_cloud(db::Connection& conn, std::string_view outlet_id);

// 404 {"error":"Outlet not found"} when the outlet is known and belongs to
// another business: stock written under the caller's business for such an
// outlet would be lost to both. An outlet not synced yet passes.
std::optional<Error> refuse_other_business_outlet(db::Connection& conn, std::string_view outlet_id,
                                                  std::string_view business_id);

// The outlet of a stock write on a terminal that is not paired with one:
// the requested outlet when not empty, else the token's when not empty
// (neither trimmed), else 400 OUTLET_REQUIRED.
std::expected<std::string, Error> require_stock_outlet(const std::optional<std::string>& requested,
                                                       const std::optional<std::string>& token_outlet);

// The outlet a stock write goes to. On a paired terminal its own outlet (a
// request naming another one, or an empty one, is refused with 403); on an
// unpaired one the requested outlet, else the token's, else 400
// OUTLET_REQUIRED. Supplier receipts rely on this contract.
std::expected<std::string, Error> guard_stock_write(const runtime::AppState& state,
                                                    const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& token_outlet);

// ---------------------------------------------------------------------------
// Stock entered in the cloud: what the stock pull reads and writes, on the
// caller's connection or transaction (nothing is recorded in the outbox: the
// rows come from the cloud)

// The outlet's `stock_entry_since` setting when it is a JSON text; the empty
// text otherwise (no outlet, NULL or unreadable settings, another JSON type).
std::expected<std::string, db::DbError> outlet_stock_entry_since(db::Connection& conn, std::string_view outlet_id);

// The number of the outlet's ledger rows and their largest rowid (0 without
// any): every new movement of the outlet changes it.
struct StockMark {
    std::int64_t count = 0;
    std::int64_t last_rowid = 0;
    bool operator==(const StockMark&) const = default;
};
BOOST_DESCRIBE_STRUCT(StockMark, (), (count, last_rowid))
std::expected<StockMark, db::DbError> stock_mark(db::Connection& conn, std::string_view outlet_id);

// A level of the stock snapshot: inserted (with a new id), or its quantity,
// unit, reorder level and time put on the stored level, which keeps its id.
std::expected<void, db::DbError> put_cloud_level(db::Connection& conn, const CloudLevel& level);

// A level of the outlet snapshot, on the caller's transaction: it replaces
// the level that collides with it (on its id or its outlet and item), unless
// another business holds that id or the item it names (outbox/cloud_merge.hpp).
std::expected<outbox::Merged, db::DbError> merge_cloud_level(db::Connection& conn, const CloudLevel& r);

// Deletes the outlet's levels whose item is not in `kept_item_ids` (a JSON
// array of texts, however long); the number deleted.
std::expected<std::int64_t, db::DbError> delete_levels_not_in(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view kept_item_ids);

// ---------------------------------------------------------------------------
// Levels, adjustments and the ledger (the stock routes)

std::expected<std::vector<InventoryLevel>, Error> list_inventory_levels(runtime::AppState& state,
                                                                        const access::Claims& claims,
                                                                        const InventoryLevelQuery& query);

// `min_quantity`: none leaves the reorder level alone; a value sets it (an
// empty value clears it).
std::expected<InventoryLevel, Error> set_inventory_level(runtime::AppState& state, const access::Claims& claims,
                                                         const UpdateInventoryLevelRequest& body,
                                                         std::optional<std::optional<double>> min_quantity);
std::expected<InventoryLevel, Error> set_min_quantity(runtime::AppState& state, const access::Claims& claims,
                                                      std::string_view item_id, const SetMinQuantityRequest& body);

std::expected<InventoryLevel, Error> adjust_inventory(runtime::AppState& state, const access::Claims& claims,
                                                      const AdjustInventoryRequest& body);
std::expected<BulkAdjustResult, Error> bulk_stock_update(runtime::AppState& state, const access::Claims& claims,
                                                         const BulkAdjustInventoryRequest& body);

// Paged (an InventoryTransactionPage) when the query has `page`, else the rows.
struct TransactionList {
    std::optional<InventoryTransactionPage> page;
    std::vector<InventoryTransaction> rows;
};
std::expected<TransactionList, Error> list_inventory_transactions(runtime::AppState& state,
                                                                  const access::Claims& claims,
                                                                  const InventoryTransactionListParams& query);
std::expected<InventoryTransaction, Error> create_inventory_transaction(runtime::AppState& state,
                                                                        const access::Claims& claims,
                                                                        const CreateInventoryTransactionRequest& body);

std::expected<EodWriteOffResult, Error> eod_zero_daily_items(runtime::AppState& state, const access::Claims& claims,
                                                             const EodWriteOffRequest& body);

// ---------------------------------------------------------------------------
// Day-close helpers (shared with the business day and the cash shifts)

// Whether the outlet has a closed business session for the date.
std::expected<bool, db::DbError> closed_session_exists(db::Connection& conn, std::string_view business_id,
                                                       std::string_view outlet_id, std::string_view business_date);

// The instant the business day ends in the outlet's zone and hours. A date
// that is not "%Y-%m-%d" (or whose noon does not exist) fails with
// "encountered unexpected or invalid data: not a business date: <text>".
std::expected<SystemTime, db::DbError> business_day_ends_at(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id, std::string_view business_date);

// An item filter: none lists every item; a list (even empty) only those.
using ItemFilter = std::optional<std::vector<std::string>>;

// Order lines of daily items on the day's bills unpaid at `as_of` (payments
// up to the earlier of the day's end and `as_of`), never deducted and not
// counted since they were sold; by bill number, then line id.
std::expected<std::vector<BillLineRow>, db::DbError> unpaid_daily_bill_lines(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             std::string_view business_date,
                                                                             const ItemFilter& items, SystemTime as_of);

// Deducts those lines (listed as of `close` - 3 ms) as "sales_deduction"
// movements with reference "bill_at_day_close", stamped `close` - 3 ms; the
// levels get `update_stamp`. Returns the quantity deducted per item.
using ItemTotals = std::unordered_map<std::string, double>;
std::expected<ItemTotals, db::DbError> deduct_unpaid_daily_lines(db::Connection& conn, std::string_view business_id,
                                                                 std::string_view outlet_id,
                                                                 std::string_view business_date,
                                                                 const ItemFilter& items, std::string_view update_stamp,
                                                                 SystemTime close);

// The outlet's daily items with a real level, not counted ("stock_count")
// at or after `day_end`, with their level now and at the day's end; by name
// without regard to case. Empty for an outlet whose stock is in the cloud.
std::expected<std::vector<DayEndStockLine>, db::DbError> day_end_stock_lines(db::Connection& conn,
                                                                             std::string_view business_id,
                                                                             std::string_view outlet_id,
                                                                             SystemTime day_end);

// Marks the unanswered kept days of the outlet up to the date 'closed_later'.
std::expected<std::int64_t, db::DbError> resolve_kept_day(db::Connection& conn, std::string_view business_id,
                                                          std::string_view outlet_id, std::string_view business_date,
                                                          std::string_view resolved_at);

// True ("review") unless the outlet's `unclosed_day_writeoff` is exactly "auto".
std::expected<bool, db::DbError> unclosed_day_writeoff_mode(db::Connection& conn, std::string_view outlet_id);

// Staff name, else user name (both trimmed), else the staff member's role
// name, else "a staff member".
std::expected<std::string, db::DbError> actor_display_name(db::Connection& conn, std::string_view actor_id);

// The stock work of closing one business day of one outlet, on the caller's
// transaction: deducts the unpaid daily lines, writes off what the daily
// items left at the day's end ("eod_writeoff") and resets stock below zero
// ("eod_reset"), and resolves kept days. A day already closed only resolves
// kept days. Returns the lines written, by item name.
std::expected<std::vector<DayEndStockLine>, db::DbError> close_day_stock(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id, std::string_view business_date,
    std::optional<std::string_view> actor_id, SystemTime close_time);

// The keeping way of settling a day that the till closes by itself: the
// day's daily-item sales on bills unpaid at its end are deducted now, each
// item so deducted gets a zero-change count of what it held at the day's
// end, and the day waits in `kept_day_leftovers` for review (older days
// still waiting are superseded by it). A day with a closed session is left
// alone.
std::expected<void, db::DbError> keep_day_leftovers(db::Connection& conn, std::string_view business_id,
                                                    std::string_view outlet_id, std::string_view business_date,
                                                    SystemTime now);

// The day close's reply lists: written off (above 0) and reset (below 0).
struct ZeroedLists {
    std::vector<ZeroedStockItem> written_off;
    std::vector<ZeroedStockItem> reset_to_zero;
};
ZeroedLists zeroed_lists(const std::vector<DayEndStockLine>& lines, std::string_view outlet_id);

// (outlet id, item id) pairs.
using OutletItemKeys = std::set<std::pair<std::string, std::string>>;

// Sets every daily item's level at the outlet (at every outlet of the
// business when none is given) to 0, on the caller's transaction: a level
// above zero is written off ("eod_writeoff" with `writeoff_note`), one below
// zero is reset ("eod_reset"), each movement and level stamped `now` and
// recorded in the outbox. A level already at 0 is left alone unless its
// (outlet, item) is in `deducted`. Outlets whose stock is entered in the
// cloud are not touched.
std::expected<ZeroedLists, db::DbError> zero_daily_levels(db::Connection& conn, std::string_view business_id,
                                                          const std::optional<std::string>& outlet_id,
                                                          const OutletItemKeys& deducted,
                                                          std::string_view writeoff_note, std::string_view now);

// ---------------------------------------------------------------------------
// Closing count at shift change (End Shift reads these too)

// A business setting, trimmed of white space and of every surrounding
// double quote; none without a row.
std::expected<std::optional<std::string>, db::DbError> get_setting_value(db::Connection& conn,
                                                                         std::string_view business_id,
                                                                         std::string_view key);
std::expected<ClosingCountMode, db::DbError> read_closing_count_mode(db::Connection& conn,
                                                                     std::string_view business_id);
// Off at an outlet whose stock is entered in the cloud, else the business's mode.
std::expected<ClosingCountMode, db::DbError> effective_closing_count_mode(db::Connection& conn,
                                                                          std::string_view business_id,
                                                                          const std::optional<std::string>& outlet_id);
// The items marked for the count, with what this drawer recorded for each.
std::expected<std::vector<ClosingCountItem>, db::DbError> closing_count_items(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view shift_id);

// List searches over lists already loaded (End Shift, the stale-day count,
// the end-of-day step); each walks its list once, in order, and touches no
// database.

// Names of the items still to count, in list order: every item but those
// "counted", and but those "skipped" when `skipped_settles` (the mode is
// skippable). Statuses compare exactly, letter case included.
std::vector<std::string> pending_count_item_names(std::vector<ClosingCountItem> items, bool skipped_settles);
// The first day whose business date is exactly `business_date`; none when
// the date is not among them.
std::optional<StaleDayCountResult> find_stale_day(std::vector<StaleDayCountResult> days,
                                                  std::string_view business_date);
// The lines whose day-end level is not zero (NaN is not zero, -0.0 is), and
// the zero lines of the items in `listed`, in list order.
std::vector<DayEndStockLine> keep_nonzero_or_listed(std::vector<DayEndStockLine> lines, const ItemTotals& listed);

std::expected<ClosingCountSheet, Error> get_closing_count(runtime::AppState& state, const access::Claims& claims,
                                                          const ShiftParams& query);
// The refreshed sheet items (the route writes them with sorted keys).
std::expected<std::vector<ClosingCountItem>, Error> submit_closing_count(runtime::AppState& state,
                                                                         const access::Claims& claims,
                                                                         const SubmitClosingCount& body);

// ---------------------------------------------------------------------------
// Stale-day count and kept-day leftovers

// The days waiting to be closed before today, oldest first, with leftovers.
std::expected<std::vector<StaleDayCountResult>, db::DbError> days_waiting_to_close(db::Connection& conn,
                                                                                   std::string_view business_id,
                                                                                   std::string_view outlet_id,
                                                                                   std::string_view today);
std::expected<std::vector<DayEndStockLine>, db::DbError> day_leftovers(db::Connection& conn,
                                                                       std::string_view business_id,
                                                                       std::string_view outlet_id,
                                                                       std::string_view business_date,
                                                                       SystemTime cut_off);

std::expected<StaleDayCountResult, Error> stale_day_count(runtime::AppState& state, const access::Claims& claims,
                                                          const StaleDayCountRequest& body);

// What is left now of a kept day's daily items (held: quantities that live
// held orders keep today, by item).
std::expected<std::vector<LeftoverLine>, db::DbError> kept_day_leftover_lines(db::Connection& conn,
                                                                              std::string_view business_id,
                                                                              std::string_view outlet_id,
                                                                              std::string_view business_date,
                                                                              const ItemTotals& held);

// None: nothing to review (the reply is JSON null).
std::expected<std::optional<StaleDay>, Error> get_kept_day(runtime::AppState& state, const access::Claims& claims);
std::expected<KeptDayResult, Error> answer_kept_day(runtime::AppState& state, const access::Claims& claims,
                                                    const KeptDayRequest& body, bool write_off);

}  // namespace plivon::inventory
