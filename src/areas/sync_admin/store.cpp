/*
 * Holds the SQL behind the resend and the bill move. One table of id queries drives both the
 * counting and the queuing of a range, so the two cannot disagree on which rows belong to it. The
 * other functions look up a single bill or session before a move. All of them work on the caller's
 * connection, so they take part in its transaction, and they hand database errors back unchanged.
 */
#include "areas/sync_admin/store.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "areas/sync_admin/records.hpp"
#include "db/connection.hpp"
#include "outbox/recorder.hpp"
#include "outbox/requeue.hpp"

namespace plivon::sync_admin::store {
namespace {

// The bills of the range. Every other id query embeds it; all of them take
// the business, the outlet, "from" and "to" as ?2 to ?5 (the outbox's
// requeue binds the entity type first, as ?1).
#define PLIVON_RESEND_BILLS                                                                                          \
    "SELECT id FROM bills WHERE business_id = ?2 AND outlet_id = ?3 AND deleted_at IS NULL AND date(business_date) " \
    "BETWEEN ?4 AND ?5"

// One kind of row to send again, with the query that picks its ids. A query must return just the
// id column and number its places from ?2, since it is run both inside a count and by the requeue.
// The date() call drops any time of day, so a bill stored as "2024-03-31T22:15:00" belongs to a
// range that ends on 2024-03-31; a bill without a readable date is in no range.
struct ResendEntity {
    std::string_view entity_type;
    std::string_view id_query;
};

// In the order the range is queued and counted.
constexpr std::array<ResendEntity, 5> kResendEntities{{
    {outbox::Entity::kBill, PLIVON_RESEND_BILLS},
    {outbox::Entity::kOrder, "SELECT id FROM orders WHERE deleted_at IS NULL AND bill_id IN (" PLIVON_RESEND_BILLS ")"},
    {outbox::Entity::kOrderItem,
     "SELECT oi.id FROM order_items oi JOIN orders o ON o.id = oi.order_id WHERE o.deleted_at IS NULL AND o.bill_id "
     "IN (" PLIVON_RESEND_BILLS ")"},
    {outbox::Entity::kOrderItemAddon,
     "SELECT a.id FROM order_item_addons a JOIN order_items oi ON oi.id = a.order_item_id JOIN orders o ON o.id = "
     "oi.order_id WHERE o.deleted_at IS NULL AND o.bill_id IN (" PLIVON_RESEND_BILLS ")"},
    // Payments count whether or not they are deleted.
    {outbox::Entity::kPayment, "SELECT id FROM bill_payments WHERE bill_id IN (" PLIVON_RESEND_BILLS ")"},
}};

#undef PLIVON_RESEND_BILLS

// The names match the column aliases in the query of count_resend_entities; change them together.
struct DaysAndTotal {
    std::int64_t days = 0;
    double total = 0;
};
BOOST_DESCRIBE_STRUCT(DaysAndTotal, (), (days, total))

}  // namespace

Result<ResendPreview> count_resend_entities(db::Connection& conn, const ResendScope& scope) {
    std::array<std::int64_t, kResendEntities.size()> counts{};
    for (std::size_t i = 0; i < kResendEntities.size(); ++i) {
        // The query's places start at ?2, so ?1 (the requeue's entity type)
        // is bound here too, and unused.
        std::string sql = "SELECT COUNT(*) FROM (";
        // Wraps the id query as it stands, so the count covers the very rows that
        // requeue_resend_entities would queue.
        sql.append(kResendEntities[i].id_query).append(")");
        auto n = conn.query_scalar<std::int64_t>(sql, kResendEntities[i].entity_type, scope.business_id,
                                                 scope.outlet_id, scope.from, scope.to);
        if (!n) return std::unexpected(std::move(n.error()));
        counts[i] = *n;
    }
    // Three bills on two dates give 2 days. SUM over no bills is NULL, which COALESCE turns into
    // 0, and the cast makes the total a REAL even when it adds up as an integer.
    auto days = conn.query_one<DaysAndTotal>(
        "SELECT COUNT(DISTINCT date(business_date)) AS days, CAST(COALESCE(SUM(total_amount), 0) AS REAL) AS total "
        "FROM bills "
        "WHERE business_id = ? AND outlet_id = ? AND deleted_at IS NULL AND date(business_date) BETWEEN ? AND ?",
        scope.business_id, scope.outlet_id, scope.from, scope.to);
    if (!days) return std::unexpected(std::move(days.error()));
    // MIN over no rows still returns one row, holding NULL, so the scalar is read as an optional.
    auto first = conn.query_scalar<std::optional<std::string>>(
        "SELECT MIN(date(business_date)) FROM bills WHERE business_id = ? AND outlet_id = ? AND deleted_at IS NULL",
        scope.business_id, scope.outlet_id);
    if (!first) return std::unexpected(std::move(first.error()));

    ResendPreview preview;
    // The positions follow the order of kResendEntities. Reordering that table without these lines
    // would put the counts under the wrong names.
    preview.bills = counts[0];
    preview.orders = counts[1];
    preview.order_items = counts[2];
    preview.order_item_addons = counts[3];
    preview.payments = counts[4];
    if (*days) {
        preview.days = (*days)->days;
        preview.total_amount = (*days)->total;
    }
    preview.first_business_date = std::move(*first);
    return preview;
}

// Works through the table from bills to payments and stops at the first failure, when earlier
// kinds may already be queued. The caller must therefore run it in a transaction and not commit
// after an error.
Result<void> requeue_resend_entities(db::Connection& conn, const ResendScope& scope) {
    for (const ResendEntity& entity : kResendEntities) {
        auto written = outbox::requeue_upserts(conn, entity.entity_type, entity.id_query, scope.business_id,
                                               scope.outlet_id, scope.from, scope.to);
        if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
}

// An empty optional means that no bill has this id. The query does not test deleted_at, so a
// deleted bill is found as well.
Result<std::optional<BillPlace>> bill_place(db::Connection& conn, std::string_view bill_id) {
    return conn.query_one<BillPlace>("SELECT outlet_id, business_date, session_id FROM bills WHERE id = ?", bill_id);
}

// Gives the date as stored, possibly with a time, which the caller cuts off. It is empty for an
// unknown session and for one of another outlet.
Result<std::optional<std::string>> session_date(db::Connection& conn, std::string_view session_id,
                                                std::string_view outlet_id) {
    return conn.query_one<std::string>("SELECT business_date FROM business_sessions WHERE id = ? AND outlet_id = ?",
                                       session_id, outlet_id);
}

// Orders are found in two ways, by their bill_id and through the bill's own order_ids list, so an
// order linked on one side only still counts. An order_ids of ["o1","o2"] adds o1 and o2. The CASE
// puts an empty list in place of NULL, broken JSON or a value that is not an array, as json_each
// would fail on malformed text. Queued payments are matched under both of their entity names.
Result<bool> has_unsent_changes(db::Connection& conn, std::string_view bill_id) {
    auto found = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM pending_sync WHERE (entity_type = 'bill' AND entity_id = ?1) "
        "OR (entity_type = 'order' AND entity_id IN ("
        "SELECT id FROM orders WHERE bill_id = ?1 UNION SELECT j.value FROM bills b, json_each(CASE WHEN "
        "json_valid(b.order_ids) AND json_type(b.order_ids) = 'array' THEN b.order_ids ELSE '[]' END) j "
        "WHERE b.id = ?1)) "
        "OR (entity_type IN ('payment', 'bill_payment') AND entity_id IN (SELECT id FROM bill_payments WHERE "
        "bill_id = ?1)))",
        bill_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
}

}  // namespace plivon::sync_admin::store
