/*
 * Works out what an outlet has left to sell of each item: the counted quantity less what open
 * orders, unpaid and just-paid bills and live held orders still hold. The SQL for held stock is
 * built here and the rows are read through the store. build_availability_map makes a map of the
 * bare counts, apply_held_quantities subtracts what is held, and both end in
 * finalize_availability, which decides the reason and whether the item can be sold.
 * menu_availability_read runs this path inside one read snapshot. The finished map becomes either
 * reply records or JSON text, and the two forms have to agree.
 */
#include "areas/availability/service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/availability/records.hpp"
#include "areas/availability/store.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/read_snapshot.hpp"
#include "json/writer.hpp"
#include "time/business_time.hpp"

namespace plivon::availability {
namespace {

constexpr std::string_view kAvailabilityServiceTarget = log::target::kItemAvailability;

// A paid bill still holds its stock while its payment is recent (or it has
// none) and it was paid within the window: ?7 the window's first date, ?8 and
// ?9 its first instant.
constexpr std::string_view kJustPaidBill =
    " AND b.status = 'paid' AND b.updated_at >= ?7 AND julianday(b.updated_at) >= julianday(?8)"
    " AND (EXISTS (SELECT 1 FROM bill_payments p WHERE p.bill_id = b.id AND p.deleted_at IS NULL"
    " AND julianday(p.created_at) >= julianday(?9))"
    " OR NOT EXISTS (SELECT 1 FROM bill_payments p WHERE p.bill_id = b.id AND p.deleted_at IS NULL))";

// A line `oi` of an order `o` holds stock unless its item is made from a
// recipe, or the item was counted at the order's outlet after the line.
constexpr std::string_view kLineHoldsStock =
    " AND NOT EXISTS (SELECT 1 FROM item_ingredients ii WHERE ii.item_id = oi.item_id"
    " AND ii.business_id = o.business_id)"
    " AND NOT EXISTS (SELECT 1 FROM inventory_transactions ct WHERE ct.business_id = o.business_id"
    " AND ct.item_id = oi.item_id AND ct.outlet_id = o.outlet_id AND ct.transaction_type IN ({COUNT_MOVEMENTS})"
    " AND ct.created_at >= date(oi.created_at, '-1 day') AND julianday(ct.created_at) > julianday(oi.created_at))";

// What open orders and bills hold. {SELECT} and {LISTED} are filled in by
// held_quantity_query, {JUST_PAID} and {LINE_HOLDS} by fill_holding_rules.
constexpr std::string_view kHoldingStatement =
    "WITH holding(order_id) AS ("
    " SELECT o.id FROM orders o WHERE o.business_id = ?1 AND o.outlet_id = ?2 AND o.bill_id IS NULL"
    " AND o.deleted_at IS NULL"
    " UNION ALL"
    " SELECT o.id FROM bills b JOIN orders o ON o.bill_id = b.id WHERE b.business_id = ?3 AND b.outlet_id = ?4"
    " AND b.status NOT IN ('paid', 'cancelled') AND o.deleted_at IS NULL"
    " UNION ALL"
    " SELECT o.id FROM bills b JOIN orders o ON o.bill_id = b.id WHERE b.business_id = ?5 AND b.outlet_id = ?6"
    "{JUST_PAID}"
    " AND o.deleted_at IS NULL"
    ") "
    "{SELECT} FROM holding h JOIN orders o ON o.id = h.order_id JOIN order_items oi ON oi.order_id = o.id"
    " WHERE o.status <> 'cancelled' AND oi.deleted_at IS NULL AND oi.cancelled_at IS NULL"
    " AND (o.bill_id IS NULL OR NOT EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.reference_id = o.bill_id"
    " AND t.reference_type = 'bill' AND t.transaction_type = 'sales_deduction'))"
    "{LINE_HOLDS}"
    " AND NOT EXISTS (SELECT 1 FROM items di WHERE di.id = oi.item_id AND di.daily_item = 1"
    " AND o.business_date < ?10)"
    "{LISTED}";

// The lines of held_quantity_query's statement, of every item, one row per
// line (each as the sum would read it) rather than summed per item: grouping
// a thousand lines in a sorter costs more than the caller's adding them up.
// Each holding order brings the columns its lines are checked against, so it
// is not looked up again per line; a bill's deduction is checked once for the
// bill rather than for each of its lines; a line of today's order (or at an
// outlet without the daily-item rule) skips the daily-item look-up it cannot
// fail.
constexpr std::string_view kHoldingLinesStatement =
    "WITH holding(order_id, business_id, outlet_id, business_date) AS ("
    " SELECT o.id, o.business_id, o.outlet_id, o.business_date FROM orders o"
    " WHERE o.business_id = ?1 AND o.outlet_id = ?2 AND o.bill_id IS NULL AND o.deleted_at IS NULL"
    " AND o.status <> 'cancelled'"
    " UNION ALL"
    " SELECT o.id, o.business_id, o.outlet_id, o.business_date FROM bills b JOIN orders o ON o.bill_id = b.id"
    " WHERE b.business_id = ?3 AND b.outlet_id = ?4 AND b.status NOT IN ('paid', 'cancelled')"
    " AND o.deleted_at IS NULL AND o.status <> 'cancelled'"
    " AND NOT EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.reference_id = b.id"
    " AND t.reference_type = 'bill' AND t.transaction_type = 'sales_deduction')"
    " UNION ALL"
    " SELECT o.id, o.business_id, o.outlet_id, o.business_date FROM bills b JOIN orders o ON o.bill_id = b.id"
    " WHERE b.business_id = ?5 AND b.outlet_id = ?6"
    "{JUST_PAID}"
    " AND o.deleted_at IS NULL AND o.status <> 'cancelled'"
    " AND NOT EXISTS (SELECT 1 FROM inventory_transactions t WHERE t.reference_id = b.id"
    " AND t.reference_type = 'bill' AND t.transaction_type = 'sales_deduction')"
    ") "
    "SELECT oi.item_id AS item_id, CAST(MAX(oi.quantity, 0.0) AS REAL) AS quantity"
    " FROM holding o JOIN order_items oi ON oi.order_id = o.order_id"
    " WHERE oi.deleted_at IS NULL AND oi.cancelled_at IS NULL"
    "{LINE_HOLDS}"
    " AND (?10 IS NULL OR o.business_date >= ?10 OR NOT EXISTS (SELECT 1 FROM items di WHERE di.id = oi.item_id"
    " AND di.daily_item = 1 AND o.business_date < ?10))";

// What the JSON writer gives of a quantity, without its shortest-digits
// search for the values the list is made of: counts and what is held are
// rounded to thousandths. A value that is exactly the double nearest a whole
// number of thousandths below 10^15 has those at most 15 digits as its
// shortest form (no other decimal that short reads back as it), which the
// writer puts in plain notation: the whole part, then ".0" or the thousandths
// without their trailing zeros. Anything else goes to the writer.
void write_quantity(std::string& out, double value) {
    constexpr double kLimit = 1e12;
    // Zero goes to the writer because the integer path below would lose the sign of -0.0. The
    // second test is written as a negation so that NaN, for which the comparison is false, goes
    // there too, along with the infinities.
    if (value == 0.0 || !(std::fabs(value) < kLimit)) {
        json::write_f64(out, value);
        return;
    }
    // Below 10^12 the product stays within about 10^15, which fits 64 bits and which a double
    // still holds as an exact whole number.
    const auto thousandths = static_cast<std::int64_t>(std::round(value * 1000.0));
    // Dividing back tells whether the value really is a number of thousandths. 2.345 gives 2345
    // and returns as 2.345, so it goes on; a third gives 333 and returns as 0.333, so the writer
    // takes it.
    if (static_cast<double>(thousandths) / 1000.0 != value) {
        json::write_f64(out, value);
        return;
    }
    // The sign is written apart from the digits. For -2.5 the thousandths are -2500 and the
    // magnitude 2500: "-", then the whole part "2", then a fraction of 500, cut to ".5", which
    // makes "-2.5".
    const std::uint64_t magnitude = thousandths < 0 ? static_cast<std::uint64_t>(-thousandths)
                                                    : static_cast<std::uint64_t>(thousandths);
    if (thousandths < 0) out.push_back('-');
    char digits[24];
    // The whole part has at most 12 digits here, so the buffer cannot run out and the error code
    // needs no check.
    const auto whole = std::to_chars(digits, digits + sizeof digits, magnitude / 1000).ptr;
    out.append(digits, whole);
    auto fraction = static_cast<unsigned>(magnitude % 1000);
    if (fraction == 0) {
        out.append(".0");
        return;
    }
    char tail[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10)};
    // The loop needs no lower bound, because a fraction other than 0 has a digit that stops it.
    // For 12.05 the fraction is 50, the tail ".050", and what is written ".05".
    std::size_t length = sizeof tail;
    while (tail[length - 1] == '0') --length;
    out.append(tail, length);
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would be found at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// The rules both holding statements share, written once.
void fill_holding_rules(std::string& s) {
    replace_all(s, "{JUST_PAID}", kJustPaidBill);
    replace_all(s, "{LINE_HOLDS}", kLineHoldsStock);
    // This has to come after {LINE_HOLDS}, whose text brings the {COUNT_MOVEMENTS} placeholder in.
    // In the other order the placeholder would stay in the statement and SQLite would reject it.
    replace_all(s, "{COUNT_MOVEMENTS}", COUNT_MOVEMENTS);
}

}  // namespace

// Removes what floating-point sums leave behind: (0.1 + 0.2) - 0.3 comes to about 5.6e-17, which
// becomes 0 here and does not pass for stock left over in finalize_availability.
double round_quantity(double value) { return std::round(value * 1000.0) / 1000.0; }  // half away from zero

ItemAvailability finalize_availability(ItemAvailability a) {
    if (a.quantity) a.quantity = round_quantity(*a.quantity);
    if (a.available) a.available = round_quantity(*a.available);
    // A manual mark outranks the count, so a marked item with nothing left says "manual". An item
    // without a count has no available value and cannot get the reason "quantity".
    if (a.marked_manually) a.reason = "manual";
    else if (a.available && *a.available <= 0.0) a.reason = "quantity";
    else a.reason.reset();
    // Overselling lifts only the "quantity" reason. With 5 counted and 5 held, the item stays in
    // stock where overselling is allowed, yet still carries the reason; a manual mark takes it out
    // of stock either way.
    if (!a.reason) a.in_stock = true;
    else if (*a.reason == "manual") a.in_stock = false;
    else a.in_stock = a.oversell_allowed;
    return a;
}

// Gives the availability before held stock: available starts equal to the count and held at 0. An
// item that apply_held_quantities does not touch later keeps these values.
AvailabilityMap build_availability_map(const std::vector<AvailabilityRow>& rows, bool business_allows_oversell) {
    AvailabilityMap map;
    map.reserve(rows.size());
    for (const AvailabilityRow& row : rows) {
        ItemAvailability a;
        a.item_id = row.id;
        a.quantity = row.quantity;
        a.available = row.quantity;
        a.held = 0.0;
        // A flag of 0 means finished. A missing flag and a flag of another value both leave the
        // item unmarked.
        a.marked_manually = row.manual_flag && *row.manual_flag == 0;
        // The item's own setting wins in both directions; the business setting applies only where
        // the item has none.
        a.oversell_allowed = row.allow_oversell ? *row.allow_oversell != 0 : business_allows_oversell;
        a.in_stock = true;
        map.insert_or_assign(row.id, finalize_availability(std::move(a)));
    }
    return map;
}

// Each call starts from the count, not from the previous available value, so applying a newer held
// map replaces the earlier one and does not subtract twice. Items missing from `held` are left as
// they are.
void apply_held_quantities(AvailabilityMap& map, const HeldMap& held) {
    for (const auto& [item_id, quantity] : held) {
        auto it = map.find(item_id);
        // Held stock of an item outside the map, or of one without a count, has nothing to be
        // subtracted from.
        if (it == map.end() || !it->second.quantity) continue;
        ItemAvailability& a = it->second;
        // std::max with NaN as its first argument returns NaN, so NaN is turned into 0 before the
        // clamp.
        const double q = std::isnan(quantity) ? 0.0 : std::max(quantity, 0.0);
        a.held = round_quantity(q);
        // The result is not clamped: 10 counted and 12 held give -2, which shows by how much the
        // item is oversold.
        a.available = *a.quantity - a.held;
        a = finalize_availability(std::move(a));
    }
}

// The text is read as JSON with exceptions turned off; malformed text gives a discarded value,
// which is not a boolean. A missing setting, a number such as 1 and the quoted string "true" all
// read as false.
bool allow_negative_stock_value(std::optional<std::string_view> value) {
    if (!value) return false;
    const auto parsed = nlohmann::json::parse(*value, nullptr, false);
    if (parsed.is_boolean()) return parsed.get<bool>();
    return base::trim_white_space(*value) == "true";
}

// A failed read and a missing setting both answer false, so the caller sees no error and
// overselling stays off for items without a setting of their own.
bool read_allow_negative_stock(db::Connection& conn, std::string_view business_id) {
    auto text = store::allow_negative_stock_text(conn, business_id);
    if (!text || !*text) return false;
    return allow_negative_stock_value(**text);
}

// A line counts as MAX(quantity, 0.0): a return line is negative and must not
// net another table's sale away. The 0.0 keeps the sum a real number even when
// every line of an item is a return; an integer 0 would make an integer sum.
std::string held_quantity_query(bool per_holder, bool listed) {
    std::string s(kHoldingStatement);
    fill_holding_rules(s);
    // The list travels as one JSON array in ?11, so its length does not change the statement.
    // Without a list ?11 does not occur, and ten parameters are bound, not eleven.
    replace_all(s, "{LISTED}", listed ? " AND oi.item_id IN (SELECT value FROM json_each(?11))" : "");
    // The selected columns and the GROUP BY added below have to change together. A holder is the
    // bill where there is one and otherwise the order, so two orders on one bill add up to a
    // single holder row.
    replace_all(s, "{SELECT}",
                per_holder
                    ? "SELECT oi.item_id AS item_id, COALESCE(o.bill_id, o.id) AS holder_id, o.bill_id AS bill_id, "
                      "SUM(MAX(oi.quantity, 0.0)) AS quantity"
                    : "SELECT oi.item_id AS item_id, SUM(MAX(oi.quantity, 0.0)) AS quantity");
    s += per_holder ? " GROUP BY oi.item_id, COALESCE(o.bill_id, o.id)" : " GROUP BY oi.item_id";
    return s;
}

// Takes the same parameters ?1 to ?10 as held_quantity_query without a list. A change to which
// lines hold stock has to be made in both statements, or the menu and the checks by item would
// count differently.
std::string holding_lines_query() {
    std::string s(kHoldingLinesStatement);
    fill_holding_rules(s);
    return s;
}

// Gives the date for ?10, before which orders of daily items hold nothing: a daily item on an
// order left open yesterday does not reduce today's stock. For an outlet whose stock is in the
// cloud there is no date, and since a comparison with NULL is not true in SQL, the rule then
// excludes nothing.
std::expected<std::optional<std::string>, db::DbError> daily_item_business_date(db::Connection& conn,
                                                                                std::string_view outlet_id,
                                                                                std::string_view business_date) {
    auto in_cloud = store::outlet_stock_in_cloud(conn, outlet_id);
    if (!in_cloud) return std::unexpected(std::move(in_cloud.error()));
    if (*in_cloud) return std::optional<std::string>{};
    return std::optional<std::string>(business_date);
}

std::expected<bool, db::DbError> outlet_stock_in_cloud(db::Connection& conn, std::string_view outlet_id) {
    return store::outlet_stock_in_cloud(conn, outlet_id);
}

std::expected<std::optional<std::string>, db::DbError> item_name(db::Connection& conn, std::string_view item_id,
                                                                 std::string_view business_id) {
    return store::item_name(conn, item_id, business_id);
}

// One summed row per item that something holds; items of the list that nothing holds are missing
// from the result rather than 0.
std::expected<std::vector<std::pair<std::string, double>>, db::DbError> reserved_by_open_orders(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::vector<std::string>& item_ids, const std::optional<std::string>& daily_item_date, SystemTime now) {
    std::vector<std::pair<std::string, double>> out;
    // An empty list means no items, not all of them. held_quantities_of_outlet is the read that
    // covers every item.
    if (item_ids.empty()) return out;
    auto rows = store::reserved_rows<store::HeldSumRow>(conn, business_id, outlet_id, &item_ids, daily_item_date, now);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) out.emplace_back(std::move(row.item_id), row.quantity.value_or(0.0));
    return out;
}

