/*
 * Downloads one outlet's snapshot with a freshly refreshed cloud token, decodes it whole, and
 * writes its rows and pull markers in a single transaction while reporting progress.
 * start_bootstrap_task claims the run slot and moves the work to a background task, which goes
 * through run_bootstrap_task to bootstrap_outlet_from_cloud. SnapshotWrite carries the state the
 * writing steps share, among it the ids gathered from written rows for the later prune. A step
 * that fails before the commit ends the run with a RunError and nothing kept. Calls into other
 * parts of the sync go through the replaceable set that services() returns.
 */
#include "sync/bootstrap/run.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/member_standing.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "device/device_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/bootstrap_progress.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/sync_cursors.hpp"
#include "sync/bootstrap/rows.hpp"
#include "sync/bootstrap/snapshot.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/bill_pull.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/token_refresh.hpp"

namespace plivon::sync::bootstrap {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = log::target::kSync;
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

// Builds the error in the shape that RunError::message reads back: an object with the text under
// "error".
RunError fail(unsigned status, std::string message) { return RunError{status, json{{"error", std::move(message)}}}; }

BootstrapServices default_services() {
    BootstrapServices s;
    s.refresh_cloud_token = [](runtime::AppState& state) { sync::refresh_cloud_token(state); };
    s.pull_bills = [](runtime::AppState& state, const std::string& from, const std::string& to,
                      const std::string& outlet_id, const std::string& business_id) {
        auto pulled = sync::pull::pull_bills_from_cloud(
            state, {.start_date = from, .end_date = to, .outlet_id = outlet_id, .business_id = business_id});
        // A failed bills pull ends as a warning: the snapshot is already committed by then, so the
        // run still counts as successful.
        if (!pulled) {
            log::warn(kTarget, "The bills pull after the bootstrap failed: {}",
                      sync::pull::bill_pull_failure_text(pulled.error()));
        }
    };
    s.pull_cycle = [](runtime::AppState& state) { return sync::pull::pull_cycle(state); };
    s.ensure_device_token = [](runtime::AppState& state) -> std::expected<void, BootstrapServices::TokenFailure> {
        // Neither forced nor held back by the retry windows: pairing needs a
        // device token now.
        auto ensured = device::ensure_device_token(state, false, false);
        if (ensured) return {};
        // Only the reapproval case fills the first field, so a caller can tell it apart by a
        // non-empty refusal.
        if (ensured.error().reapproval_needed()) {
            return std::unexpected(BootstrapServices::TokenFailure{ensured.error().text, ensured.error().display()});
        }
        return std::unexpected(BootstrapServices::TokenFailure{"", ensured.error().display()});
    };
    return s;
}

// Reads every stored token claim the seed may need: the organisation the
// cloud's token names.
std::optional<std::string> token_organization(const std::string& token) {
    const auto claims = device::decode_token_claims(token);
    // A token whose claims can't be decoded gives no organisation rather than an error, and the
    // run goes on without a fallback.
    if (!claims || !claims->is_object()) return std::nullopt;
    // `organization_id` wins over `org_id`. An empty or non-string value counts as missing, so
    // {"organization_id": "", "org_id": "o7"} gives "o7".
    for (const char* key : {"organization_id", "org_id"}) {
        auto it = claims->find(key);
        if (it != claims->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Runs on the connection of the snapshot's transaction, so the cursor goes back only if the new
// levels are committed with it.
std::expected<void, std::string> reset_stock_cursor(db::Connection& conn) {
    if (auto r = runtime::set_pull_cursor(conn, "inventory_movements", kEpoch); !r)
        return std::unexpected(r.error().text());
    if (auto r = runtime::cloud_state_delete(conn, runtime::keys::kStockCursorOutletId); !r) {
        return std::unexpected(r.error().text());
    }
    if (auto r = runtime::cloud_state_delete(conn, runtime::keys::kStockCursorSince); !r) {
        return std::unexpected(r.error().text());
    }
    return {};
}

std::string utc_date(std::chrono::system_clock::time_point t) { return base::format_date(t); }

}  // namespace

std::string RunError::message() const {
    // A body without a text under "error", such as the null body of a default RunError, falls
    // through to the fixed text.
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return "Unknown error";
}

BootstrapServices& services() {
    // Built at the first call and shared from then on. The language guards that first build
    // against races but not a later replacement, so swap calls while no run is active.
    static BootstrapServices s = default_services();
    return s;
}

std::string percent_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, bytes from 0x80 up would be negative and would not print as two
        // hex digits. Each byte is escaped by itself: "a b" becomes "a%20b", and the bytes C3 A9
        // of "é" become "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

namespace {

// The stored cloud token, refreshed first.
std::expected<std::string, RunError> fresh_cloud_token(runtime::AppState& state) {
    // With no stored token the run ends here, before a refresh is tried.
    if (!device::get_cloud_token(state)) return std::unexpected(fail(401, "Not authenticated with cloud"));
    services().refresh_cloud_token(state);
    // The refresh reports no outcome, so the store is read again: it shows whether a token is
    // still there, and its current value is the one the run uses.
    auto token = device::get_cloud_token(state);
    if (!token) return std::unexpected(fail(401, "Not authenticated with cloud"));
    return *token;
}

// GET /api/v1/sync/bootstrap of the outlet, decoded whole; no connection is
// held while the cloud answers.
std::expected<SyncBootstrapResponse, RunError> download_snapshot(runtime::AppState& state, const std::string& outlet_id,
                                                                 const std::string& business_id,
                                                                 const std::string& token, const RunOptions& options) {
    state.bootstrap_progress->set_current_entity("Downloading data from cloud...");
    const std::string url = state.cloud_api_url + "/api/v1/sync/bootstrap?outlet_id=" + percent_encode(outlet_id) +
                            "&business_id=" + percent_encode(business_id);
    cloud::RequestControl control;
    // Lets a shutdown cancel the download as well as the writing. The pointer is captured, so the
    // signal must outlive the request.
    if (options.stop != nullptr) control.cancelled = [stop = options.stop] { return stop->stop_requested(); };
    control.max_body_bytes = cloud::kLargeReplyBytes;
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(token)}, std::nullopt, control);
    if (!reply) {
        if (reply.error().kind == cloud::HttpError::Kind::body) {
            return std::unexpected(fail(500, "JSON parse error: " + reply.error().text));
        }
        return std::unexpected(fail(500, "Cloud connection error: " + reply.error().text));
    }
    // 502 marks an answer in which the cloud reported an error, apart from the 500 of a failed
    // connection or an unreadable body.
    if (!reply->is_success()) {
        return std::unexpected(fail(502, fmt::format("Cloud error ({}): {}", cloud::status_line_text(reply->status),
                                                     cloud::cloud_text(reply->body))));
    }
    // The body is moved because it can be large. The decoded snapshot keeps it, and the rows are
    // read out of it later.
    auto decoded = decode_snapshot(std::move(reply->body), options.limits);
    if (!decoded) return std::unexpected(fail(500, "JSON parse error: " + decoded.error()));
    return std::move(*decoded);
}

// What one run writes: the snapshot, for whom, and what it keeps while it
// writes.
struct SnapshotWrite {
    // The references borrow from bootstrap_outlet_from_cloud and its caller, which keep their
    // targets alive until the write has returned.
    const SyncBootstrapResponse& snapshot;
    const RunIds& ids;
    bool replace_stock_levels = false;
    const RunOptions& options;
    runtime::BootstrapProgress& progress;
    CarriedIds carried;
};

// The rows of one of a stage's lists (none for the stock levels of a run
// that keeps them).
const Rows& rows_of(const SnapshotWrite& w, const cloud_rows::CloudRowKind& kind,
                    const cloud_rows::SnapshotList& list) {
    // One empty list lives as long as the process, so the returned reference stays valid.
    static const Rows kNone;
    // The null test must come first, since a kind may leave one of its lists unset. Leaving the
    // stock levels out here makes the total and the writing skip them alike.
    if (list.rows == nullptr || (kind.snapshot.stock_levels && !w.replace_stock_levels)) return kNone;
    return list.rows(w.snapshot);
}

json* carried_ids(CarriedIds& carried, cloud_rows::Carried which) {
    switch (which) {
        case cloud_rows::Carried::items: return &carried.items;
        case cloud_rows::Carried::variants: return &carried.variants;
        case cloud_rows::Carried::addons: return &carried.addons;
        case cloud_rows::Carried::none: break;
    }
    return nullptr;
}

// One list of a stage, row by row, with its progress.
RunResult write_list(db::Connection& conn, SnapshotWrite& w, const cloud_rows::CloudRowKind& kind,
                     const cloud_rows::SnapshotList& list) {
    const Rows& rows = rows_of(w, kind, list);
    json* carried = carried_ids(w.carried, kind.snapshot.carried);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Checked before each row, so a stop waits for one row at most. The error travels up past
        // the commit, and the open transaction is dropped with its rows.
        if (w.options.stop != nullptr && w.options.stop->stop_requested()) {
            return std::unexpected(fail(500, "Bootstrap stopped: the server is shutting down"));
        }
        w.progress.set_current_entity(fmt::format("{} ({}/{})", list.label, i + 1, rows.size()));
        // Rows are parsed one at a time, so the whole snapshot never stands in memory as a JSON
        // tree. The `false` turns a parse failure into a discarded value instead of an exception.
        const json row = json::parse(w.snapshot.text(rows[i]), nullptr, false);
        if (row.is_discarded()) return std::unexpected(fail(500, std::string(list.error_prefix) + "unreadable row"));
        if (auto r = kind.write(conn, row, w.ids); !r) {
            return std::unexpected(fail(500, std::string(list.error_prefix) + r.error()));
        }
        // The prune deletes children of the carried items that are not in these lists, so a
        // written row left out here could be deleted again.
        if (carried != nullptr) {
            // The id the writer used: an absent one is written as "".
            const auto id = row.is_object() ? row.find("id") : row.end();
            carried->push_back(id != row.end() && id->is_string() ? *id : json(""));
        }
        w.progress.add_item();
    }
    return {};
}

// The registry's stages in their order, each of its lists, and the prune
// after the add-ons.
RunResult write_stages(db::Connection& conn, SnapshotWrite& w,
                       const std::vector<const cloud_rows::CloudRowKind*>& stages) {
    for (const cloud_rows::CloudRowKind* kind : stages) {
        for (const cloud_rows::SnapshotList* list : {&kind->snapshot.first, &kind->snapshot.second}) {
            if (list->rows == nullptr) continue;
            if (auto r = write_list(conn, w, *kind, *list); !r) return r;
        }
        // The prune compares against complete lists, so the flag belongs on a stage by whose end
        // the items, variants and add-ons have all been gathered.
        if (kind->snapshot.prune_after) {
            if (auto r = prune_item_children(conn, w.carried); !r) {
                return std::unexpected(fail(500, std::string(kind->snapshot.first.error_prefix) + r.error()));
            }
        }
        // A stage counts as done even when its lists were empty or skipped, so the entity count
        // still reaches the number of stages.
        w.progress.add_entity();
    }
    return {};
}

// The pull's markers the snapshot leaves: the stock cursor starts again when
// the levels were replaced, and the snapshot's sequence and the time it was
// written at.
RunResult mark_pulled(db::Connection& conn, const SnapshotWrite& w, base::SystemTime now) {
    if (w.replace_stock_levels) {
        if (auto r = reset_stock_cursor(conn); !r)
            return std::unexpected(fail(500, "Stock cursor error: " + r.error()));
    }
    // Both markers go through the same connection as the rows. A rollback takes them back too, so
    // the next pull can't start after changes that were never stored.
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kLastPullSequence,
                                          std::to_string(w.snapshot.snapshot_at));
        !r) {
        return std::unexpected(fail(500, "Sync state error: " + r.error().text()));
    }
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kLastPullAt, base::format_rfc3339_millis(now)); !r) {
        return std::unexpected(fail(500, "Sync state error: " + r.error().text()));
    }
    return {};
}

