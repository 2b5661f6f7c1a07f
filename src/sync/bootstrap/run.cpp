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
#include "sync/pull/bill_pull.hpp"
#include "sync/pull/cycle.hpp"
#include "sync/token_refresh.hpp"

namespace plivon::sync::bootstrap {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = log::target::kSync;
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

RunError fail(unsigned status, std::string message) { return RunError{status, json{{"error", std::move(message)}}}; }

BootstrapServices default_services() {
    BootstrapServices s;
    s.refresh_cloud_token = [](runtime::AppState& state) { sync::refresh_cloud_token(state); };
    s.pull_bills = [](runtime::AppState& state, const std::string& from, const std::string& to,
                      const std::string& outlet_id, const std::string& business_id) {
        auto pulled = sync::pull::pull_bills_from_cloud(
            state, {.start_date = from, .end_date = to, .outlet_id = outlet_id, .business_id = business_id});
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
        if (ensured.error().reapproval_needed()) {
            return std::unexpected(BootstrapServices::TokenFailure{ensured.error().text, ensured.error().display()});
        }
        return std::unexpected(BootstrapServices::TokenFailure{"", ensured.error().display()});
    };
    return s;
}

// Reads every stored token claim the seed may need: the organisation the
// cloud's token names.
std::optional<std::string> token_organization(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    const auto claims = device::decode_token_claims(*token);
    if (!claims || !claims->is_object()) return std::nullopt;
    for (const char* key : {"organization_id", "org_id"}) {
        auto it = claims->find(key);
        if (it != claims->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::nullopt;
}

using Writer = WriteResult (*)(db::Connection&, const json&, const RunIds&);

struct Step {
    std::string_view label;
    std::string_view prefix;
    const Rows* rows;
    Writer writer;
    // Where the ids of the rows written go, if anywhere.
    json* carried = nullptr;
};

// One entity stage: one or two lists (the venue tables have two).
struct Stage {
    std::vector<Step> lists;
    // The items' variants and add-ons the snapshot left out go once this
    // stage is written.
    bool prune_item_children = false;
};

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
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return "Unknown error";
}

BootstrapServices& services() {
    static BootstrapServices s = default_services();
    return s;
}

std::string percent_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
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

RunResult bootstrap_outlet_from_cloud(runtime::AppState& state, const std::string& outlet_id,
                                      const std::string& business_id, bool replace_stock_levels,
                                      const RunOptions& options) {
    runtime::BootstrapProgress& progress = *state.bootstrap_progress;
    log::info(kTarget, "Starting background bootstrap for business {} / outlet {}", log::untrusted(business_id),
              log::untrusted(outlet_id));

    if (!device::get_cloud_token(state)) return std::unexpected(fail(401, "Not authenticated with cloud"));
    services().refresh_cloud_token(state);
    const auto token = device::get_cloud_token(state);
    if (!token) return std::unexpected(fail(401, "Not authenticated with cloud"));

    progress.set_current_entity("Downloading data from cloud...");
    const std::string url = state.cloud_api_url + "/api/v1/sync/bootstrap?outlet_id=" + percent_encode(outlet_id) +
                            "&business_id=" + percent_encode(business_id);
    cloud::RequestControl control;
    if (options.stop != nullptr) control.cancelled = [stop = options.stop] { return stop->stop_requested(); };
    control.max_body_bytes = cloud::kLargeReplyBytes;
    auto reply = state.http_client->request("GET", url, {cloud::bearer_header(*token)}, std::nullopt, control);
    if (!reply) {
        if (reply.error().kind == cloud::HttpError::Kind::body) {
            return std::unexpected(fail(500, "JSON parse error: " + reply.error().text));
        }
        return std::unexpected(fail(500, "Cloud connection error: " + reply.error().text));
    }
    if (!reply->is_success()) {
        return std::unexpected(fail(502, fmt::format("Cloud error ({}): {}", cloud::status_line_text(reply->status),
                                                     cloud::cloud_text(reply->body))));
    }
    auto decoded = decode_snapshot(std::move(reply->body), options.limits);
    if (!decoded) return std::unexpected(fail(500, "JSON parse error: " + decoded.error()));
    const SyncBootstrapResponse& snap = *decoded;
    const GlobalSyncData& g = snap.global;
    const OutletSyncData& o = snap.outlet;
    const Rows no_rows;
    const Rows& levels = replace_stock_levels ? o.inventory_levels : no_rows;

    CarriedIds carried;
    const std::vector<Stage> stages = {
        {{{"Outlet", "Outlet error: ", &o.outlet, write_outlet}}},
        {{{"Categories", "Category error: ", &g.categories, write_category}}},
        {{{"Items", "Item error: ", &g.items, write_item, &carried.items}}},
        {{{"Variants", "Variant error: ", &g.item_variants, write_variant, &carried.variants}}},
        {{{"Addons", "Addon error: ", &g.item_addons, write_addon, &carried.addons}}, true},
        {{{"Modifiers", "Modifier error: ", &g.item_modifiers, write_modifier}}},
        {{{"Global Tables", "Global Table error: ", &g.tables, write_venue_table},
          {"Outlet Tables", "Outlet Table error: ", &o.tables, write_venue_table}}},
        {{{"Outlet Overrides", "ItemOutlet error: ", &o.item_outlets, write_item_override}}},
        {{{"Variant Overrides", "VariantOutlet error: ", &o.variant_outlets, write_variant_override}}},
        {{{"Addon Overrides", "AddonOutlet error: ", &o.addon_outlets, write_addon_override}}},
        {{{"Roles", "Role error: ", &g.roles, write_role}}},
        {{{"Staff", "Staff error: ", &o.staff_members, write_staff}}},
        {{{"Settings", "Setting error: ", &g.settings, write_setting}}},
        {{{"Customers", "Customer error: ", &g.customers, write_customer}}},
        {{{"Inventory", "Inventory error: ", &levels, write_stock_level}}},
    };
    std::uint64_t total = 0;
    for (const Stage& stage : stages) {
        for (const Step& step : stage.lists) total += step.rows->size();
    }
    progress.set_total_items(total);
    progress.reset_items();

    // Tens of thousands of rows: a transaction of its own, not a member of
    // the tills' batch.
    auto tx = db::begin_own_transaction(*state.pool);
    if (!tx) return std::unexpected(fail(500, "Failed to start transaction: " + tx.error().text()));
    progress.set_status("saving");
    db::Connection& conn = tx->conn();
    const RunIds ids{business_id, outlet_id, &state.clock};

    std::optional<json> business;
    if (snap.business) {
        business = json::parse(snap.text(*snap.business), nullptr, false);
        if (business->is_discarded()) business.reset();
    }
    std::string business_prefix;
    if (auto r = write_business(conn, business, ids, token_organization(token), business_prefix); !r) {
        return std::unexpected(fail(500, business_prefix + r.error()));
    }

    for (const Stage& stage : stages) {
        for (const Step& step : stage.lists) {
            const std::size_t n = step.rows->size();
            for (std::size_t i = 0; i < n; ++i) {
                if (options.stop != nullptr && options.stop->stop_requested()) {
                    return std::unexpected(fail(500, "Bootstrap stopped: the server is shutting down"));
                }
                progress.set_current_entity(fmt::format("{} ({}/{})", step.label, i + 1, n));
                const json row = json::parse(snap.text((*step.rows)[i]), nullptr, false);
                if (row.is_discarded()) return std::unexpected(fail(500, std::string(step.prefix) + "unreadable row"));
                if (auto r = step.writer(conn, row, ids); !r) {
                    return std::unexpected(fail(500, std::string(step.prefix) + r.error()));
                }
                if (step.carried != nullptr) {
                    // The id the writer used: an absent one is written as "".
                    const auto id = row.is_object() ? row.find("id") : row.end();
                    step.carried->push_back(id != row.end() && id->is_string() ? *id : json(""));
                }
                progress.add_item();
            }
        }
        if (stage.prune_item_children) {
            if (auto r = prune_item_children(conn, carried); !r) {
                return std::unexpected(fail(500, "Addon error: " + r.error()));
            }
        }
        progress.add_entity();
    }

    if (replace_stock_levels) {
        if (auto r = reset_stock_cursor(conn); !r)
            return std::unexpected(fail(500, "Stock cursor error: " + r.error()));
    }
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kLastPullSequence, std::to_string(snap.snapshot_at));
        !r) {
        return std::unexpected(fail(500, "Sync state error: " + r.error().text()));
    }
    const auto now = state.clock.now();
    if (auto r = runtime::cloud_state_put(conn, runtime::keys::kLastPullAt, base::format_rfc3339_millis(now)); !r) {
        return std::unexpected(fail(500, "Sync state error: " + r.error().text()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(fail(500, "Commit error: " + r.error().text()));

    progress.set_both("complete", "Bootstrap complete");
    progress.set_current_entity("Pulling recent bills...");
    const std::string end = utc_date(now);
    const std::string start = utc_date(now - std::chrono::hours(24 * 7));
    services().pull_bills(state, start, end, outlet_id, business_id);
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
    if (!progress.try_claim_run()) return StartOutcome::already_running;
    progress.write_start();
    if (before_start) before_start();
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
        progress.write_failure("the server is stopping");
        progress.release_run();
        return StartOutcome::stopping;
    }
    return StartOutcome::started;
}

nlohmann::ordered_json progress_reply(const runtime::AppState& state) {
    const runtime::BootstrapProgressReply p = state.bootstrap_progress->snapshot();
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