// The same holding rules as reserved_by_open_orders, split by holder. A row without a bill_id
// stands for an order not billed yet, and its holder_id is then the order's own id.
std::expected<std::vector<HolderRow>, db::DbError> reserved_by_open_orders_per_holder(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    const std::vector<std::string>& item_ids, const std::optional<std::string>& daily_item_date, SystemTime now) {
    std::vector<HolderRow> out;
    if (item_ids.empty()) return out;
    auto rows = store::reserved_rows<store::HolderSumRow>(conn, business_id, outlet_id, &item_ids, daily_item_date,
                                                          now);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
        out.push_back(
            {std::move(row.item_id), std::move(row.holder_id), std::move(row.bill_id), row.quantity.value_or(0.0)});
    }
    return out;
}

// The parameters are positional: business, outlet, the two ends of the keep window, the daily-item
// date and, with a list, its JSON array last. Whoever binds them has to keep this order.
// keeps_stock_until is compared as it is stored, without julianday, so the bound times have to be
// written in the column's own format.
std::string held_lines_query(bool listed) {
    std::string s =
        "SELECT h.id AS held_order_id, hi.item_id AS item_id, SUM(MAX(hi.quantity, 0.0)) AS quantity, "
        "h.held_by AS held_by, h.held_by_name AS held_by_name, h.keeps_stock_until AS keeps_stock_until "
        "FROM held_orders h JOIN held_order_items hi ON hi.held_order_id = h.id "
        "WHERE h.business_id = ? AND h.outlet_id = ? AND h.released_at IS NULL AND h.resumed_at IS NULL "
        "AND h.keeps_stock_until > ? AND h.keeps_stock_until <= ? "
        "AND NOT EXISTS (SELECT 1 FROM item_ingredients ii WHERE ii.item_id = hi.item_id "
        "AND ii.business_id = h.business_id) "
        "AND NOT EXISTS (SELECT 1 FROM items di WHERE di.id = hi.item_id AND di.daily_item = 1 "
        "AND h.business_date < ?) "
        "{LISTED}GROUP BY h.id, hi.item_id ORDER BY h.keeps_stock_until";
    // The inserted condition ends in a space because GROUP BY follows the placeholder directly.
    replace_all(s, "{LISTED}", listed ? "AND hi.item_id IN (SELECT value FROM json_each(?)) " : "");
    return s;
}

