#include "sync/bootstrap/pairing.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "areas/auth/service.hpp"
#include "areas/outlets/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/bootstrap_progress.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"
#include "runtime/tasks.hpp"
#include "sync/bootstrap/run.hpp"

namespace plivon::sync::bootstrap {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = log::target::kSync;
constexpr std::string_view kPairingApproved = "pairing_approved";

struct Pair {
    std::optional<std::string> business;
    std::optional<std::string> outlet;
};

// A `PendingSetup`: both members present and both texts, read from the
// whole text (white space around it only).
std::optional<Pair> read_pending_setup(const std::string& text) {
    const json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto b = v.find("business_id");
    auto o = v.find("outlet_id");
    if (b == v.end() || o == v.end() || !b->is_string() || !o->is_string()) return std::nullopt;
    return Pair{b->get<std::string>(), o->get<std::string>()};
}

// `select_paired_outlet`: each key written, or deleted when absent; errors
// are dropped.
void select_paired_outlet(db::DbPool& pool, const Pair& pair) {
    auto put = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            (void)device::device_state_set(pool, key, *value);
        } else {
            (void)device::device_state_delete(pool, key);
        }
    };
    put(runtime::keys::kSelectedBusinessId, pair.business);
    put(runtime::keys::kSelectedOutletId, pair.outlet);
}

template <class Body>
std::expected<void, db::DbError> write_alone(db::DbPool& pool, Body body) {
    auto tx = db::begin_immediate(pool);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = body(tx->conn()); !r) return r;
    return tx->commit();
}

// Takes this device's counter when none is set yet; nothing here fails the
// pairing.
void claim_counter(db::DbPool& pool) {
    const auto device_id = device::device_state_get(pool, runtime::keys::kDeviceId);
    if (!device_id) return;
    auto counter = runtime::app_setting_read(pool, runtime::keys::kLocalCounterId);
    if (counter && *counter && !(*counter)->empty()) return;
    auto id = pool.query_one<std::string>("SELECT id FROM counters WHERE current_device_id = ? LIMIT 1", *device_id);
    if (!id || !*id) return;
    auto prefix = pool.query_one<std::optional<std::string>>(
        "SELECT prefix FROM counters WHERE id = ? AND current_device_id = ?", **id, *device_id);
    if (!prefix || !*prefix) return;
    const std::string prefix_text = (**prefix).value_or("");
    if (!write_alone(pool, [&](db::Connection& conn) {
            return runtime::app_setting_set(conn, runtime::keys::kLocalCounterId, **id);
        })) {
        return;
    }
    (void)write_alone(pool, [&](db::Connection& conn) {
        return runtime::app_setting_set(conn, runtime::keys::kLocalCounterPrefix, prefix_text);
    });
}

nlohmann::ordered_json outlet_reply(db::DbPool& pool, const std::string& business_id, const std::string& outlet_id) {
    auto text = pool.query_one<std::string>(
        "SELECT json_object('id', id, 'name', name, 'business_id', business_id, 'bill_number_prefix', "
        "bill_number_prefix, 'pos_layout', pos_layout, 'address', address) FROM outlets WHERE id = ?",
        outlet_id);
    if (text && *text) {
        auto v = nlohmann::ordered_json::parse(**text, nullptr, false);
        if (!v.is_discarded()) return v;
    }
    nlohmann::ordered_json fallback;
    fallback["id"] = outlet_id;
    fallback["name"] = "Outlet";
    fallback["business_id"] = business_id;
    return fallback;
}

}  // namespace

