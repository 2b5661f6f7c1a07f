// The stored figures of an order (tax per rate, discount, totals) and their
// recomputation, and what the bills and kitchen areas ask of orders. Taking
// orders is in create.cpp, reading them in reads.cpp, line changes in
// lines.cpp, whole-order changes in changes.cpp, the request checks in
// checks.cpp.

#include "areas/orders/service.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "areas/common/error.hpp"
#include "areas/common/owner.hpp"
#include "areas/orders/store.hpp"
#include "base/money.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "json/writer.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"

namespace plivon::orders {
namespace {

// Only the JSON literal true (blanks around it allowed) switches tax off.
bool is_json_true(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_boolean() && parsed.get<bool>();
}

}  // namespace

double round2(double value) { return base::round_cents(value); }

std::string rate_name(double rate) {
    if (std::isfinite(rate) && rate == std::trunc(rate) && std::fabs(rate) < 1e15)
        return fmt::format("{}%", static_cast<std::int64_t>(rate));
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    return std::string(buf, res.ptr) + "%";
}

Totals compute_totals(const std::vector<store::CountedLine>& lines, bool tax_on, double stored_discount) {
    Totals t;
    double net_sum = 0;
    for (const store::CountedLine& line : lines) {
        const double rate = tax_on ? line.tax_rate : 0.0;
        const double net = line.tax_inclusive != 0 ? line.item_total - round2(line.item_total * rate / (rate + 100.0))
                                                   : line.item_total;
        net_sum += net;
    }
    t.discount = round2(stored_discount);
    t.subtotal = round2(net_sum);
    const double factor = t.subtotal > 0 ? 1.0 - t.discount / t.subtotal : 1.0;
    double tax_sum = 0;
    for (const store::CountedLine& line : lines) {
        const double rate = tax_on ? line.tax_rate : 0.0;
        const double a = line.item_total * factor;
        const double x = line.tax_inclusive != 0 ? a * rate / (rate + 100.0) : (rate / 100.0) * round2(a);
        const double tax = round2(x);
        if (!(tax > 0)) continue;
        tax_sum += tax;
        auto [it, fresh] = t.breakdown.try_emplace(rate_name(rate), 0.0);
        it->second = round2(fresh ? tax : it->second + tax);
    }
    t.total_tax = round2(tax_sum);
    t.cgst = round2(0.5 * t.total_tax);
    t.sgst = round2(t.total_tax - t.cgst);
    t.total = round2((t.subtotal - t.discount) + t.total_tax);
    return t;
}

bool tax_applies(db::Connection& c, std::string_view business_id, std::string_view outlet_id) {
    auto setting = store::setting_value(c, business_id, "disable_item_wise_tax");
    if (setting && *setting && is_json_true(**setting)) return false;
    auto gst = store::outlet_disable_gst(c, outlet_id, business_id);
    return !(gst && *gst && **gst == 1);
}

std::expected<void, common::Error> recalculate_totals(const runtime::AppState& state, db::Connection& c,
                                                      std::string_view order_id, const std::string& now,
                                                      std::optional<bool> tax_on) {
    auto scope = store::order_scope(c, order_id);
    if (!scope) return std::unexpected(common::Error::database(scope.error()));
    if (!*scope) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    if (!tax_on) tax_on = tax_applies(c, (*scope)->business_id, (*scope)->outlet_id);
    auto lines = store::counted_lines(c, order_id);
    if (!lines) return std::unexpected(common::Error::database(lines.error()));
    double discount = 0;
    if (auto d = store::stored_discount(c, order_id); d && *d) discount = **d;
    const Totals t = compute_totals(*lines, *tax_on, discount);
    nlohmann::json breakdown = nlohmann::json::object();
    for (const auto& [name, value] : t.breakdown) breakdown[name] = value;
    if (auto r = store::store_order_figures(c, order_id, t, json::to_json(breakdown), now); !r)
        return std::unexpected(common::Error::database(r.error()));
    auto bill = store::order_bill_id(c, order_id);
    if (!bill || !*bill) return {};
    const runtime::BillSumsRefresh refresh = state.hooks().bill_sums_refresh;
    if (refresh == nullptr) return {};
    if (auto r = refresh(c, **bill, now); !r) return std::unexpected(common::Error::database(r.error()));
    return {};
}

std::expected<void, common::Error> recalculate_order_totals(const runtime::AppState& state, db::Connection& c,
                                                            std::string_view order_id, const std::string& now) {
    return recalculate_totals(state, c, order_id, now, std::nullopt);
}

std::expected<std::int64_t, db::DbError> mark_lines_kot_sent(db::Connection& conn, std::string_view order_id,
                                                             const std::vector<std::string>& line_ids) {
    return store::mark_lines_kot_sent(conn, order_id, line_ids);
}

std::expected<store::BillOrderSums, db::DbError> bill_order_sums(db::Connection& conn, std::string_view bill_id) {
    return store::bill_order_sums(conn, bill_id);
}

std::expected<void, common::Error> recalculate_order_totals(runtime::AppState& state, std::string_view order_id) {
    const std::string now = base::format_rfc3339_offset(state.clock.now());
    return db::run_in_transaction(*state.pool, common::Error::database, [&](db::Connection& conn) {
        return recalculate_order_totals(state, conn, order_id, now);
    });
}

std::expected<common::Owner, db::DbError> order_owner(db::Connection& conn, std::string_view order_id,
                                                      std::string_view business_id) {
    return common::owner_from(store::order_in_business(conn, order_id, business_id));
}

std::expected<void, db::DbError> mark_orders_billed(db::Connection& conn, const std::vector<std::string>& order_ids,
                                                    std::string_view bill_id, std::string_view business_id,
                                                    std::string_view now) {
    for (const std::string& order_id : order_ids) {
        if (auto r = store::mark_billed(conn, order_id, bill_id, business_id, now); !r) return r;
        if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kOrder, order_id, outbox::Op::kUpsert); !r)
            return r;
    }
    return {};
}

std::expected<std::vector<std::string>, db::DbError> mark_bill_orders_paid(db::Connection& conn,
                                                                           std::string_view bill_id,
                                                                           std::string_view business_id,
                                                                           std::string_view now) {
    auto ids = store::live_bill_order_ids(conn, bill_id, business_id);
    if (!ids) return ids;
    if (auto r = store::mark_bill_paid(conn, bill_id, business_id, now); !r)
        return std::unexpected(std::move(r.error()));
    return ids;
}

std::expected<std::vector<std::string>, db::DbError> bill_table_ids(db::Connection& conn, std::string_view bill_id,
                                                                    std::string_view business_id) {
    return store::bill_tables(conn, bill_id, business_id);
}

std::expected<std::int64_t, db::DbError> move_bill_orders_day(db::Connection& conn, std::string_view bill_id,
                                                              std::string_view business_date,
                                                              std::string_view session_id) {
    return store::move_bill_orders_day(conn, bill_id, business_date, session_id);
}

}  // namespace plivon::orders