// Part seconds are dropped, so 1.9 seconds left gives 1, and 0.9 gives 0 although the keep has not
// quite run out. A time that is past or cannot be parsed gives 0 as well.
std::int64_t seconds_until(std::string_view time, SystemTime now) {
    const auto at = base::parse_timestamp(time);
    if (!at) return 0;
    const auto diff = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
    return diff > 0 ? diff : 0;
}

// One entry per held order and item, in the statement's order, soonest to run out first. Several
// lines of one item in the same held order are already summed.
std::expected<std::vector<HeldLine>, db::DbError> live_held_lines(db::Connection& conn, std::string_view business_id,
                                                                  std::string_view outlet_id,
                                                                  const std::vector<std::string>& item_ids,
                                                                  const std::optional<std::string>& daily_item_date,
                                                                  SystemTime now) {
    std::vector<HeldLine> out;
    if (item_ids.empty()) return out;
    auto rows = store::held_line_rows(conn, business_id, outlet_id, &item_ids, daily_item_date, now);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
        out.push_back({std::move(row.held_order_id), std::move(row.item_id), row.quantity.value_or(0.0),
                       std::move(row.held_by), std::move(row.held_by_name), seconds_until(row.keeps_stock_until, now)});
    }
    return out;
}

// Adds both kinds of holding for the listed items. They are added and not assigned because an item
// can be in both: 2 on open orders and 1 on a held order make 3.
std::expected<HeldMap, db::DbError> held_quantities_for_day(db::Connection& conn, std::string_view business_id,
                                                            std::string_view outlet_id,
                                                            const std::vector<std::string>& item_ids,
                                                            std::string_view business_date, SystemTime now) {
    HeldMap held;
    if (item_ids.empty()) return held;
    // Looked up once and given to both reads, so that open orders and held orders follow the same
    // daily-item rule.
    auto daily_date = daily_item_business_date(conn, outlet_id, business_date);
    if (!daily_date) return std::unexpected(std::move(daily_date.error()));
    auto reserved = reserved_by_open_orders(conn, business_id, outlet_id, item_ids, *daily_date, now);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    for (auto& [id, q] : *reserved) held[id] += q;
    auto lines = live_held_lines(conn, business_id, outlet_id, item_ids, *daily_date, now);
    if (!lines) return std::unexpected(std::move(lines.error()));
    for (const HeldLine& line : *lines) held[line.item_id] += line.quantity;
    return held;
}