std::expected<nlohmann::ordered_json, DeviceAuthError> finish_pairing(const runtime::AppStatePtr& state_ptr,
                                                                      const std::string& business_id,
                                                                      const std::string& outlet_id,
                                                                      const runtime::StopSignal* stop) {
    runtime::AppState& state = *state_ptr;
    db::DbPool& pool = *state.pool;

    if (!device::load_device_credential(pool)) {
        return std::unexpected(DeviceAuthError{"not_paired", "This terminal is not paired yet."});
    }
    Pair approved;
    const auto pending = device::device_state_get(pool, kPairingApproved);
    if (auto parsed = pending ? read_pending_setup(*pending) : std::nullopt) {
        approved = *parsed;
    } else {
        approved.business = runtime::cloud_state_get(pool, runtime::keys::kSelectedBusinessId);
        approved.outlet = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId);
    }
    const auto device_business = device::device_state_get(pool, runtime::keys::kDeviceBusinessId);
    if (approved.business != business_id || approved.outlet != outlet_id ||
        (device_business && *device_business != business_id)) {
        return std::unexpected(
            DeviceAuthError{"approval_mismatch", "That is not the outlet this terminal was approved for."});
    }
    if (auto token = services().ensure_device_token(state); !token) {
        if (!token.error().refusal.empty()) {
            return std::unexpected(DeviceAuthError{token.error().refusal,
                                                   "The cloud refused this terminal's credential. Get a new code."});
        }
        return std::unexpected(DeviceAuthError{"network", token.error().text});
    }

    // One download at a time: a pairing that meets a running one changes
    // nothing and can be retried.
    runtime::BootstrapProgress& progress = *state.bootstrap_progress;
    if (!progress.try_claim_run()) {
        return std::unexpected(DeviceAuthError{"bootstrap_failed", "A download from the cloud is already running."});
    }
    const runtime::BootstrapRunClaim claim(progress);
    progress.write_start_stepwise();

    const Pair previous{runtime::cloud_state_get(pool, runtime::keys::kSelectedBusinessId),
                        runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId)};
    runtime::cloud_state_set(pool, runtime::keys::kSelectedBusinessId, business_id);
    runtime::cloud_state_set(pool, runtime::keys::kSelectedOutletId, outlet_id);

    auto fail_before_run = [&](std::string message) {
        progress.set_status("error");
        select_paired_outlet(pool, previous);
        return std::unexpected(DeviceAuthError{"bootstrap_failed", std::move(message)});
    };

    const std::string token = device::get_cloud_token(state).value_or("");
    std::optional<std::string> org;
    if (const auto claims = device::decode_token_claims(token); claims && claims->is_object()) {
        auto it = claims->find("organization_id");
        if (it != claims->end() && it->is_string() && !it->get<std::string>().empty()) org = it->get<std::string>();
    }
    if (!org) return fail_before_run("the device token names no organisation");
    const auto workspace = device::device_state_get(pool, runtime::keys::kWorkspaceId);
    if (auto r = write_alone(pool,
                             [&](db::Connection& conn) {
                                 return auth::insert_organization_if_absent(
                                     conn, *org, workspace.value_or("Organization"),
                                     workspace ? std::optional<std::string_view>(*workspace) : std::nullopt);
                             });
        !r) {
        return fail_before_run("seed organization: " + r.error().text());
    }
    if (auto r = write_alone(
            pool, [&](db::Connection& conn) { return outlets::insert_business_if_absent(conn, business_id, *org); });
        !r) {
        return fail_before_run("seed business: " + r.error().text());
    }

    RunOptions options;
    options.stop = stop;
    if (auto run = bootstrap_outlet_from_cloud(state, outlet_id, business_id, /*replace_stock_levels=*/true, options);
        !run) {
        const json& body = run.error().body;
        std::optional<std::string> error;
        if (body.is_object()) {
            auto it = body.find("error");
            if (it != body.end() && it->is_string()) error = it->get<std::string>();
        }
        progress.write_failure(error.value_or("Unknown error"));
        select_paired_outlet(pool, previous);
        return std::unexpected(
            DeviceAuthError{"bootstrap_failed", error.value_or("Loading the outlet's data failed.")});
    }

    if (auto pulled = services().pull_cycle(state); !pulled) {
        log::warn(kTarget, "first pull after pairing failed: {}", pulled.error());
    }
    claim_counter(pool);
    nlohmann::ordered_json reply = outlet_reply(pool, business_id, outlet_id);
    (void)device::device_state_delete(pool, kPairingApproved);
    return reply;
}

}  // namespace plivon::sync::bootstrap
