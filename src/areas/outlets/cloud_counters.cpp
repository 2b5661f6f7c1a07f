/*
 * Relays two requests to the cloud over HTTP with the terminal's token and turns failures into
 * errors the local API can answer with. ask_cloud makes the call for both, after each entry point
 * has compared the caller's business with the terminal's. The shape of the reply is checked before
 * it is used. Listing hands the JSON on, while activation also writes the counter to the local
 * settings. That write comes only after the cloud has agreed, so a refused or unreadable reply
 * leaves the local binding as it was.
 */
#include "areas/outlets/cloud_counters.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/outlets/records.hpp"
#include "areas/outlets/service.hpp"
#include "base/text.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/transaction.hpp"
#include "device/cloud_token.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::outlets {
namespace {

common::Error cloud_refusal(std::string_view code, std::string message, common::Error::Kind kind) {
    common::Error e{kind, std::string(code)};
    e.with("message", std::move(message));
    return e;
}

// The terminal's cloud sign-in belongs to its own business: a caller of
// another business on a shared server does not use it.
std::optional<common::Error> caller_problem(runtime::AppState& state, const access::Claims& caller) {
    // The selected business wins; the device's stored one is read only when none is selected. With
    // B1 selected and B2 stored for the device, a caller of B1 passes and a caller of B2 is
    // refused.
    auto business = runtime::cloud_state_get(state, runtime::keys::kSelectedBusinessId);
    if (!business) business = device::device_state_get(*state.pool, runtime::keys::kDeviceBusinessId);
    if (business && *business != caller.business_id) return common::Error::forbidden();
    return std::nullopt;
}

// One cloud call with the terminal's token; the reply's JSON, or the refusal.
Result<nlohmann::json> ask_cloud(runtime::AppState& state, std::string_view method, const std::string& path,
                                 std::optional<std::string> body) {
    // Read before anything is sent, so a terminal without a token is refused without a network
    // call.
    const auto token = device::get_cloud_token(state);
    if (!token) {
        return std::unexpected(cloud_refusal("CLOUD_NOT_CONNECTED", "This terminal is not signed in to the cloud.",
                                             common::Error::Kind::conflict));
    }
    std::vector<cloud::Header> headers{cloud::bearer_header(*token)};
    if (body) headers.emplace_back("Content-Type", "application/json");
    const std::string url = state.cloud_api_url + path;
    // The request gets a view of the body, not a copy of its own, so `body` has to stay alive and
    // unchanged until the call returns.
    auto reply = state.http_client->request(method, url, headers,
                                            body ? std::optional<std::string_view>(*body) : std::nullopt);
    // No HTTP reply at all ends here; a reply with an error status is handled below and keeps the
    // cloud's own code and text where it has them.
    if (!reply) {
        return std::unexpected(cloud_refusal("CLOUD_UNREACHABLE", cloud::network_error_text(url, reply.error()),
                                             common::Error::Kind::bad_gateway));
    }
    if (!reply->is_success()) {
        // Code and message fall back separately. A 503 whose body yields neither becomes
        // CLOUD_ERROR with "The cloud answered 503.".
        const auto error = cloud::parse_cloud_error(reply->body);
        const std::string code = error.error.empty() ? "CLOUD_ERROR" : error.error;
        const std::string message = error.message.empty() ? "The cloud answered " + std::to_string(reply->status) + "."
                                                          : error.message;
        // The cloud's refusals of the request pass on as they are; a fault of
        // the cloud (or a refusal of the terminal's own sign-in) is the
        // gateway's.
        const bool passes = reply->status >= 400 && reply->status <= 499 && reply->status != 401;
        // The cast relies on the values of Kind being HTTP status numbers: a 404 stays a 404,
        // while a 401 or a 503 becomes bad_gateway.
        return std::unexpected(
            cloud_refusal(code, message,
                          passes ? static_cast<common::Error::Kind>(reply->status) : common::Error::Kind::bad_gateway));
    }
    auto value = cloud::parse_reply(reply->body);
    if (!value) {
        return std::unexpected(
            cloud_refusal("CLOUD_BAD_REPLY", "The cloud's reply could not be read.", common::Error::Kind::bad_gateway));
    }
    return std::move(*value);
}

// A missing key and a value that is not a string both give nothing; an id sent as the number 7 is
// not converted to text.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<nlohmann::json> list_cloud_counters(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view outlet_id) {
    // The outlet is looked up locally first, within the caller's business, so an unknown id ends
    // here before the cloud is asked.
    if (auto outlet = get_outlet(state, caller, outlet_id); !outlet) return std::unexpected(outlet.error());
    if (auto problem = caller_problem(state, caller)) return std::unexpected(*problem);
    auto listed = ask_cloud(state, "GET", "/api/v1/outlets/" + cloud::path_segment(outlet_id) + "/counters",
                            std::nullopt);
    if (!listed) return listed;
    // The order of the tests matters: operator[] on a JSON value that may be changed would add a
    // missing "counters" as null, and would throw on a text or a number.
    const bool list = listed->is_array() ||
                      (listed->is_object() && listed->contains("counters") && (*listed)["counters"].is_array());
    if (!list) {
        return std::unexpected(
            cloud_refusal("CLOUD_BAD_REPLY", "The cloud's reply could not be read.", common::Error::Kind::bad_gateway));
    }
    return listed;
}