// The same sums as held_quantities_for_day, but for every item of the outlet. The order rows
// arrive one per line, not summed per item, so the adding up happens here; the statement has
// already raised negative lines to 0.
std::expected<HeldMap, db::DbError> held_quantities_of_outlet(db::Connection& conn, std::string_view business_id,
                                                              std::string_view outlet_id,
                                                              std::string_view business_date, SystemTime now) {
    auto daily_date = daily_item_business_date(conn, outlet_id, business_date);
    if (!daily_date) return std::unexpected(std::move(daily_date.error()));
    HeldMap held;
    auto reserved = store::holding_line_rows(conn, business_id, outlet_id, *daily_date, now);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    for (const auto& row : *reserved) {
        if (row.quantity) held[row.item_id] += *row.quantity;
    }
    auto lines = store::held_line_rows(conn, business_id, outlet_id, nullptr, *daily_date, now);
    // The null pointer stands for no item filter, unlike an empty list in the functions above,
    // which means no items.
    if (!lines) return std::unexpected(std::move(lines.error()));
    for (const auto& line : *lines) held[line.item_id] += line.quantity.value_or(0.0);
    return held;
}

// Covers counts and manual marks only; held stock is not subtracted here. Without a list all items
// are read, while an empty list gives an empty map without a query.
std::expected<AvailabilityMap, db::DbError> resolve_item_availability(
    db::Connection& conn, const std::optional<std::string>& outlet_id, std::string_view business_id,
    std::string_view business_date, const std::optional<std::vector<std::string>>& item_ids) {
    if (item_ids && item_ids->empty()) return AvailabilityMap{};
    auto rows = store::availability_rows(conn, outlet_id, business_id, business_date, item_ids);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return build_availability_map(*rows, read_allow_negative_stock(conn, business_id));
}

