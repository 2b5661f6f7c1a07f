/*
 * Carries out a resend of a date range, a remote command that moves bills to another day, and the
 * export of unsynced rows. Both resend calls pass through the same checks, which yield the scope
 * that the store's queries bind; the resend then queues, counts and audits in one transaction and
 * wakes the sync worker after the commit. The move command is parsed and matched to the till's
 * outlet first, then runs bill by bill in one transaction. Its result is kept under a marker key,
 * which is what makes a repeated command return without moving anything.
 */
#include "areas/sync_admin/service.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/bills/service.hpp"
#include "areas/common/error.hpp"
#include "areas/orders/service.hpp"
#include "areas/sync_admin/records.hpp"
#include "areas/sync_admin/store.hpp"
#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "device/cloud_token.hpp"
#include "outbox/export.hpp"
#include "runtime/app_state.hpp"
#include "runtime/hooks.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "time/business_time.hpp"

namespace plivon::sync_admin {
namespace {

constexpr std::string_view kSyncAdminTarget = log::target::kSync;

// A real calendar date written exactly YYYY-MM-DD.
bool is_ymd_date(std::string_view text) { return text.size() == 10 && time::parse_calendar_date(text).has_value(); }

// ---------------------------------------------------------------------------
// Resend

std::expected<store::ResendScope, common::Error> resend_checks(runtime::AppState& state, const access::Claims& caller,
                                                               const ResendRange& range) {
    if (!is_ymd_date(range.from) || !is_ymd_date(range.to)) {
        return std::unexpected(common::Error::invalid("from and to must be dates (YYYY-MM-DD)"));
    }
    // Comparing the texts is enough here: both are known to be zero-padded and ten characters
    // long, so their text order is their date order ("2024-09-30" sorts before "2024-10-01"). The
    // check above must therefore stay first. Equal dates pass and mean a single day.
    if (range.from > range.to) return std::unexpected(common::Error::invalid("from is after to"));
    // Only the exact mode "local" is refused; a till with no mode set compares unequal and goes
    // on.
    if (state.get_app_mode() == std::optional<std::string>("local")) {
        return std::unexpected(
            common::Error::conflict("This till is not connected to the cloud; there is nothing to re-send to"));
    }
    // The till's own selection wins over the outlet in the caller's token, which is used only when
    // the till has none. An empty outlet in the token counts as no outlet.
    std::optional<std::string> outlet = runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedOutletId);
    if (!outlet && caller.outlet_id && !caller.outlet_id->empty()) outlet = caller.outlet_id;
    if (!outlet) return std::unexpected(common::Error::invalid("No outlet selected on this till"));
    return store::ResendScope{caller.business_id, std::move(*outlet), range.from, range.to};
}

// ---------------------------------------------------------------------------
// Bill dates

constexpr std::size_t kMaxBillMoves = 5000;
// Start of the settings key that holds a command's stored result. With another prefix, the markers
// already on a till would no longer be found and a repeated command would run again.
constexpr std::string_view kMarkerPrefix = "command_executed:";

// Running totals of one command, added to by move_one_bill; the skipped list is filled by its
// caller. The "changed" fields count rows, while bills_touched counts bills with a change to the
// bill, an order or a payment. A bill already on the right day with two orders on the wrong one
// adds 0 to bills_changed, 1 to bills_touched and 2 to orders_changed.
struct MoveCounters {
    std::int64_t bills_changed = 0;
    std::int64_t bills_touched = 0;
    std::int64_t orders_changed = 0;
    std::int64_t payments_changed = 0;
    std::int64_t already_correct = 0;
    std::map<std::string, std::int64_t> touched_by_date;
    nlohmann::json skipped = nlohmann::json::array();
};

// A text member that is not empty once trimmed, trimmed; else none.
std::optional<std::string> trimmed_text(const nlohmann::json& element, const char* key) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    // The trimmed view points into the JSON value's own string, so the text is copied on return
    // and does not depend on the life of the params.
    std::string_view text = base::trim_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// What is the same for every bill of a command, read once before the transaction begins. The
// business and the command id only go into the audit rows; the outlet also decides which bills and
// sessions are accepted.
struct BillContext {
    std::string selected_outlet;
    std::string selected_business;
    std::string command_id;
};

// Moves one bill on the transaction, or says why it is skipped. A database
// failure ends the whole command.
std::expected<std::optional<std::string>, db::DbError> move_one_bill(db::Connection& conn, const BillDateMove& move,
                                                                     const BillContext& ctx, MoveCounters& counters) {
    // There are three outcomes: an error for a database failure, a text for a skipped bill, and an
    // empty optional for a bill that was moved or already right. All checks come before the first
    // write, so a skipped bill leaves no half-done change in the transaction, which a real run
    // still commits. This row also supplies the old date and session for the audit entry, so it
    // has to be read before the move.
    auto place = store::bill_place(conn, move.id);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!*place) return std::optional<std::string>("bill not on this till");
    if (!(*place)->outlet_id || *(*place)->outlet_id != ctx.selected_outlet) {
        return std::optional<std::string>("bill belongs to another outlet");
    }
    // The lookup is tied to the selected outlet, so a session of another outlet gets the same
    // reason as an unknown one.
    auto session = store::session_date(conn, move.session_id, ctx.selected_outlet);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return std::optional<std::string>("session not on this till");
    // The stored session date may carry a time after the day: "2024-03-05T00:00:00" is cut to
    // "2024-03-05". A shorter value is kept whole and then fails the comparison, because the
    // move's date has exactly ten characters.
    const std::string session_day = (*session)->substr(0, 10);
    if (session_day != move.business_date) {
        return std::optional<std::string>(fmt::format("session is for another day ({})", session_day));
    }
    // One queued change to the bill, to one of its orders or to one of its payments is enough to
    // leave the whole bill where it is.
    auto unsent = store::has_unsent_changes(conn, move.id);
    if (!unsent) return std::unexpected(std::move(unsent.error()));
    if (*unsent) return std::optional<std::string>("has changes not yet pushed");

