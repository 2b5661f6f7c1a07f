#include "sync/pull/cycle.hpp"
#include "outbox/cloud_merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/member_standing.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/cloud_token.hpp"
#include "outbox/dead_letters.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/pull_lock.hpp"
#include "runtime/sync_cursors.hpp"
#include "sync/cloud_rows/business.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/cloud_rows/sales.hpp"
#include "sync/frame.hpp"
#include "sync/pull/cloud_bills.hpp"
#include "sync/pull/convert.hpp"
#include "sync/pull/frame.hpp"
#include "sync/pull/precheck.hpp"
#include "sync/pull/records.hpp"
#include "sync/pull/stock_snapshot.hpp"
#include "sync/push.hpp"
#include "sync/sync_log.hpp"
#include "telemetry/log_event.hpp"
#include "time/clock_skew.hpp"

namespace plivon::sync::pull {
namespace {

constexpr std::string_view kPullTarget = log::target::kCloudPull;
constexpr int kPullWarnLevel = 3;
constexpr int kPullErrorLevel = 4;
constexpr std::size_t kHttpErrorLogBytes = 200;
constexpr std::size_t kHttpErrorResultBytes = 300;
constexpr std::string_view kNoToken = "No cloud token — not logged in to cloud. Please login again.";
constexpr std::string_view kCancelled = "Pull cancelled: the server is stopping";

std::optional<std::string> local_counter_id(db::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto value = runtime::app_setting_get(conn->get(), runtime::keys::kLocalCounterId);
    if (!value) return std::nullopt;
    return *value;
}

struct TypeOutcome {
    bool advance = false;
    std::int64_t failed_rows = 0;   // failed in or out of quarantine
    std::int64_t applied_rows = 0;  // merged, whether or not they changed the row held here
};

// The rows of a type the reply carries and the pull applies: none when the
// cloud could not load the type.
const std::vector<nlohmann::json>* applied_rows(const SyncPullStateResponse& response, std::string_view type) {
    if (response.entity_errors.contains(std::string(type))) return nullptr;
    return response.rows_of(type);
}

// The orders the page's lines need: those neither the page nor this till
// holds, fetched from the cloud now, before the write transaction opens; and
// the page's own orders that lines name, which a line takes when its order
// row did not land (the cloud would only send that row again).
cloud_rows::PrefetchedOrders prefetch_line_orders(runtime::AppState& state, const SyncPullStateResponse& response,
                                                  const PullControl& control) {
    const auto* lines = applied_rows(response, "order_items");
    if (lines == nullptr) return {};
    OrderIds named;
    for (const auto& line : *lines) {
        if (!line.is_object()) continue;
        auto id = line.find("order_id");
        if (id != line.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
            named.insert(id->get<std::string>());
        }
    }
    if (named.empty()) return {};
    std::map<std::string, const nlohmann::json*, std::less<>> in_page;
    if (const auto* orders = applied_rows(response, "orders")) {
        for (const auto& order : *orders) {
            if (!order.is_object()) continue;
            auto id = order.find("id");
            if (id == order.end() || !id->is_string() || !named.contains(id->get_ref<const std::string&>())) continue;
            // A repeated order: the last row is the one applied last.
            in_page.insert_or_assign(id->get<std::string>(), &order);
        }
    }
    OrderIds in_page_ids;
    for (const auto& [id, order] : in_page) in_page_ids.insert(id);
    cloud_rows::PrefetchedOrders orders = prefetch_missing_orders(state, named, in_page_ids, control.cancelled);
    for (const auto& [id, order] : in_page)
        orders.emplace(id, cloud_rows::OrderFetch{cloud_rows::OrderFetch::Kind::found, *order, {}});
    return orders;
}

// Keeps the dead letter of a row that failed with `error`, on `conn`. True
// when the row went into quarantine (it no longer holds its type's cursor).
// Its lines are debug lines without the row: the page's summary (one line
// per type) is what the log keeps of it.
bool record_failure(runtime::AppState& state, db::Connection& conn, std::string_view type, const nlohmann::json& row,
                    const std::string& error) {
    const std::string id = message_id(row);
    log::debug(kPullTarget, "pull: skipping {} row: {}", type, log::untrusted(failure_without_payload(error)));
    auto recorded = outbox::record_sync_error(conn, "pull", type, id, error, redacted_row_text(row),
                                              base::format_rfc3339_offset(state.clock.now()),
                                              is_parent_missing_error(error), SYNC_QUARANTINE_ATTEMPTS);
    if (!recorded) {
        log::warn(kPullTarget, "failed to record sync error for {} {}: {}", type, log::untrusted(id),
                  recorded.error().text());
        return false;
    }
    if (*recorded && (*recorded)->quarantined) {
        log::debug(kPullTarget, "sync quarantined after {} attempts: pull {} {}", (*recorded)->attempts, type,
                   log::untrusted(id));
        return true;
    }
    return false;
}

// The ids a page's summary line names of the rows it counts.
constexpr std::size_t kSummaryIds = 5;
constexpr std::size_t kSummaryIdBytes = 64;

// Rows of one type of a page that did not land, counted, with the first
// few ids.
struct LeftOut {
    std::int64_t count = 0;
    std::vector<std::string> first_ids;