// Only a failure to read the items is an error. When the held stock cannot be read the counts are
// still returned, with held_known false, so a caller can tell them from a complete answer.
std::expected<MenuAvailability, db::DbError> menu_availability_read(db::Connection& conn,
                                                                    const std::optional<std::string>& outlet_id,
                                                                    std::string_view business_id,
                                                                    std::string_view business_date, SystemTime now) {
    // The items, marks and levels are read in statements of their own, and
    // the held stock after them.
    const db::ReadSnapshot snapshot(conn);
    auto map = resolve_item_availability(conn, outlet_id, business_id, business_date, std::nullopt);
    if (!map) return std::unexpected(std::move(map.error()));
    MenuAvailability out{std::move(*map), true};
    // Held stock belongs to an outlet. Without one the bare counts are the whole answer, and
    // held_known stays true.
    if (!outlet_id) return out;
    // What is held of items without a count changes nothing, so the held
    // stock of every item is read at once rather than of a list of them.
    bool any_counted = false;
    for (const auto& [id, a] : out.map) any_counted = any_counted || a.quantity.has_value();
    if (!any_counted) return out;
    auto held = held_quantities_of_outlet(conn, business_id, *outlet_id, business_date, now);
    if (!held) {
        log::error(kAvailabilityServiceTarget, "held-stock lookup failed; menu shows the bare count: {}",
                   held.error().text());
        // Available still equals the full count in this map, because nothing has been subtracted
        // yet.
        out.held_known = false;
        return out;
    }
    apply_held_quantities(out.map, *held);
    return out;
}