    // The bill, its orders and its payments get the same date and session. If one of the three
    // updates fails, the error ends the command before its commit, so they cannot end up on
    // different days.
    auto bill_rows = bills::move_bill_day(conn, move.id, move.business_date, move.session_id);
    if (!bill_rows) return std::unexpected(std::move(bill_rows.error()));
    auto order_rows = orders::move_bill_orders_day(conn, move.id, move.business_date, move.session_id);
    if (!order_rows) return std::unexpected(std::move(order_rows.error()));
    auto payment_rows = bills::move_bill_payments_day(conn, move.id, move.business_date, move.session_id);
    if (!payment_rows) return std::unexpected(std::move(payment_rows.error()));

    // With no row changed, the bill counts as already correct: it is not reported as skipped and
    // gets no audit row. Sending the same list again under a new command id therefore adds no
    // audit entries for bills that are in place.
    if (*bill_rows == 0 && *order_rows == 0 && *payment_rows == 0) {
        ++counters.already_correct;
        return std::optional<std::string>();
    }
    counters.bills_changed += *bill_rows;
    ++counters.bills_touched;
    counters.orders_changed += *order_rows;
    counters.payments_changed += *payment_rows;
    ++counters.touched_by_date[move.business_date];

    // A bill that had no date or session before the move shows null as its "from" value.
    auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    nlohmann::json changes = {
        {"business_date", {{"from", text_or_null((*place)->business_date)}, {"to", move.business_date}}},
        {"command_id", ctx.command_id},
        {"orders_changed", *order_rows},
        {"payments_changed", *payment_rows},
        {"session_id", {{"from", text_or_null((*place)->session_id)}, {"to", move.session_id}}},
    };
    // Written on the same connection as the move, so the two are kept or dropped together: a dry
    // run leaves no audit row, and a failed audit write undoes the move. The command id among the
    // changes ties the entry to the command that caused it.
    audit::AuditEntry entry{.business_id = ctx.selected_business,
                            .outlet_id = ctx.selected_outlet,
                            .entity_type = "bill",
                            .entity_id = move.id,
                            .action = "set_bill_dates",
                            .actor_name = std::string("remote command"),
                            .changes = std::move(changes)};
    if (auto written = audit::write_audit_log(conn, entry); !written)
        return std::unexpected(std::move(written.error()));
    return std::optional<std::string>();
}