    void add(const std::string& id) {
        ++count;
        if (first_ids.size() < kSummaryIds) first_ids.push_back(id);
    }
    std::string ids() const {
        std::string out;
        for (const auto& id : first_ids) {
            if (!out.empty()) out += ", ";
            out += log::escape_untrusted(id, kSummaryIdBytes);
        }
        if (count > static_cast<std::int64_t>(first_ids.size())) out += ", ...";
        return out;
    }
};

// What one type of a page left out: its one log line.
struct TypeSummary {
    LeftOut failed;       // kept as dead letters (the quarantined too)
    LeftOut quarantined;  // of those, the ones quarantined now
    LeftOut foreign;      // left unapplied: their id is another business's row here
    std::string first_error;
    // The rows merged, by what their merge did.
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t unchanged = 0;

    void fail(const std::string& id, std::string_view message) {
        if (failed.count == 0) first_error = std::string(failure_without_payload(message));
        failed.add(id);
    }
    void merged(outbox::Merged::Change change) {
        switch (change) {
            case outbox::Merged::Change::inserted: ++inserted; break;
            case outbox::Merged::Change::updated: ++updated; break;
            case outbox::Merged::Change::skipped: ++unchanged; break;
            case outbox::Merged::Change::foreign: break;
        }
    }
    std::int64_t applied() const { return inserted + updated + unchanged; }
};

// One line per type of a page, whatever the number of its rows: counts and
// the first ids, never a row's values (those stay in the dead letters).
// Quarantined rows make it an error, as each one was before.
void log_type_summary(std::string_view type, std::int64_t rows, const TypeSummary& s) {
    if (s.failed.count == 0 && s.foreign.count == 0) return;
    std::string line = fmt::format("pull {}: ", type);
    if (s.failed.count > 0) {
        line += fmt::format("{} of {} row(s) failed and are kept as dead letters (first ids: {}; first error: {})",
                            s.failed.count, rows, s.failed.ids(), log::escape_untrusted(s.first_error));
        if (s.quarantined.count > 0) {
            line += fmt::format(", {} of them quarantined after {} attempts (first ids: {})", s.quarantined.count,
                                SYNC_QUARANTINE_ATTEMPTS, s.quarantined.ids());
        }
    }
    if (s.foreign.count > 0) {
        if (s.failed.count > 0) line += "; ";
        line += fmt::format(
            "{} of {} row(s) left unapplied: their ids belong to a row of another business here (first ids: {})",
            s.foreign.count, rows, s.foreign.ids());
    }
    if (s.applied() > 0) {
        line += fmt::format("; {} of {} row(s) applied ({} new, {} updated, {} unchanged)", s.applied(), rows,
                            s.inserted, s.updated, s.unchanged);
    }
    telemetry::log_event(line, s.quarantined.count > 0 ? kPullErrorLevel : kPullWarnLevel);
}

// A row refused before the page's transaction.
struct Refusal {
    const nlohmann::json* row = nullptr;
    std::string message;
    bool quarantined = false;
};

// The rows of one type that were refused before the page's transaction.
struct RefusedRows {
    std::map<std::size_t, Refusal> refusals;  // by the row's place in the page
    // The places of each refused id.
    std::map<std::string, std::vector<std::size_t>, std::less<>> places;
    // The type's dead letters before those of this page were kept: a row
    // that applies clears only one of these, as when every row of the page
    // is tried in one pass.
    std::set<std::string, std::less<>> earlier_dead_letters;
};
using RefusedPage = std::map<std::string, RefusedRows, std::less<>>;

// At most this many dead letters per transaction: each one is short, and the
// tills' writes go between them.
constexpr std::size_t kDeadLettersPerTransaction = 256;

// What the precheck reads of the database: the selected business, and the
// NOT NULL columns of each prechecked table the page has rows for.
std::expected<RowPrecheck, std::string> precheck_context(db::DbPool& pool, const SyncPullStateResponse& response) {
    RowPrecheck context;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    context.business = cloud_rows::selected_business(conn->get());
    for (std::string_view type : PULL_APPLY_ORDER) {
        const auto* rows = applied_rows(response, type);
        const auto table = prechecked_table(type);
        if (rows == nullptr || rows->empty() || !table) continue;
        auto columns = conn->get().query_all<std::string>(
            "SELECT name FROM pragma_table_info(?) WHERE \"notnull\" = 1 ORDER BY cid", *table);
        if (!columns) return std::unexpected(columns.error().text());
        context.not_null.insert_or_assign(std::string(*table), std::move(*columns));
    }
    return context;
}

// A refusal found, waiting for its dead letter.
using PendingRefusal = std::pair<std::string_view, Refusal*>;

// The rows of the page the precheck refuses, by type and place.
RefusedPage find_refusals(const SyncPullStateResponse& response, const RowPrecheck& context,
                          std::vector<PendingRefusal>& pending) {
    RefusedPage page;
    for (std::string_view type : PULL_APPLY_ORDER) {
        const auto* rows = applied_rows(response, type);
        if (rows == nullptr || !prechecked_table(type)) continue;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const auto& row = (*rows)[i];
            auto refused = precheck_row(type, row, context);
            if (!refused) continue;
            auto& of_type = page[std::string(type)];
            auto [it, inserted] = of_type.refusals.emplace(i, Refusal{&row, pull_row_failure(type, row, *refused)});
            of_type.places[message_id(row)].push_back(i);
            pending.emplace_back(type, &it->second);
        }
    }
    return page;
}

// The refusals' dead letters, after reading those kept before them, in short
// transactions of their own.
std::expected<void, std::string> keep_refusals(runtime::AppState& state, RefusedPage& page,
                                               const std::vector<PendingRefusal>& pending, const PullControl& control) {
    db::DbPool& pool = *state.pool;
    if (!page.empty()) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        for (auto& [type, refused] : page) {
            auto ids = outbox::pull_dead_letter_ids(conn->get(), type);
            if (!ids) return std::unexpected(ids.error().text());
            refused.earlier_dead_letters = std::move(*ids);
        }
    }
    for (std::size_t start = 0; start < pending.size(); start += kDeadLettersPerTransaction) {
        if (control.cancelled && control.cancelled()) return std::unexpected(std::string(kCancelled));
        auto tx = db::begin_own_transaction(pool);
        if (!tx) return std::unexpected(tx.error().text());
        const std::size_t end = std::min(pending.size(), start + kDeadLettersPerTransaction);
        for (std::size_t i = start; i < end; ++i) {
            const auto& [type, refusal] = pending[i];
            refusal->quarantined = record_failure(state, tx->conn(), type, *refusal->row, refusal->message);
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    }
    return {};
}

// The page's rows that are sure to fail, found from the rows alone before
// any write, and their dead letters kept in short transactions of their own,
// so a page of broken rows never holds the writer for the length of the page.
std::expected<RefusedPage, std::string> refuse_broken_rows(runtime::AppState& state,
                                                           const SyncPullStateResponse& response,
                                                           const PullControl& control) {
    auto context = precheck_context(*state.pool, response);
    if (!context) return std::unexpected(std::move(context.error()));
    std::vector<PendingRefusal> pending;
    RefusedPage page = find_refusals(response, *context, pending);
    if (auto kept = keep_refusals(state, page, pending, control); !kept)
        return std::unexpected(std::move(kept.error()));
    return page;
}

// One type of the page on the pull's transaction, as it goes row by row.
struct TypeApply {
    runtime::AppState& state;
    db::Connection& tx;
    std::string_view type;
    RefusedRows* refused;  // the rows refused before the transaction, if any
    std::set<std::string, std::less<>> dead_letters;
    TypeOutcome outcome;
    TypeSummary summary;
    std::int64_t failed = 0;       // failed outside quarantine: they hold the cursor
    std::int64_t quarantined = 0;  // quarantined now
};

// The type's dead letters before this page: a row that applies clears only
// one of these.
std::set<std::string, std::less<>> earlier_dead_letters(db::Connection& tx, std::string_view type,
                                                        const RefusedRows* refused) {
    if (refused != nullptr) return refused->earlier_dead_letters;
    if (auto ids = outbox::pull_dead_letter_ids(tx, type)) return std::move(*ids);
    return {};
}

// A row that applied clears its earlier dead letter; the refused rows of the
// id after it fail after it, so their dead letters start again from here.
void clear_dead_letter(TypeApply& a, const nlohmann::json& row, std::size_t place) {
    if (a.dead_letters.empty()) return;
    const std::string id = message_id(row);
    if (!a.dead_letters.contains(id)) return;
    (void)outbox::clear_sync_error(a.tx, "pull", a.type, id);
    if (a.refused == nullptr) return;
    auto places = a.refused->places.find(id);
    if (places == a.refused->places.end()) return;
    for (const std::size_t later : places->second) {
        if (later < place) continue;
        auto& refusal = a.refused->refusals.at(later);
        refusal.quarantined = record_failure(a.state, a.tx, a.type, *refusal.row, refusal.message);
    }
}

// What one row's merge answered, counted: the merge's own answer says
// whether it landed (one whose id another business holds here was left
// unapplied), and a failure is kept as a dead letter.
void count_row(TypeApply& a, const nlohmann::json& row, std::size_t place, const ArmResult& applied) {
    if (applied) {
        if (applied->change == outbox::Merged::Change::foreign) {
            log::debug(kPullTarget, "pull: {} {} left unapplied: its id is another business's row here", a.type,
                       log::untrusted(message_id(row)));
            a.summary.foreign.add(message_id(row));
        } else {
            ++a.outcome.applied_rows;
            a.summary.merged(applied->change);
        }
        clear_dead_letter(a, row, place);
        return;
    }
    ++a.outcome.failed_rows;
    a.summary.fail(message_id(row), applied.error());
    if (record_failure(a.state, a.tx, a.type, row, applied.error())) {
        ++a.quarantined;
        a.summary.quarantined.add(message_id(row));
    } else {
        ++a.failed;
    }
}

// The type's lines once its rows are through: the summary, the sync log's
// counts, and whether its cursor moves.
void finish_type(TypeApply& a, std::int64_t rows) {
    if (a.refused != nullptr) {
        for (const auto& [place, refusal] : a.refused->refusals) {
            ++(refusal.quarantined ? a.quarantined : a.failed);
            if (refusal.quarantined) a.summary.quarantined.add(message_id(*refusal.row));
        }
    }
    log_type_summary(a.type, rows, a.summary);
    if (a.quarantined > 0) {
        add_sync_log(a.state,
                     fmt::format("{}: {} row(s) quarantined after {} attempts — cursor advancing without them, see "
                                 "Sync Errors",
                                 a.type, a.quarantined, SYNC_QUARANTINE_ATTEMPTS));
    }
    if (a.failed > 0) {
        add_sync_log(a.state, fmt::format("{}: {} of {} rows failed — cursor held, will retry next pull", a.type,
                                          a.failed, rows));
        return;
    }
    a.outcome.advance = true;
}

// The rows of one type, each applied and dead-lettered or cleared on the
// pull's transaction; those refused before it are counted, not applied.
// None when the caller gave up.
std::optional<TypeOutcome> apply_type(runtime::AppState& state, db::Connection& tx, std::string_view type,
                                      const std::vector<nlohmann::json>& rows, RefusedRows* refused,
                                      const cloud_rows::PrefetchedOrders& orders, const PullControl& control) {
    const auto n = static_cast<std::int64_t>(rows.size());
    if (n > 0) add_sync_log(state, fmt::format("Upserting {} {} ...", n, type));
    TypeApply a{state, tx, type, refused, earlier_dead_letters(tx, type, refused), {}, {}, 0, 0};
    if (refused != nullptr) a.outcome.failed_rows = static_cast<std::int64_t>(refused->refusals.size());
    const cloud_rows::CloudRowKind* kind = cloud_rows::pulled_kind(type);
    for (std::size_t place = 0; place < rows.size(); ++place) {
        const auto& row = rows[place];
        if (refused != nullptr) {
            if (auto it = refused->refusals.find(place); it != refused->refusals.end()) {
                a.summary.fail(message_id(row), it->second.message);
                continue;
            }
        }
        if (control.cancelled && control.cancelled()) return std::nullopt;
        count_row(a, row, place, apply_pulled_kind(tx, kind, type, row, orders));
    }
    finish_type(a, n);
    return a.outcome;
}

// What the pull asks the cloud with: the token, and the request's body.
struct PullRequest {
    std::string token;
    std::string body;
    std::optional<std::string> counter;
};

// The token, the cursors (the stock step decides the stock movements'), the
// outlet and this till's counter; no connection is held once it returns.
std::expected<PullRequest, std::string> prepare_request(runtime::AppState& state, const PullControl& control) {
    auto token = device::get_cloud_token(state);
    if (!token) {
        add_sync_log(state, kNoToken);
        return std::unexpected(std::string(kNoToken));
    }
    CursorMap cursors;
    {
        auto conn = state.pool->acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto read = runtime::read_pull_cursors(conn->get());
        if (!read) return std::unexpected(read.error().text());
        cursors = std::move(*read);
    }
    const auto outlet = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    if (auto stock = resolve_stock_cursor(state, outlet.value_or(""), *token, control.cancelled)) {
        cursors.insert_or_assign("inventory_movements", *stock);
    } else {
        cursors.erase("inventory_movements");
    }
    return PullRequest{*token, encode_pull_state_request({std::move(cursors), outlet}), local_counter_id(*state.pool)};
}

// POST /api/v1/sync/pull-state and its reply read whole; no connection is
// held while the cloud answers.
std::expected<SyncPullStateResponse, std::string> request_page(runtime::AppState& state, const PullRequest& request,
                                                               const PullControl& control) {
    add_sync_log(state, "Sending pull-state request to cloud...");
    std::vector<cloud::Header> headers{cloud::bearer_header(request.token)};
    if (request.counter) {
        const auto trimmed = base::trim_white_space(*request.counter);
        if (!trimmed.empty()) cloud::insert_sync_header(headers, "X-Counter-ID", trimmed);
    }
    cloud_request_headers(state, headers);
    add_pending_count_header(state, headers, 0);
    headers.emplace_back("Content-Type", "application/json");
    const std::string url = state.cloud_api_url + "/api/v1/sync/pull-state";
    cloud::RequestControl request_control;
    request_control.cancelled = control.cancelled;
    request_control.max_body_bytes = cloud::kLargeReplyBytes;
    auto reply = state.http_client->request("POST", url, headers, request.body, request_control);
    if (!reply) {
        const std::string text = cloud::network_error_text(url, reply.error());
        add_sync_log(state, "Pull request failed: " + text);
        return std::unexpected(text);
    }
    time::guard_cloud_clock_skew(state, reply->header("Date"));
    if (!reply->is_success()) {
        const std::string status = cloud::status_line_text(reply->status);
        add_sync_log(state, fmt::format("Pull HTTP error: {} — {}", status,
                                        cloud::cloud_text(reply->body, kHttpErrorLogBytes)));
        return std::unexpected(fmt::format("Cloud pull-state failed: {} {}", status,
                                           cloud::cloud_text(reply->body, kHttpErrorResultBytes)));
    }
    auto decoded = decode_pull_state_response(reply->body);
    if (!decoded) return std::unexpected("Parse pull-state: " + decoded.error());
    std::size_t total = 0;
    for (const auto& [key, rows] : decoded->entities) total += rows.size();
    add_sync_log(state, fmt::format("Pull response received: {} entity types, {} total records",
                                    decoded->entities.size(), total));
    return std::move(*decoded);
}

// The types the cloud could not load: their cursors are held.
void log_entity_errors(runtime::AppState& state, const SyncPullStateResponse& response) {
    if (response.entity_errors.empty()) return;
    std::vector<std::string> types;
    types.reserve(response.entity_errors.size());
    for (const auto& [type, message] : response.entity_errors) types.push_back(type);
    std::string joined;
    for (const auto& line : entity_error_lines(types, response.entity_errors)) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    add_sync_log(state, fmt::format("Cloud could not load {} entity type(s) — cursors held, will retry: {}",
                                    response.entity_errors.size(), joined));
    telemetry::log_event("pull-state entity errors: " + joined, kPullErrorLevel);
}

// What applying a page gave.
struct PageOutcome {
    std::int64_t skipped = 0;  // rows that failed, in or out of quarantine
    bool staff_applied = false;
};

// The page in one transaction of its own (a page may carry thousands of
// rows: not a member of the tills' batch), types in the apply order, with
// their cursors and `last_pull_at`; the transaction asks the cloud nothing.
std::expected<PageOutcome, std::string> apply_page(runtime::AppState& state, const SyncPullStateResponse& response,
                                                   RefusedPage& refused, const cloud_rows::PrefetchedOrders& orders,
                                                   const PullControl& control) {
    auto tx = db::begin_own_transaction(*state.pool);
    if (!tx) return std::unexpected(tx.error().text());
    const cloud_rows::PageBusiness page_business(tx->conn());
    log_entity_errors(state, response);
    PageOutcome page;
    for (std::string_view type : PULL_APPLY_ORDER) {
        const auto* rows = applied_rows(response, type);
        if (rows == nullptr) continue;
        auto refused_of_type = refused.find(type);
        const auto outcome = apply_type(state, tx->conn(), type, *rows,
                                        refused_of_type == refused.end() ? nullptr : &refused_of_type->second, orders,
                                        control);
        if (!outcome) {
            (void)tx->rollback();
            return std::unexpected(std::string(kCancelled));
        }
        page.skipped += outcome->failed_rows;
        if (type == "staff_members" && outcome->applied_rows > 0) page.staff_applied = true;
        if (!outcome->advance) continue;
        if (auto moved = runtime::advance_pull_cursor(tx->conn(), type, response.server_timestamp); !moved) {
            (void)tx->rollback();
            return std::unexpected(moved.error().text());
        }
    }
    if (auto stamped = runtime::cloud_state_put(tx->conn(), runtime::keys::kLastPullAt,
                                                base::format_rfc3339_millis(state.clock.now()));
        !stamped) {
        (void)tx->rollback();
        return std::unexpected(stamped.error().text());
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().text());
    return page;
}

// After the commit: a staff member the cloud deactivated or removed loses
// their open live-updates sockets now (their tokens are refused from the
// next request on), and the sync log says how the page went.
void report_page(runtime::AppState& state, const PageOutcome& page) {
    if (page.staff_applied) access::end_refused_live_sockets(state);
    if (page.skipped > 0) {
        add_sync_log(state,
                     fmt::format("Pull committed with {} skipped row(s) — see warnings (usually a missing parent "
                                 "business/outlet from a mode switch)",
                                 page.skipped));
    } else {
        add_sync_log(state, "Pull upserts committed to SQLite");
    }
}

std::expected<void, std::string> run_pull(runtime::AppState& state, const PullControl& control) {
    if (!state.pool) return std::unexpected(std::string("the database is not open"));
    const auto cancelled = [&] { return control.cancelled && control.cancelled(); };
    auto request = prepare_request(state, control);
    if (!request) return std::unexpected(std::move(request.error()));
    auto response = request_page(state, *request, control);
    if (!response) return std::unexpected(std::move(response.error()));

    // The orders that lines need from the cloud, fetched while no connection
    // is held; the transaction below makes no request.
    const cloud_rows::PrefetchedOrders line_orders = prefetch_line_orders(state, *response, control);
    // The rows sure to fail are kept as dead letters before the page's
    // transaction opens; they never take part in it.
    if (cancelled()) return std::unexpected(std::string(kCancelled));
    auto refused = refuse_broken_rows(state, *response, control);
    if (!refused) return std::unexpected(refused.error());
    if (cancelled()) return std::unexpected(std::string(kCancelled));
    auto page = apply_page(state, *response, *refused, line_orders, control);
    if (!page) return std::unexpected(std::move(page.error()));
    report_page(state, *page);
    return {};
}

}  // namespace

std::expected<void, std::string> pull_cycle(runtime::AppState& state, const PullControl& control) {
    std::unique_lock lock(runtime::pull_lock());
    return run_pull(state, control);
}

}  // namespace plivon::sync::pull