Result<LocalCounter> activate_cloud_counter(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view counter_id) {
    // The trimmed id is the one used from here on: in the path, in the comparison with the reply
    // and in the stored setting.
    const std::string id(base::trim_white_space(counter_id));
    if (id.empty()) return std::unexpected(common::Error::invalid("counter id is required"));
    if (auto problem = caller_problem(state, caller)) return std::unexpected(*problem);

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    auto install = device::ensure_device_install_id(*state.pool, std::nullopt);
    if (!install) return std::unexpected(common::Error::internal(install.error()));
    body["install_id"] = *install;
    // A terminal without a stored device id leaves the field out instead of sending it empty.
    if (auto device_id = device::device_state_get(*state.pool, runtime::keys::kDeviceId))
        body["device_id"] = *device_id;
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw from dump.
    auto activated = ask_cloud(state, "POST", "/api/v1/counters/" + cloud::path_segment(id) + "/activate",
                               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!activated) return std::unexpected(activated.error());
    // The counter as the cloud activated it: its id must be the one asked for.
    const nlohmann::json& counter = activated->is_object() && activated->contains("counter") ? (*activated)["counter"]
                                                                                             : *activated;
    // Both sides are compared as optionals, so a missing or non-text id never equals the one asked
    // for and is refused like a wrong one.
    if (!counter.is_object() || text_member(counter, "id") != std::optional<std::string>(id)) {
        return std::unexpected(
            cloud_refusal("CLOUD_BAD_REPLY", "The cloud's reply could not be read.", common::Error::Kind::bad_gateway));
    }
    // A counter without a prefix is stored with an empty one, so the prefix of an earlier binding
    // does not stay beside the new id.
    const std::string prefix = text_member(counter, "prefix").value_or("");

    // Opened only now that the reply is checked. The id, the prefix and the removal of the
    // de-authorised mark take effect together at the commit.
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(common::Error::database(tx.error()));
    if (auto r = runtime::app_setting_set(tx->conn(), runtime::keys::kLocalCounterId, id); !r) {
        return std::unexpected(common::Error::database(r.error()));
    }
    if (auto r = runtime::app_setting_set(tx->conn(), runtime::keys::kLocalCounterPrefix, prefix); !r) {
        return std::unexpected(common::Error::database(r.error()));
    }
    if (auto r = runtime::app_setting_delete(tx->conn(), runtime::keys::kIsDeauthorized); !r) {
        return std::unexpected(common::Error::database(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(common::Error::database(r.error()));
    return get_local_counter(state);
}

}  // namespace plivon::outlets
