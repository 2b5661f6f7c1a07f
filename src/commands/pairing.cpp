// The pairing commands: the terminal's credential state as the window shows
// it, the start and poll of a pairing, and the installation's id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "db/pool.hpp"
#include "device/cloud_token.hpp"
#include "device/device_state.hpp"
#include "device/pairing.hpp"
#include "platform/app_env.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"

namespace plivon::commands {
namespace {

// The result borrows the string inside the argument, so that optional must outlive every use of
// the view. The callers here keep theirs in named locals until the device call returns; a
// temporary would leave the view dangling.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Trimmed of white space, without trailing '/'.
std::string comparable_url(std::string_view url) {
    // White space goes first, since a trailing blank would otherwise hide the slashes from the
    // loop: "host/api// " becomes "host/api".
    std::string_view out = base::trim_white_space(url);
    while (!out.empty() && out.back() == '/') out.remove_suffix(1);
    return std::string(out);
}

// A URL that matches no known environment is its own label, so the window still has something to
// show.
std::string env_label_of_cloud_url(std::string_view url) {
    if (auto env = platform::app_env_from_cloud_url(url)) return std::string(platform::env_name(*env));
    return std::string(url);
}

// The cloud the credential came from, when it is not the one in use now.
nlohmann::json detect_cloud_mismatch(const std::optional<std::string>& paired, std::string_view running) {
    // Null means that there is nothing to report: no URL was stored, the stored one is blank, or
    // both are equal once trimmed. Thus "host/" against "host" is no mismatch.
    if (!paired) return nullptr;
    const std::string p = comparable_url(*paired);
    const std::string r = comparable_url(running);
    if (p.empty() || p == r) return nullptr;
    nlohmann::ordered_json out = {{"paired", env_label_of_cloud_url(p)}, {"running", env_label_of_cloud_url(r)}};
    // The plain json type sorts its keys, unlike ordered_json. Here "paired" sorts before
    // "running", so the order survives the conversion.
    return nlohmann::json::parse(out.dump());
}

// Gathers the answer from separate reads of the device state, not from one snapshot, and changes
// nothing itself. Values that are not stored appear as null, so the set of keys stays the same.
BodyResult get_device_auth_status(Context& c) {
    runtime::AppState& state = *c.state;
    db::DbPool& pool = *state.pool;
    // A device credential wins: the cloud token is looked at only without one, and "none" is left
    // when both are missing.
    const bool has_credential = device::load_device_credential(pool).has_value();
    std::string credential = "none";
    if (has_credential) {
        credential = "device";
    } else if (device::get_cloud_token(state)) {
        credential = "owner";
    }
    nlohmann::json pending = nullptr;
    if (auto text = device::device_state_get(pool, runtime::keys::kPairingApproved)) {
        // Pending stays null both when no approval is stored and when the stored text yields no
        // setup.
        if (auto setup = device::read_pending_setup(*text)) {
            nlohmann::ordered_json p = {{"business_id", setup->business_id}, {"outlet_id", setup->outlet_id}};
            pending = nlohmann::json::parse(p.dump());
        }
    }
    nlohmann::ordered_json out;
    out["credential"] = credential;
    out["device_id"] = text_or_null(device::device_state_get(pool, runtime::keys::kDeviceId));
    out["reapproval_needed"] = text_or_null(device::device_state_get(pool, runtime::keys::kDeviceReapprovalNeeded));
    // Only the presence of the key counts; whatever value it holds, the answer is true.
    out["retiring"] = device::device_state_get(pool, runtime::keys::kDeviceRetiring).has_value();
    out["workspace_id"] = text_or_null(device::stored_workspace_id(pool, std::nullopt));
    out["install_id"] = text_or_null(device::device_state_get(pool, runtime::keys::kDeviceInstallId));
    out["pending_setup"] = pending;
    // The comparison is made only while a device credential exists, so a paired URL left in the
    // state without one is not reported.
    out["cloud_mismatch"] = has_credential ? detect_cloud_mismatch(device::device_state_get(
                                                                       pool, runtime::keys::kDevicePairedCloudApiUrl),
                                                                   state.cloud_api_url)
                                           : nlohmann::json(nullptr);
    // With the replace handler, invalid UTF-8 in a stored value becomes the replacement character;
    // the default handler would throw and lose the whole reply.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three arguments are optional and reach start_pairing as empty optionals when absent. Its
// errors already have a JSON form, so they go into Failure directly and not through Failure::text.
BodyResult device_pair_start(Context& c) {
    const auto workspace = c.args.optional_text("workspaceId");
    const auto name = c.args.optional_text("deviceName");
    const auto legacy = c.args.optional_text("legacyInstallId");
    auto started = device::start_pairing(*c.state, view(workspace), view(name), view(legacy));
    if (!started) return std::unexpected(Failure{started.error().json()});
    return started->json();
}

BodyResult device_pair_poll(Context& c) {
    auto polled = device::poll_pairing(*c.state);
    if (!polled) return std::unexpected(Failure{polled.error().json()});
    return polled->json();
}

// Unlike the two pairing commands, the error here is plain text and the id a bare string, so both
// are wrapped: Failure::text for one, json_text for the other.
BodyResult get_device_install_id(Context& c) {
    const auto legacy = c.args.optional_text("legacyId");
    auto id = device::ensure_device_install_id(*c.state->pool, view(legacy));
    if (!id) return std::unexpected(Failure::text(id.error()));
    return json_text(*id);
}

}  // namespace

void register_pairing_bodies(BodyMap& bodies) {
    bodies.emplace("get_device_auth_status", get_device_auth_status);
    bodies.emplace("device_pair_start", device_pair_start);
    bodies.emplace("device_pair_poll", device_pair_poll);
    bodies.emplace("get_device_install_id", get_device_install_id);
}

}  // namespace plivon::commands