// Each listed bill ends up in exactly one group, so bills_listed equals bills_touched plus
// already_correct plus the length of skipped: 10 listed may be 6 touched, 3 already correct and 1
// skipped.
nlohmann::json result_object(const MoveCounters& c, std::size_t listed, bool dry_run) {
    // Started as an object so that a command that touches nothing reports {} and not null.
    nlohmann::json by_date = nlohmann::json::object();
    for (const auto& [date, n] : c.touched_by_date) by_date[date] = n;
    return {{"already_correct", c.already_correct},
            {"bills_changed", c.bills_changed},
            {"bills_listed", listed},
            {"bills_touched", c.bills_touched},
            {"dry_run", dry_run},
            {"orders_changed", c.orders_changed},
            {"payments_changed", c.payments_changed},
            {"skipped", c.skipped},
            {"touched_by_date", std::move(by_date)}};
}

}  // namespace

std::expected<ResendPreview, common::Error> resend_preview(runtime::AppState& state, const access::Claims& caller,
                                                           const ResendRange& range) {
    auto scope = resend_checks(state, caller, range);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return db::run_on_connection(*state.pool, common::Error::database,
                                 [&](db::Connection& conn) -> std::expected<ResendPreview, common::Error> {
                                     // The resend uses the same count, so on unchanged data the
                                     // preview shows the figures that a resend would return.
                                     auto counts = store::count_resend_entities(conn, *scope);
                                     if (!counts) return std::unexpected(common::Error::database(counts.error()));
                                     return std::move(*counts);
                                 });
}

