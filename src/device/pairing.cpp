#include "device/pairing.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/pool.hpp"
#include "device/device_state.hpp"
#include "device/device_token.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/pairing_store.hpp"

namespace plivon::device {
namespace {

constexpr std::string_view kPairingTarget = log::target::kDeviceAuth;
constexpr std::string_view kDefaultDeviceName = "Desktop POS \u00b7 Windows";

struct PairStartResponse {
    std::string device_code;
    std::string user_code;
    std::int64_t expires_in = 600;
    std::int64_t interval = 5;
    static constexpr std::array<std::string_view, 2> json_defaulted{"expires_in", "interval"};
};
BOOST_DESCRIBE_STRUCT(PairStartResponse, (), (device_code, user_code, expires_in, interval))

struct PollResponse {
    std::string status;
    std::optional<std::string> device_id;
    std::optional<std::string> business_id;
    std::optional<std::string> outlet_id;
};
BOOST_DESCRIBE_STRUCT(PollResponse, (), (status, device_id, business_id, outlet_id))

struct PendingSetupRecord {
    std::string business_id;
    std::string outlet_id;
    static constexpr std::string_view json_name = "PendingSetup";
};
BOOST_DESCRIBE_STRUCT(PendingSetupRecord, (), (business_id, outlet_id))

DeviceAuthError error(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// A whole JSON text read as T: blanks around the value are allowed, anything
// else after it is an error.
template <typename T>
std::expected<T, std::string> read_whole(std::string_view text) {
    auto parsed = json::read<T>(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    if (!nlohmann::json::accept(text)) return std::unexpected(std::string("trailing characters after the value"));
    return std::move(*parsed);
}

// A reply outside 200-299: the cloud's own code and message when it sent
// them, else ones made of the status.
DeviceAuthError pairing_cloud_error(unsigned status, std::string_view body) {
    const cloud::CloudError e = cloud::parse_cloud_error(body);
    const std::string number = std::to_string(status);
    return error(e.error.empty() ? "http_" + number : e.error,
                 e.message.empty() ? "The cloud answered " + number + "." : e.message);
}

// Neither request carries a bearer token or the sync headers: only the
// JSON content type that the body sets.
std::expected<cloud::HttpResponse, DeviceAuthError> post(runtime::AppState& state, std::string_view path,
                                                         const nlohmann::json& body) {
    const std::string url = state.cloud_api_url + std::string(path);
    std::string text;
    json::write_value(text, body);
    auto reply = state.http_client->post_json(url, text);
    if (!reply) return std::unexpected(error("network", cloud::network_error_text(url, reply.error())));
    return std::move(*reply);
}

}  // namespace

std::string DeviceAuthError::json() const {
    nlohmann::ordered_json out = {{"code", code}, {"message", message}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PairingCodeInfo::json() const {
    nlohmann::ordered_json out = {
        {"user_code", user_code}, {"expires_in", expires_in}, {"interval", interval}, {"workspace_id", workspace_id}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PairingPollStatus::json() const {
    nlohmann::ordered_json out = {{"status", status}};
    if (status == "approved") {
        out["device_id"] = device_id;
        out["business_id"] = business_id;
        out["outlet_id"] = outlet_id;
        out["token_ready"] = token_ready;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pending_setup_text(const PendingSetup& setup) {
    nlohmann::ordered_json out = {{"business_id", setup.business_id}, {"outlet_id", setup.outlet_id}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PendingSetup> read_pending_setup(std::string_view text) {
    auto parsed = read_whole<PendingSetupRecord>(text);
    if (!parsed) return std::nullopt;
    return PendingSetup{std::move(parsed->business_id), std::move(parsed->outlet_id)};
}

FirstTokenOutcome fetch_first_device_token(runtime::AppState& state) {
    auto fetched = fetch_device_token(state);
    if (fetched) return {};
    if (fetched.error().reapproval_needed()) return std::unexpected(FirstTokenRefused{fetched.error().text});
    return std::unexpected(FirstTokenFailed{fetched.error().display()});
}

std::string random_hex_secret() { return base::random_hex(32); }

std::expected<PairingCodeInfo, DeviceAuthError> start_pairing(runtime::AppState& state,
                                                              std::optional<std::string_view> workspace_id,
                                                              std::optional<std::string_view> device_name,
                                                              std::optional<std::string_view> legacy_install_id) {
    db::DbPool& pool = *state.pool;
    // Every start takes a number first, even one that fails later: it
    // supersedes every earlier start still waiting for the cloud.
    auto number = runtime::take_pairing_start_number(pool);
    if (!number) return std::unexpected(error("internal", number.error().text()));

    std::optional<std::string> typed;
    if (workspace_id) typed = base::unicode_lower(base::trim_white_space(*workspace_id));
    auto workspace = stored_workspace_id(pool, typed ? std::optional<std::string_view>(*typed) : std::nullopt);
    if (!workspace) return std::unexpected(error("workspace_required", "Enter the Workspace ID."));

    auto install_id = ensure_device_install_id(pool, legacy_install_id);
    if (!install_id) return std::unexpected(error("internal", install_id.error()));

    const std::string secret = random_hex_secret();
    std::string name = device_name ? std::string(base::trim_white_space(*device_name)) : std::string();
    if (name.empty()) name = kDefaultDeviceName;

    nlohmann::json body = {
        {"device_info", {{"identifier", *install_id}, {"name", name}, {"type", "pos"}}},
        {"secret_hash", base::sha256_hex(secret)},
        {"workspace_id", *workspace},
    };
    auto reply = post(state, "/api/v1/devices/pair/start", body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->is_success()) return std::unexpected(pairing_cloud_error(reply->status, reply->body));
    auto started = cloud::read_reply_record<PairStartResponse>(reply->body);
    if (!started) {
        return std::unexpected(error("internal", "could not read pairing response: " + started.error().text));
    }

    auto stored = runtime::store_pairing_start(pool, *number, secret, started->device_code, *workspace);
    if (!stored) return std::unexpected(error("internal", stored.error().text()));
    if (!*stored) {
        return std::unexpected(error("superseded", "A newer pairing code was asked for. Use the code on screen."));
    }
    return PairingCodeInfo{std::move(started->user_code), started->expires_in, started->interval,
                           std::move(*workspace)};
}

std::expected<PairingPollStatus, DeviceAuthError> poll_pairing(runtime::AppState& state,
                                                               const FirstTokenFetch& fetch_first_token) {
    db::DbPool& pool = *state.pool;
    auto pairing = runtime::read_pairing_in_progress(pool);
    if (!pairing) return std::unexpected(error("no_pairing", "No pairing is in progress. Get a new code."));

    auto reply = post(state, "/api/v1/devices/pair/poll", nlohmann::json{{"device_code", pairing->device_code}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == 404) return PairingPollStatus{.status = "expired"};
    if (!reply->is_success()) return std::unexpected(pairing_cloud_error(reply->status, reply->body));
    auto polled = cloud::read_reply_record<PollResponse>(reply->body);
    if (!polled) return std::unexpected(error("internal", "could not read poll response: " + polled.error().text));

    const std::string& status = polled->status;
    if (status == "pending" || status == "expired" || status == "cancelled") return PairingPollStatus{.status = status};
    if (status != "approved") return std::unexpected(error("internal", "unknown pairing status " + status));

    const std::string device_id = polled->device_id.value_or("");
    if (device_id.empty()) return std::unexpected(error("internal", "approved pairing carried no device id"));
    const std::string business = polled->business_id.value_or("");
    const std::string outlet = polled->outlet_id.value_or("");
    if (business.empty() || outlet.empty()) {
        return std::unexpected(error("approval_incomplete",
                                     "The approval did not say which business and outlet this terminal is for. Get a "
                                     "new code."));
    }

    const bool fresh = !runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId).has_value();
    if (auto selected = runtime::cloud_state_get(pool, runtime::keys::kSelectedBusinessId);
        selected && *selected != business) {
        return std::unexpected(
            error("business_mismatch",
                  "This terminal was approved for a different business than the one whose data it holds."));
    }
    if (auto selected = runtime::cloud_state_get(pool, runtime::keys::kSelectedOutletId);
        selected && *selected != outlet) {
        return std::unexpected(error("outlet_mismatch",
                                     "This terminal was approved for a different outlet. Ask the approver to choose "
                                     "this terminal's own outlet."));
    }

    std::vector<std::pair<std::string, std::string>> writes;
    writes.emplace_back(runtime::keys::kDeviceId, device_id);
    writes.emplace_back(runtime::keys::kDeviceSecret, pairing->secret);
    writes.emplace_back(runtime::keys::kDevicePairedCloudApiUrl, state.cloud_api_url);
    if (fresh) writes.emplace_back(runtime::keys::kPairingApproved, pending_setup_text({business, outlet}));
    writes.emplace_back(runtime::keys::kDeviceBusinessId, business);
    if (auto stored = runtime::store_pairing_approval(pool, writes, pairing->device_code); !stored) {
        return std::unexpected(error("internal", stored.error().text()));
    }
    log::info(kPairingTarget, "This terminal was approved as device {} for outlet {}", device_id, outlet);

    PairingPollStatus approved{
        .status = "approved", .device_id = device_id, .business_id = business, .outlet_id = outlet};
    auto token = fetch_first_token(state);
    if (token) {
        approved.token_ready = true;
    } else if (const auto* refused = std::get_if<FirstTokenRefused>(&token.error())) {
        return std::unexpected(
            error(refused->code, "The cloud refused this terminal's new credential. Get a new code."));
    } else {
        log::warn(kPairingTarget, "paired, but the first device token failed: {}",
                  std::get<FirstTokenFailed>(token.error()).message);
    }
    return approved;
}

std::expected<PairingPollStatus, DeviceAuthError> poll_pairing(runtime::AppState& state) {
    return poll_pairing(state, fetch_first_device_token);
}

void select_paired_outlet(runtime::AppState& state, std::optional<std::string_view> business_id,
                          std::optional<std::string_view> outlet_id) {
    db::DbPool& pool = *state.pool;
    const std::pair<std::string_view, std::optional<std::string_view>> pairs[] = {
        {runtime::keys::kSelectedBusinessId, business_id}, {runtime::keys::kSelectedOutletId, outlet_id}};
    for (const auto& [key, value] : pairs) {
        if (value) {
            (void)device_state_set(pool, key, *value);
        } else {
            (void)device_state_delete(pool, key);
        }
    }
}

}  // namespace plivon::device
