// Closing a business day: the checks and figures of the last step (shared
// with the lock of the day's last cash drawer) and the close route.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "access/claims.hpp"
#include "access/outlet_guards.hpp"
#include "areas/business_day/records.hpp"
#include "areas/business_day/service.hpp"
#include "areas/business_day/store.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/inventory/records.hpp"
#include "areas/inventory/service.hpp"
#include "audit/audit.hpp"
#include "base/same_named.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/recorder.hpp"
#include "runtime/app_state.hpp"

namespace plivon::business_day {
namespace {}  // namespace

std::expected<UnpaidTotals, db::DbError> day_unpaid_totals(db::Connection& conn, std::string_view business_id,
                                                           std::string_view outlet_id, std::string_view business_date) {
    auto row = store::unpaid_bills_of_day(conn, business_id, outlet_id, business_date);
    if (!row) return std::unexpected(std::move(row.error()));
    return UnpaidTotals{row->unpaid_total, row->unpaid_count};
}

// Works inside the caller's transaction and neither begins nor commits one. The audit or the sync
// record can fail after the session row has changed, so on any error the caller must drop the
// transaction instead of committing it.
std::expected<void, DayCloseError> finish_day_close(db::Connection& conn, std::string_view business_id,
                                                    std::string_view session_id, std::string_view actor_id,
                                                    std::string_view closing_time) {
    auto fail = [](db::DbError e) { return std::unexpected(DayCloseError::database(std::move(e))); };
    auto day = store::session_day(conn, session_id, business_id, true);
    if (!day) return fail(std::move(day.error()));
    // An unknown id, another business's session and one already closed all end here with the same
    // answer.
    if (!*day) return std::unexpected(DayCloseError::not_open());
    // These are references into `day`, which must stay alive and unmoved until the end of the
    // function.
    const auto& [outlet_id, business_date] = **day;

    auto unpaid = day_unpaid_totals(conn, business_id, outlet_id, business_date);
    if (!unpaid) return fail(std::move(unpaid.error()));
    // The count decides, not the amount: one unresolved bill with a total of 0 still blocks the
    // close. Both figures travel with the error so that the till can show them.
    if (unpaid->unpaid_count > 0)
        return std::unexpected(DayCloseError::unresolved(unpaid->unpaid_count, unpaid->unpaid_total));

    auto totals = store::day_totals(conn, business_id, outlet_id, business_date);
    if (!totals) return fail(std::move(totals.error()));
    auto changed = store::close_with_totals(conn, session_id, business_id, closing_time, actor_id, *totals);
    if (!changed) return fail(std::move(changed.error()));
    // The update reports how many rows it changed. Zero means that no open session was closed, so
    // neither audit entry nor sync record is written for it.
    if (*changed == 0) return std::unexpected(DayCloseError::not_open());
    // Carries the closing time given by the caller, so the entry and the session row show the same
    // text.
    if (auto r = audit::write_audit_log(conn, {.business_id = std::string(business_id),
                                               .outlet_id = outlet_id,
                                               .entity_type = "session",
                                               .entity_id = std::string(session_id),
                                               .action = "session_closed",
                                               .actor_id = std::string(actor_id),
                                               .created_at = std::string(closing_time)});
        !r)
        return fail(std::move(r.error()));
    // Recorded on the same connection, so the change queued for sync is committed or dropped
    // together with the close itself.
    if (auto r = outbox::record_sync_operation(conn, outbox::Entity::kBusinessSession, session_id, outbox::Op::kUpsert);
        !r)
        return fail(std::move(r.error()));
    return {};
}

// Turns the outcome of finish_day_close into the reply for a till. Unresolved bills get a fixed
// code and the two figures as separate fields, so a till need not read the sentence. The database
// kind is the only one that leaves the switch and reaches the last return.
common::Error day_close_error(const DayCloseError& error) {
    switch (error.kind) {
        case DayCloseError::Kind::session_not_open:
            return common::Error::not_found("Session not found or already closed");
        case DayCloseError::Kind::unresolved_bills:
            return common::Error::conflict("Some bills on this day are neither paid, voided, nor carried forward")
                .with("code", "unresolved_bills")
                .with("unpaid_count", error.unpaid_count)
                .with("unpaid_total", error.unpaid_total);
        case DayCloseError::Kind::database: break;
    }
    return common::Error::database(error.error);
}

// Runs in three stages: check that the session's outlet may be handled here, do the whole close in
// one write transaction, then read the closed row back for the reply. Older open days, stock and
// the day itself share that transaction, so a refusal at the last step also undoes the earlier
// ones.
std::expected<EodStockResult, common::Error> close_session(runtime::AppState& state, const access::Claims& caller,
                                                           std::string_view id, const CloseSessionRequest& request) {
    {
        // The inner block gives up its connection before the guard runs, as the guard is handed
        // the state and not a connection.
        std::optional<std::string> outlet;
        {
            auto conn = state.pool->acquire();
            if (!conn) return std::unexpected(common::Error::database(conn.error()));
            auto row = store::session_outlet(**conn, id, caller.business_id);
            if (!row) return std::unexpected(common::Error::database(row.error()));
            outlet = std::move(*row);
        }
        if (auto own = access::ensure_own_outlet_if_given(state, outlet); !own)
            return std::unexpected(common::outlet_refusal(own.error()));
    }
    // The same instant reaches the stock step as a time and the session rows and audit entries as
    // text.
    const auto now = state.clock.now();
    const std::string closing_time = base::format_rfc3339_millis(now);

    // Filled inside the transaction but needed after it, for the two stock lists of the reply.
    std::vector<inventory::DayEndStockLine> lines;
    {
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(common::Error::database(tx.error()));
        auto& conn = tx->conn();
        // Counted under the write lock, so no drawer can be opened between this check and the
        // commit. The check is made only when the request asks for it.
        if (request.refuse_if_drawers_open) {
            auto open = store::open_drawers_of_session_day(conn, id, caller.business_id);
            if (!open) return std::unexpected(common::Error::database(open.error()));
            if (*open > 0) {
                return std::unexpected(common::Error::conflict("Other cash drawers on this day are still open")
                                           .with("code", "other_drawers_open")
                                           .with("open_count", *open));
            }
        }
        auto day = store::session_day(conn, id, caller.business_id, true);
        if (!day) return std::unexpected(common::Error::database(day.error()));
        // A missing day is not refused here; finish_day_close looks it up again and reports it.
        // The older days are closed with the caller as actor but no closer, so they are audited as
        // "session_auto_closed" and unpaid bills do not hold them back.
        if (*day) {
            const std::string& outlet_id = (*day)->outlet_id;
            // Older open days of the outlet close first, their leftovers
            // written off, so this day's figures stand alone.
            auto stale = close_stale_open_sessions_tx(conn, caller.business_id, outlet_id, (*day)->business_date,
                                                      closing_time, caller.sub, std::nullopt,
                                                      StaleLeftovers::write_off);
            if (!stale) return std::unexpected(common::Error::database(stale.error()));
            // Only this day's stock lines reach the reply; of the older days only success or
            // failure is looked at.
            auto stock = inventory::close_day_stock(conn, caller.business_id, outlet_id, (*day)->business_date,
                                                    std::string_view(caller.sub), now);
            if (!stock) return std::unexpected(common::Error::database(stock.error()));
            lines = std::move(*stock);
        }
        if (auto done = finish_day_close(conn, caller.business_id, id, caller.sub, closing_time); !done)
            return std::unexpected(day_close_error(done.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    }

    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto row = store::session_by_id(**conn, id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    // The row was closed a moment ago, so its absence counts as a database error and not as a
    // session the caller got wrong.
    if (!*row) return std::unexpected(common::Error::database(db::DbError::row_not_found()));
    // Must come before the move below, which empties the row that outlet_id is read from.
    auto lists = inventory::zeroed_lists(lines, (*row)->outlet_id);
    EodStockResult result;
    // EodStockResult repeats the field names of BusinessSession, and the values are carried over
    // by those names. A column added to one struct has to be added to the other to reach the
    // reply.
    base::move_same_named(result, std::move(**row));
    result.written_off = std::move(lists.written_off);
    result.reset_to_zero = std::move(lists.reset_to_zero);
    return result;
}

}  // namespace plivon::business_day
