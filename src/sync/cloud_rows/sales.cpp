#include "sync/cloud_rows/sales.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/bills/service.hpp"
#include "areas/orders/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "outbox/cloud_merge.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/convert.hpp"
#include "sync/cloud_rows/reader.hpp"

namespace plivon::sync::cloud_rows {
namespace {

constexpr std::string_view kPullTarget = log::target::kCloudPull;

// The business a parent row is held under here; none when it is not held.
std::expected<std::optional<std::string>, std::string> held_business(db::Connection& conn, std::string_view sql,
                                                                     std::string_view id) {
    auto row = conn.query_one<std::string>(sql, id);
    if (!row) return std::unexpected(row.error().text());
    return *row;
}

// The parent row a sales row names, which must be held here (if at all)
// under the row's own business.
struct Parent {
    std::string_view key;
    const std::optional<std::string>* id = nullptr;
    std::string_view business_sql;
};

// The checks before a sales row's statement: bounded values, a text id, the
// expected business, and a parent held here under that same business.
template <class Record>
std::optional<std::string> refusal(db::Connection& conn, const std::optional<std::string>& problem, const Record& r,
                                   const SalesRows& rows, const Parent& parent = {}) {
    if (problem) return problem;
    if (!r.id) return std::string("the row has no text \"id\"");
    if (auto refused = foreign_business_refusal(r.business_id, rows.business_id)) return refused;
    if (parent.id != nullptr && r.business_id && *parent.id) {
        auto held = held_business(conn, parent.business_sql, **parent.id);
        if (!held) return held.error();
        if (*held && **held != *r.business_id) {
            return fmt::format("{} {} belongs to another business", parent.key, **parent.id);
        }
    }
    return std::nullopt;
}

Applied finish(const std::expected<outbox::Merged, db::DbError>& done) {
    if (!done) return std::unexpected(done.error().text());
    return *done;
}

constexpr std::string_view kBillBusiness = "SELECT business_id FROM bills WHERE id = ?";
constexpr std::string_view kOrderBusiness = "SELECT business_id FROM orders WHERE id = ?";

}  // namespace

Applied write_cloud_bill(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto b = bill(row);
    if (auto refused = refusal(conn, b.problem, b.row, rows)) return std::unexpected(*refused);
    return finish(bills::merge_cloud_bill(conn, b.row));
}

Applied write_cloud_order(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto o = order(row);
    if (auto refused = refusal(conn, o.problem, o.row, rows, {"bill_id", &o.row.bill_id, kBillBusiness})) {
        return std::unexpected(*refused);
    }
    return finish(orders::merge_cloud_order(conn, o.row));
}

Applied write_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows,
                               const FetchOrder& fetch) {
    const auto line = order_item(row);
    // The line's keys are checked before its order is looked for; the rest
    // of its values once that order is held.
    Reader keys(row);
    for (const char* key : {"id", "business_id", "order_id"}) (void)keys.text(key);
    if (auto refused = refusal(conn, keys.problem(), line.row, rows,
                               {"order_id", &line.row.order_id, kOrderBusiness})) {
        return std::unexpected(*refused);
    }
    const std::string order_id = line.row.order_id.value_or("");
    auto held = held_business(conn, kOrderBusiness, order_id);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
        // `fetch` answers from what was fetched before the write began; no
        // request is made here, with the write lock held.
        const std::string name = line.row.id.value_or("?");
        log::warn(kPullTarget, "order_item {} — parent order {} missing locally; fetching from cloud",
                  log::untrusted(name), log::untrusted(order_id));
        OrderFetch fetched = fetch ? fetch(order_id) : OrderFetch{OrderFetch::Kind::failed, {}, "No cloud token"};
        if (fetched.kind == OrderFetch::Kind::not_found) {
            log::warn(kPullTarget, "order_item {} skipped — parent order {} not found on cloud either",
                      log::untrusted(name), log::untrusted(order_id));
            return outbox::Merged::of(outbox::Merged::Change::skipped);
        }
        if (fetched.kind == OrderFetch::Kind::failed) {
            // Only the cloud's "no such order" lets a line go. Any other
            // outcome (an error status, no answer in time, a token that may
            // not ask) fails the line, so that it is kept as a dead letter
            // and its cursor waits for it. The text leaves out the words the
            // dead letters read as a missing parent: a line whose order can
            // never be fetched goes into quarantine after the usual attempts
            // instead of holding the cursor for good.
            return std::unexpected(
                fmt::format("could not fetch its order {} from the cloud: {}", order_id, fetched.failure));
        }
        if (auto written = write_cloud_order(conn, fetched.order, rows); !written) return written;
    }
    if (line.problem) return std::unexpected(*line.problem);
    return finish(orders::merge_cloud_order_item(conn, line.row));
}

Applied write_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row, const SalesRows& rows) {
    const auto p = payment(row);
    if (auto refused = refusal(conn, p.problem, p.row, rows, {"bill_id", &p.row.bill_id, kBillBusiness})) {
        return std::unexpected(*refused);
    }
    return finish(bills::merge_cloud_payment(conn, p.row));
}

FetchOrder prefetched_fetch(const PrefetchedOrders& fetched, std::string unfetched) {
    return [&fetched, unfetched = std::move(unfetched)](std::string_view order_id) {
        auto it = fetched.find(order_id);
        if (it != fetched.end()) return it->second;
        return OrderFetch{OrderFetch::Kind::failed, {}, unfetched};
    };
}

// The arms of the pull: rows must belong to the business this till works for.

Applied upsert_cloud_bill(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_bill(conn, row, SalesRows{selected_business(conn)});
}

Applied upsert_cloud_order(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_order(conn, row, SalesRows{selected_business(conn)});
}

Applied upsert_cloud_order_item(db::Connection& conn, const nlohmann::json& row, const PrefetchedOrders& orders) {
    return write_cloud_order_item(conn, row, SalesRows{selected_business(conn)},
                                  prefetched_fetch(orders, "the order was not fetched before the pull's write began"));
}

Applied upsert_cloud_bill_payment(db::Connection& conn, const nlohmann::json& row) {
    return write_cloud_bill_payment(conn, row, SalesRows{selected_business(conn)});
}

}  // namespace plivon::sync::cloud_rows