// Drops held_known, so its callers cannot tell a failed held-stock read from nothing being held.
// Use menu_availability_read where that matters.
std::expected<AvailabilityMap, db::DbError> menu_availability(db::Connection& conn,
                                                              const std::optional<std::string>& outlet_id,
                                                              std::string_view business_id,
                                                              std::string_view business_date, SystemTime now) {
    auto read = menu_availability_read(conn, outlet_id, business_id, business_date, now);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->map);
}

// encode_availability_list writes the same fields straight to text. A field added, removed or made
// optional here has to change there too.
std::vector<ItemAvailabilityReply> availability_replies(const AvailabilityMap& map) {
    std::vector<ItemAvailabilityReply> out;
    out.reserve(map.size());
    for (const auto& [id, a] : map) {
        ItemAvailabilityReply& r = out.emplace_back();
        r.item_id = a.item_id;
        r.in_stock = a.in_stock;
        r.marked_manually = a.marked_manually;
        r.quantity = a.quantity;
        // A held quantity of 0 stays absent, and the reply's omit list then leaves the key out. A
        // missing quantity is not in that list and is written as null.
        if (a.held != 0.0) r.held = a.held;
        r.available = a.available;
        r.reason = a.reason;
    }
    return out;
}

// Writes by hand what encoding availability_replies gives, with the keys in the order
// ItemAvailabilityReply describes them. An item with 5 counted and 2 held ends in
// "quantity":5.0,"held":2.0,"available":3.0}. An empty map gives [].
std::string encode_availability_list(const AvailabilityMap& map) {
    // About 106 bytes an item with a count; the whole text is reserved at
    // once rather than grown by copies.
    constexpr std::size_t kBytesPerItem = 128;
    std::string out;
    // The 2 is for the brackets. The reserve is an estimate, not a limit: longer ids only make the
    // string grow.
    out.reserve(2 + map.size() * kBytesPerItem);
    out.push_back('[');
    bool first = true;
    for (const auto& [id, a] : map) {
        if (!first) out.push_back(',');
        first = false;
        out.append(R"({"item_id":)");
        json::write_string(out, a.item_id);
        out.append(a.in_stock ? R"(,"in_stock":true)" : R"(,"in_stock":false)");
        out.append(a.marked_manually ? R"(,"marked_manually":true)" : R"(,"marked_manually":false)");
        out.append(R"(,"quantity":)");
        if (a.quantity) write_quantity(out, *a.quantity);
        else out.append("null");
        if (a.held != 0.0) {
            out.append(R"(,"held":)");
            write_quantity(out, a.held);
        }
        if (a.available) {
            out.append(R"(,"available":)");
            write_quantity(out, *a.available);
        }
        if (a.reason) {
            out.append(R"(,"reason":)");
            json::write_string(out, *a.reason);
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// All times come from the one `now`, so the held and just-paid windows are measured from the same
// instant. The last is a bare date, which sorts as text before the times of that day; it narrows
// the rows coarsely, and the julianday tests make the exact cut.
StockClock stock_clock(SystemTime now) {
    return {now, base::format_rfc3339_millis(now), base::format_rfc3339_millis(now + kHeldKeepWindow),
            base::format_date(now - kJustPaidWindow)};
}

// Cannot fail: the error is logged and a date is returned all the same, which suits reading a
// list. Code that stores the date should call time::current_business_date itself and handle the
// error, as set_item_availability does.
std::string outlet_business_date_or_default(db::Connection& conn, std::string_view business_id,
                                            const std::optional<std::string>& outlet_id, SystemTime now) {
    std::optional<std::string_view> outlet;
    if (outlet_id) outlet = *outlet_id;
    auto date = time::current_business_date(conn, outlet, business_id, now);
    if (date) return *date;
    log::error(kAvailabilityServiceTarget,
               "Failed to resolve the outlet timezone; falling back to the default zone's date error={} "
               "business_id={} outlet_id={}",
               date.error().text(), business_id, outlet_id.value_or(""));
    return time::local_date_string(time::parse_timezone("Asia/Kolkata"), now);
}

// Accepts a whole number from 1 to 1440 as an integer, a float without a fraction or text. 30,
// 30.0 and " +030 " all give 30, while 30.5, the text "30.0", true and null are refused.
std::expected<std::int64_t, std::string> parse_keep_minutes(const nlohmann::json& value) {
    const auto refuse = [] { return std::unexpected(std::string(kKeepMinutesRefusal)); };
    std::int64_t minutes = 0;
    if (value.is_string()) {
        // `digits` below is a view into this string, so the trimmed copy has to live as long as
        // the parsing does.
        const std::string text(base::trim_white_space(value.get_ref<const std::string&>()));
        std::string_view digits = text;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // Refuses empty or blank text and a sign standing alone.
        if (digits.empty()) return refuse();
        for (char c : digits) {
            if (c < '0' || c > '9') return refuse();
        }
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // More digits than this is beyond 1440 whether or not it fits 64 bits.
        if (digits.size() > 18) return refuse();
        // Leading zeros are gone and at most 18 digits remain, which fit 64 bits, so stoll cannot
        // throw here.
        minutes = std::stoll(std::string(digits));
        if (negative) minutes = -minutes;
    } else if (value.is_number_integer()) {
        // The JSON library keeps non-negative integers as unsigned. One above INT64_MAX would turn
        // negative in the conversion below, so it is refused while its true size is still known.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return refuse();
        }
        minutes = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting a float outside the range of 64-bit integers is undefined, so the size is
        // checked before the cast. An infinity equals its own truncation and needs the isfinite
        // test.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 1e12) return refuse();
        minutes = static_cast<std::int64_t>(d);
    } else {
        return refuse();
    }
    // The one range check for all three forms: 0 and negative values such as the text "-5" get
    // this far and are refused here.
    if (minutes < 1 || minutes > 1440) return refuse();
    return minutes;
}

}  // namespace plivon::availability