// The business record of the snapshot, when it has a readable one.
std::optional<json> business_record(const SyncBootstrapResponse& snapshot) {
    // An absent record and an unparsable one look the same to write_business: both arrive as
    // nullopt.
    if (!snapshot.business) return std::nullopt;
    json business = json::parse(snapshot.text(*snapshot.business), nullptr, false);
    if (business.is_discarded()) return std::nullopt;
    return business;
}

// The whole snapshot in one transaction of its own (tens of thousands of
// rows, not a member of the tills' batch): the business, the stages, the
// markers, committed together or not at all. The time it was written at.
std::expected<base::SystemTime, RunError> write_snapshot(runtime::AppState& state, SnapshotWrite& w,
                                                         const std::optional<std::string>& token_org) {
    const auto stages = cloud_rows::snapshot_stages();
    // The total comes from the same rows_of that write_list uses, so it matches the rows that will
    // be counted. Lists of 3 and 2 rows plus skipped stock levels give 5.
    std::uint64_t total = 0;
    for (const cloud_rows::CloudRowKind* kind : stages) {
        total += rows_of(w, *kind, kind->snapshot.first).size() + rows_of(w, *kind, kind->snapshot.second).size();
    }
    w.progress.set_total_items(total);
    w.progress.reset_items();

    auto tx = db::begin_own_transaction(*state.pool);
    if (!tx) return std::unexpected(fail(500, "Failed to start transaction: " + tx.error().text()));
    w.progress.set_status("saving");
    db::Connection& conn = tx->conn();
    // Filled by write_business, which covers several steps and so has to name the prefix of the
    // one that failed.
    std::string business_prefix;
    if (auto r = write_business(conn, business_record(w.snapshot), w.ids, token_org, business_prefix); !r) {
        return std::unexpected(fail(500, business_prefix + r.error()));
    }
    if (auto r = write_stages(conn, w, stages); !r) return std::unexpected(std::move(r.error()));
    // One reading of the clock serves both the stored pull time and, as the result, the date range
    // of the bills pull.
    const auto now = state.clock.now();
    if (auto r = mark_pulled(conn, w, now); !r) return std::unexpected(std::move(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(fail(500, "Commit error: " + r.error().text()));
    return now;
}

}  // namespace

RunResult bootstrap_outlet_from_cloud(runtime::AppState& state, const std::string& outlet_id,
                                      const std::string& business_id, bool replace_stock_levels,
                                      const RunOptions& options) {
    runtime::BootstrapProgress& progress = *state.bootstrap_progress;
    log::info(kTarget, "Starting background bootstrap for business {} / outlet {}", log::untrusted(business_id),
              log::untrusted(outlet_id));
    auto token = fresh_cloud_token(state);
    if (!token) return std::unexpected(std::move(token.error()));
    auto snapshot = download_snapshot(state, outlet_id, business_id, *token, options);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));

    // A named local, because SnapshotWrite keeps only a reference to it.
    const RunIds ids{business_id, outlet_id, &state.clock};
    SnapshotWrite write{*snapshot, ids, replace_stock_levels, options, progress, {}};
    auto now = write_snapshot(state, write, token_organization(*token));
    if (!now) return std::unexpected(std::move(now.error()));
    // A member the snapshot deactivated or deleted loses their open sockets
    // now (their tokens are refused from the next request on).
    access::end_refused_live_sockets(state);

    // Set as soon as the data is committed: the bills pull that follows may be slow or fail
    // without changing the run's result.
    progress.set_both("complete", "Bootstrap complete");
    progress.set_current_entity("Pulling recent bills...");
    // The range starts 168 hours before the write time: a write on 8 March asks for 1 March to 8
    // March.
    services().pull_bills(state, utc_date(*now - std::chrono::hours(24 * 7)), utc_date(*now), outlet_id, business_id);
    return {};
}