std::expected<ResendPreview, common::Error> resend_range(runtime::AppState& state, const access::Claims& caller,
                                                         const ResendRange& range) {
    auto scope = resend_checks(state, caller, range);
    if (!scope) return std::unexpected(std::move(scope.error()));

    // An immediate transaction takes SQLite's write lock at once, so no other connection can
    // change the bills between the queuing and the count. The figures in the audit row and the
    // reply therefore describe what was queued. Each failure below returns before the commit.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(common::Error::database(tx.error()));
    if (auto queued = store::requeue_resend_entities(tx->conn(), *scope); !queued) {
        return std::unexpected(common::Error::database(queued.error()));
    }
    auto counts = store::count_resend_entities(tx->conn(), *scope);
    if (!counts) return std::unexpected(common::Error::database(counts.error()));
    // This refers into counts, which is moved out only by the last statement; code that uses c
    // must stay above that return.
    const ResendPreview& c = *counts;
    // A resend concerns a range and not a single row, so the outlet stands as the audited entity
    // and the range itself goes into the changes.
    audit::AuditEntry entry{.business_id = scope->business_id,
                            .outlet_id = scope->outlet_id,
                            .entity_type = "sync",
                            .entity_id = scope->outlet_id,
                            .action = "resend_sales",
                            .actor_id = caller.sub,
                            .actor_role = caller.role,
                            .device_id = caller.device_id,
                            .changes = nlohmann::json{{"bills", c.bills},
                                                      {"from", range.from},
                                                      {"order_item_addons", c.order_item_addons},
                                                      {"order_items", c.order_items},
                                                      {"orders", c.orders},
                                                      {"payments", c.payments},
                                                      {"to", range.to}}};
    if (auto written = audit::write_audit_log(tx->conn(), entry); !written) {
        return std::unexpected(common::Error::database(written.error()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(common::Error::database(committed.error()));

    log::warn(kSyncAdminTarget,
              "Re-send requested by {} ({}): business dates {}..{}, {} bills, {} orders, {} items, {} payments",
              log::untrusted(caller.sub), log::untrusted(caller.role), range.from, range.to, c.bills, c.orders,
              c.order_items, c.payments);
    // The wake has to follow the commit, as a worker woken earlier would not yet see the new queue
    // rows. The hook may be unset, hence the test.
    if (const runtime::SyncWake wake = state.hooks().sync_wake) wake(state);
    return std::move(*counts);
}

std::expected<std::vector<BillDateMove>, std::string> parse_bill_date_params(const nlohmann::json& params) {
    // Stays null when params is not an object, has no "bills" or holds something other than a list
    // there; all three get the same refusal.
    const nlohmann::json* bills = nullptr;
    if (params.is_object()) {
        auto it = params.find("bills");
        if (it != params.end() && it->is_array()) bills = &*it;
    }
    if (!bills) return std::unexpected(std::string("params.bills must be a list of {id, business_date, session_id}"));
    if (bills->empty()) return std::unexpected(std::string("params.bills is empty"));
    // Checked before anything is copied, so an oversized list costs no more than this comparison.
    // Exactly 5000 entries still pass.
    if (bills->size() > kMaxBillMoves) {
        return std::unexpected(
            fmt::format("params.bills has {} entries; at most {} per command", bills->size(), kMaxBillMoves));
    }
    std::vector<BillDateMove> moves;
    moves.reserve(bills->size());
    std::set<std::string, std::less<>> seen;
    // The first bad entry refuses the whole list, so no command runs on part of its bills. The
    // index in the message counts from 0: bills[2] is the third entry.
    for (std::size_t i = 0; i < bills->size(); ++i) {
        const nlohmann::json& element = (*bills)[i];
        auto id = trimmed_text(element, "id");
        if (!id) return std::unexpected(fmt::format("bills[{}].id is missing", i));
        auto date = trimmed_text(element, "business_date");
        if (!date) return std::unexpected(fmt::format("bills[{}].business_date is missing", i));
        auto session = trimmed_text(element, "session_id");
        if (!session) return std::unexpected(fmt::format("bills[{}].session_id is missing", i));
        if (!is_ymd_date(*date))
            return std::unexpected(fmt::format("bills[{}].business_date '{}' is not YYYY-MM-DD", i, *date));
        // Two entries for one bill could name different days, and the later one would silently
        // win. The ids are compared after trimming, so "b1" and " b1 " are the same bill. The set
        // takes its own copy, as the id is moved away on the next line.
        if (!seen.insert(*id).second) return std::unexpected(fmt::format("bill {} is listed twice", *id));
        moves.push_back({std::move(*id), std::move(*date), std::move(*session)});
    }
    return moves;
}

std::expected<nlohmann::json, std::string> run_set_bill_dates(runtime::AppState& state, std::string_view command_id,
                                                              const nlohmann::json& params) {
    if (base::trim_white_space(command_id).empty()) return std::unexpected(std::string("command id is missing"));
    // Only a JSON boolean false turns the dry run off. A missing member, null, 0 or the text
    // "false" all leave it on, so a badly formed command cannot move bills.
    bool dry_run = true;
    if (params.is_object()) {
        auto it = params.find("dry_run");
        if (it != params.end() && it->is_boolean() && !it->get<bool>()) dry_run = false;
    }
    // This and the outlet checks come before any marker is written, so a command refused here can
    // be sent again under the same id once its params are right.
    auto moves = parse_bill_date_params(params);
    if (!moves) return std::unexpected(std::move(moves.error()));

    auto selected_outlet = runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedOutletId);
    if (!selected_outlet) return std::unexpected(std::string("no outlet is selected on this till"));
    auto target = params.find("outlet_id");
    if (target == params.end() || !target->is_string()) {
        return std::unexpected(std::string("params.outlet_id is missing"));
    }
    const auto& target_outlet = target->get_ref<const std::string&>();
    // The texts must match exactly, without trimming. This stops a command meant for another
    // outlet before the database is changed.
    if (target_outlet != *selected_outlet) {
        return std::unexpected(
            fmt::format("command is for outlet {}, this till is {}", target_outlet, *selected_outlet));
    }
    const BillContext ctx{*selected_outlet,
                          runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedBusinessId).value_or(""),
                          std::string(command_id)};
    // The id goes into the key as received: "c1" gives "command_executed:c1".
    const std::string marker_key = std::string(kMarkerPrefix) + std::string(command_id);

    // The marker is read under the write lock that also covers the moves. A second real run of the
    // same id cannot get past this point until the first has finished, and then it finds the
    // marker.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(tx.error().text());
    auto marker = runtime::app_setting_get(tx->conn(), marker_key);
    if (!marker) return std::unexpected(marker.error().text());
    if (*marker) {
        if (auto rolled = tx->rollback(); !rolled) return std::unexpected(rolled.error().text());
        log::info(kSyncAdminTarget, "set_bill_dates {} already ran on this till; acking its stored result again",
                  log::untrusted(command_id));
        // With exceptions turned off, unreadable text gives a discarded value instead of a throw.
        // That is replaced by an empty object, so the reply still says "already_executed" and the
        // command does not run again.
        nlohmann::json stored = nlohmann::json::parse(**marker, nullptr, false);
        if (!stored.is_object()) stored = nlohmann::json::object();
        stored["already_executed"] = true;
        return stored;
    }

    MoveCounters counters;
    // A skipped bill is noted with its reason and the rest go on, whereas a database error returns
    // before the commit and so drops the moves made so far.
    for (const BillDateMove& move : *moves) {
        auto outcome = move_one_bill(tx->conn(), move, ctx, counters);
        if (!outcome) return std::unexpected(outcome.error().text());
        if (*outcome) counters.skipped.push_back({{"id", move.id}, {"reason", **outcome}});
    }
    nlohmann::json result = result_object(counters, moves->size(), dry_run);
    const std::string stored = result.dump();

    // A dry run has really made its moves in the transaction, which is how it gets true counts,
    // and undoes them here. Its marker needs a transaction of its own, because the rollback would
    // take it away too. The dry run thereby uses up its command id: the real run needs a new one,
    // or it only gets the stored dry-run result back.
    if (dry_run) {
        if (auto rolled = tx->rollback(); !rolled) return std::unexpected(rolled.error().text());
        auto kept = db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
            return runtime::app_setting_set(conn, marker_key, stored);
        });
        if (!kept) return std::unexpected(kept.error().text());
    } else {
        // Saved in the same transaction as the moves, so a till that stops midway has either both
        // or neither, and a repeat of the command is right in both cases.
        if (auto kept = runtime::app_setting_set(tx->conn(), marker_key, stored); !kept) {
            return std::unexpected(kept.error().text());
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    }
    log::info(kSyncAdminTarget,
              "set_bill_dates {} (dry_run={}): {} bills touched ({} bill rows), {} orders, {} payments; {} already "
              "correct; {} skipped",
              log::untrusted(command_id), dry_run, counters.bills_touched, counters.bills_changed,
              counters.orders_changed, counters.payments_changed, counters.already_correct, counters.skipped.size());
    return result;
}

std::expected<outbox::UnsyncedExportResult, std::string> export_unsynced_operations(
    runtime::AppState& state, const std::filesystem::path& path, const outbox::EntityFetcher& fetch) {
    // The owner is worked out here rather than by the caller. Unlike the move command, a till with
    // no selected outlet is not refused; the outlet is then passed on as absent.
    outbox::ExportOwner owner{device::queue_business_id(state),
                              runtime::cloud_state_get(*state.pool, runtime::keys::kSelectedOutletId)};
    return outbox::export_unsynced_operations(*state.pool, path, fetch, owner, state.clock.now());
}

}  // namespace plivon::sync_admin