RunResult run_bootstrap_task(runtime::AppState& state, const std::string& outlet_id, const std::string& business_id,
                             bool replace_stock_levels, const RunOptions& options) {
    auto result = bootstrap_outlet_from_cloud(state, outlet_id, business_id, replace_stock_levels, options);
    if (!result) state.bootstrap_progress->write_failure(result.error().message());
    return result;
}

StartOutcome start_bootstrap_task(const runtime::AppStatePtr& state, const std::string& outlet_id,
                                  const std::string& business_id, bool replace_stock_levels,
                                  std::string_view failure_log_prefix, const std::function<void()>& before_start) {
    runtime::BootstrapProgress& progress = *state->bootstrap_progress;
    // The claim comes before any write, so a second caller leaves without touching the running
    // one's progress. After it, the slot must be given back: by the task if it was spawned, by the
    // code below if not.
    if (!progress.try_claim_run()) return StartOutcome::already_running;
    progress.write_start();
    // Runs on the caller's thread and returns before the task is spawned, so the run sees what it
    // wrote.
    if (before_start) before_start();
    // The task outlives this call, so the ids and the prefix are captured as copies, and the
    // shared pointer keeps the state alive until the run ends.
    const bool spawned = state->tasks().spawn("bootstrap", [state, outlet_id, business_id, replace_stock_levels,
                                                            prefix = std::string(failure_log_prefix)](
                                                               const runtime::StopSignal& stop) {
            // The slot is given back when the run ends, not when the task's
            // body is freed (which waits for the next spawn).
        const runtime::BootstrapRunClaim claim(*state->bootstrap_progress);
        RunOptions options;
        options.stop = &stop;
        auto result = run_bootstrap_task(*state, outlet_id, business_id, replace_stock_levels, options);
        if (!result) log::error(kTarget, "{}{} {}", prefix, result.error().status, result.error().body.dump());
    });
    if (!spawned) {
        // The failure is written while the slot is still held. After a release, another run could
        // claim it and have its start values overwritten.
        progress.write_failure("the server is stopping");
        progress.release_run();
        return StartOutcome::stopping;
    }
    return StartOutcome::started;
}

nlohmann::ordered_json progress_reply(const runtime::AppState& state) {
    const runtime::BootstrapProgressReply p = state.bootstrap_progress->snapshot();
    // ordered_json keeps insertion order, where plain json would sort the keys, so the order of
    // these lines is the order of the reply.
    nlohmann::ordered_json out;
    out["status"] = p.status;
    out["current_entity"] = p.current_entity;
    out["entities_processed"] = p.entities_processed;
    out["total_entities"] = p.total_entities;
    out["items_processed"] = p.items_processed;
    out["total_items"] = p.total_items;
    out["is_complete"] = p.is_complete;
    return out;
}

}  // namespace plivon::sync::bootstrap
