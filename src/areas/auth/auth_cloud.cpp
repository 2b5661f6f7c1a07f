// The sign-in routes that go through the cloud: the cloud sign-in with its
// local mirror, change of business and outlet refresh, and the cloud
// password change. Every cloud call goes through AppState's shared client;
// no database connection or transaction is held while one is in flight.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "access/claims.hpp"
#include "access/layers.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "http/message.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kTarget = log::target::kAuth;

// A cloud body as generic JSON; discarded when it is no JSON or nests deeper
// than the request reader allows (writing such a value back out would
// recurse that deep).
nlohmann::json parse_cloud_json(std::string_view body) {
    // When the callback returns false, the parser merely leaves that value out, and the rest could
    // pass for a whole document; the flag records that this happened so that the entire body is
    // discarded. A value inside 128 nested arrays is reported at depth 128 and passes, one inside
    // 129 does not.
    bool too_deep = false;
    auto value = nlohmann::json::parse(
        body,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > 128) too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return value;
}

// The members whose values never reach a log line.
bool is_secret_key(std::string_view key) {
    // Keys are compared exactly, including case, so a new secret member needs its own entry here
    // before it is masked.
    return key == "token" || key == "cloud_token" || key == "password" || key == "current_password" ||
           key == "new_password" || key == "secret" || key == "device_secret" || key == "pin" || key == "pin_hash" ||
           key == "access_token" || key == "refresh_token";
}

// Walks objects and arrays at every level; the depth limit of parse_cloud_json bounds the
// recursion. A secret member is replaced whole, whatever its type, but a null stays so that the
// log still shows that no value was sent: {"token":"abc","user":{"pin":null}} becomes
// {"token":"[redacted]","user":{"pin":null}}.
void mask_in_place(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (is_secret_key(key) && !member.is_null()) {
                member = "[redacted]";
            } else {
                mask_in_place(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_in_place(element);
    }
}

std::string write_generic(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

// The reply for a cloud call that got no usable answer.
http::Response cloud_transport_failure(const cloud::HttpError& error) {
    // A body that broke off while being read gets a fixed reply; for the other kinds the client's
    // error text goes into the reply as well as the log.
    if (error.kind == cloud::HttpError::Kind::body) {
        log::error(kTarget, "Failed to read cloud response body: {}", log::untrusted(error.text));
        return http::ApiErrorReply(500, "Failed to read cloud response");
    }
    log::error(kTarget, "Failed to connect to cloud: {}", log::untrusted(error.text));
    return http::ApiErrorReply(500, "Cloud connection error: " + error.text);
}

// The text a refused cloud sign-in carries: its "message", else its "error".
std::string cloud_refusal_message(std::string_view body) {
    // A member that is missing, empty or not a string is passed over, so
    // {"message":"","error":"Wrong password"} gives "Wrong password". A body that is no JSON
    // object ends at the fixed sentence.
    auto value = parse_cloud_json(body);
    if (value.is_object()) {
        for (const char* key : {"message", "error"}) {
            auto it = value.find(key);
            if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                return it->get<std::string>();
            }
        }
    }
    return "Sign-in was refused by the cloud";
}

// A missing key, a null and a value of another type all give nullopt, so a caller's value_or
// covers the three alike. An empty string counts as present and is returned.
std::optional<std::string> string_member(const nlohmann::json& element, const char* key) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Mirrors the organisation, business, user and membership of a cloud
// sign-in. Returns the local user id ("" without a user).
std::expected<std::string, db::DbError> mirror_cloud_account(runtime::AppState& state, const AuthResponse& answer) {
    // The caller must have checked that organization and business are set, as both are
    // dereferenced here. All rows are written in one transaction, and each failing step returns
    // before the commit, so a partly written account is not committed.
    const Organization& org = *answer.organization;
    const Business& business = *answer.business;
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto& conn = tx->conn();
    if (auto r = conn.execute("INSERT INTO organizations (id, name, slug) VALUES (?, ?, ?)\n"
                              "ON CONFLICT(id) DO UPDATE SET name = excluded.name, slug = excluded.slug",
                              org.id, org.name, org.tenant_id);
        !r)
        return std::unexpected(std::move(r.error()));
    // The default goes into the bound value and therefore reaches the update too: without a type
    // in the answer, a known business is set to "restaurant". Its organization_id is not part of
    // the update and stays as first stored.
    if (auto r = conn.execute(
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, ?, ?, ?)\n"
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, business_type = excluded.business_type, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
            business.id, org.id, business.name, business.business_type.value_or("restaurant"));
        !r)
        return std::unexpected(std::move(r.error()));

    std::string local_user_id;
    if (answer.user) {
        const User& user = *answer.user;
        // The e-mail address is the key: a local account keeps its own id and
        // password hash.
        if (auto r = conn.execute("INSERT INTO users (id, email, password, name) VALUES (?, ?, ?, ?)\n"
                                  "ON CONFLICT(email) DO UPDATE SET\n"
                                  "name = excluded.name,\n"
                                  "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                                  user.id, user.email, kCloudAccountPassword, user.name);
            !r)
            return std::unexpected(std::move(r.error()));
        // The id has to be read back, because on a conflict the row keeps the one it had. If the
        // e-mail address is stored under "u1" and the cloud sends "c9", this yields "u1", and the
        // membership and the local token are then made for "u1".
        auto id = conn.query_scalar<std::string>("SELECT id FROM users WHERE email = ?", user.email);
        if (!id) return std::unexpected(std::move(id.error()));
        local_user_id = std::move(*id);
        // The membership id is built from its two parts, such as "o1_u1", so signing in again
        // meets the conflict and updates the role where a random id would add a second row.
        if (auto r = conn.execute(
                "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES (?, ?, ?, ?)\n"
                "ON CONFLICT(id) DO UPDATE SET role = excluded.role, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                "'now')",
                org.id + "_" + local_user_id, org.id, local_user_id, answer.role);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return local_user_id;
}

}  // namespace

std::string mask_secrets_for_log(std::string_view body) {
    auto value = parse_cloud_json(body);
    if (value.is_discarded()) return base::utf8_lossy(body);
    mask_in_place(value);
    // The replace handler keeps dump from throwing on malformed UTF-8, so writing a log line
    // cannot end the request with an exception.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps the cloud's status and makes sure the client gets JSON. A JSON body is parsed and written
// out again; other text is wrapped, so a 502 with the body Bad gateway is sent as a 502 with
// {"error":"Bad gateway"}.
http::Response cloud_error_passthrough(unsigned status, std::string_view body) {
    auto value = parse_cloud_json(body);
    if (!value.is_discarded()) return http::Response::json(status, write_generic(value));
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["error"] = base::utf8_lossy(body);
    return http::Response::json(status, write_generic(wrapped));
}

std::expected<AuthResponse, std::string> decode_cloud_auth_response(std::string_view body) {
    auto parsed = json::read<AuthResponse>(body);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    return std::move(*parsed);
}

std::string auth_response_json(const AuthResponse& response) {
    // Written through a generic value: keys come out sorted at every level.
    return write_generic(nlohmann::json::parse(json::to_json(response)));
}

// The order of steps matters: the cloud's answer, the local mirror, the business switch, then the
// selected business and the cloud token, the outlets, and last the local token. Until the switch
// is accepted, this function has not written the selected business or the cloud token. After it,
// only a failure to sign the local token still turns the sign-in into an error.
http::Response cloud_sign_in(runtime::AppState& state, const auth::SignInRequest& body) {
    const std::string url = state.cloud_api_url + "/api/v1/auth/signin";
    log::info(kTarget, "Proxying signin request to cloud: {}", url);
    auto answer = state.http_client->post_json(url, json::to_json(body));
    if (!answer) return cloud_transport_failure(answer.error());
    if (!answer->is_success()) {
        log::warn(kTarget, "Cloud signin failed with status {}: {}", cloud::status_line_text(answer->status),
                  log::untrusted(mask_secrets_for_log(answer->body)));
        return cloud_error_passthrough(answer->status, answer->body);
    }
    auto decoded = decode_cloud_auth_response(answer->body);
    if (!decoded) {
        log::error(kTarget, "Failed to deserialize AuthResponse: {}. Body: {}", log::untrusted(decoded.error()),
                   log::untrusted(mask_secrets_for_log(answer->body)));
        return http::ApiErrorReply(500, "Cloud response format error: " + decoded.error());
    }
    AuthResponse& auth = *decoded;
    // A readable answer that says the sign-in failed is a failed sign-in:
    // nothing is mirrored and no local token is issued.
    if (!auth.success) {
        log::warn(kTarget, "Cloud signin refused for user: {}", log::untrusted(body.username));
        return http::ApiErrorReply(401, cloud_refusal_message(answer->body));
    }
    log::info(kTarget, "Cloud signin successful for user: {}", log::untrusted(body.username));
    // A success that names no organisation or no business is sent back with the cloud's own
    // tokens; nothing is mirrored and no local token is signed.
    if (!auth.organization || !auth.business) return http::Response::json(200, auth_response_json(auth));

    auto local_user_id = mirror_cloud_account(state, auth);
    if (!local_user_id) return db_error_reply(local_user_id.error());

    const std::string& business_id = auth.business->id;
    // Has to come before the writes below, which replace the selected business and the cloud
    // token: the current sign-in is still needed to upload that business's unsynced sales. A
    // refusal ends the sign-in, though the mirrored rows are already committed.
    if (auto switched = device::prepare_business_switch(state, business_id); !switched) {
        log::error(kTarget, "sign-in stopped: {}", switched.error());
        return http::ApiErrorReply(500, "SWITCH_NOT_RECORDED")
            .message(
                "This terminal could not keep the sign-in it needs to upload the current business's unsynced sales, "
                "so nothing was changed: " +
                switched.error());
    }

    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    // The cloud_token member wins over token. With neither, the text is empty, and the outlet
    // refresh below is skipped because it would have nothing to authenticate with.
    const std::string stored_token = auth.cloud_token.value_or(auth.token.value_or(""));
    // A failed store is only logged, since the sign-in can go on with the copy in memory.
    if (auto stored = device::store_cloud_token(state, stored_token); !stored) {
        log::warn(kTarget, "Could not store the cloud sign-in (kept in memory until restart): {}",
                  stored.error().text());
    }
    const std::string now_text = base::format_rfc3339_offset(state.clock.now());
    // The refresh returns nothing and handles its own failures, so a sign-in succeeds even when
    // the outlets could not be fetched or saved.
    if (!stored_token.empty()) refresh_outlets_from_cloud(state, stored_token, business_id, now_text);

    std::optional<std::string> outlet_id;
    // The local token names one outlet at most, the first in the cloud's list; a missing or empty
    // list leaves it without one.
    if (auth.outlet_ids && !auth.outlet_ids->empty()) outlet_id = auth.outlet_ids->front();
    std::optional<std::string> device_id;
    if (auth.device) device_id = auth.device->id;
    // The user id comes from the mirror and not from auth.user, because an account matched by
    // e-mail may have a different id in this database.
    const access::Claims claims = access::new_claims(*local_user_id, auth.organization->id, business_id, outlet_id,
                                                     auth.role, device_id, kOwnerTokenDays, state.clock.now());
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return http::ApiErrorReply(500, "Token error: " + token.error());
    // The cloud's token must be moved aside before token is overwritten. If the cloud sent "c1"
    // and the local token is "L1", the client receives cloud_token "c1" and token "L1".
    auth.cloud_token = auth.token;
    auth.token = std::move(*token);
    return http::Response::json(200, auth_response_json(auth));
}

// Gives nullopt for a transport error, a refusal and a body that is not an array, without logging
// which it was. An empty array is a valid answer and is returned.
std::optional<nlohmann::json> fetch_cloud_outlets(runtime::AppState& state, const std::string& token) {
    auto answer = state.http_client->get(state.cloud_api_url + "/api/v1/outlets", {cloud::bearer_header(token)});
    if (!answer || !answer->is_success()) return std::nullopt;
    auto value = parse_cloud_json(answer->body);
    if (!value.is_array()) return std::nullopt;
    return value;
}

void refresh_outlets_from_cloud(runtime::AppState& state, const std::string& token, const std::string& business_id,
                                const std::string& fallback_created_at) {
    auto outlets = fetch_cloud_outlets(state, token);
    if (!outlets) return;
    auto exists = state.pool->query_scalar<std::int64_t>("SELECT EXISTS(SELECT 1 FROM businesses WHERE id = ?)",
                                                         business_id);
    // A failed query is treated like a missing business, and either one ends the refresh before a
    // transaction is opened. The sign-in passes this check because it mirrors the business first.
    if (!exists || *exists == 0) {
        log::error(kTarget, "Business {} not found before outlet sync", log::untrusted(business_id));
        return;
    }
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return;
    for (const auto& element : *outlets) {
        const auto name = string_member(element, "name");
        const std::string label = name.value_or("unknown");
        const std::string element_business = string_member(element, "business_id").value_or("");
        // An element whose business_id is missing or not a string compares as an empty text, so it
        // is skipped like an outlet of another business.
        if (element_business != business_id) {
            log::warn(kTarget, "Skipping outlet {} - business_id {} doesn't match {}", log::untrusted(label),
                      log::untrusted(element_business), log::untrusted(business_id));
            continue;
        }
        // Both spellings of the key are accepted, pos_layout first; when neither holds a string,
        // the insert falls back to "touch".
        auto layout = string_member(element, "pos_layout");
        if (!layout) layout = string_member(element, "posLayout");
        // Only outlets not yet known are added: on a conflict the stored row stays as it is,
        // including edits made locally. The 1970 value for updated_at makes a new row look older
        // than any real change.
        auto inserted = tx->conn().execute(
            "INSERT INTO outlets (\n"
            "id,\nbusiness_id,\nname,\naddress,\nphone,\nbill_number_prefix,\npos_layout,\ncreated_at,\nupdated_at\n)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
            "ON CONFLICT(id) DO NOTHING",
            string_member(element, "id"), element_business, name, string_member(element, "address"),
            string_member(element, "phone"), string_member(element, "bill_number_prefix").value_or(""),
            layout.value_or("touch"), string_member(element, "created_at").value_or(fallback_created_at),
            "1970-01-01T00:00:00Z");
        // One failing insert is logged and the loop goes on, so the other outlets are still
        // committed.
        if (!inserted)
            log::error(kTarget, "Failed to insert outlet {}: {}", log::untrusted(label), inserted.error().text());
    }
    if (auto committed = tx->commit(); !committed) {
        log::error(kTarget, "Failed to commit outlet transactions: {}", committed.error().text());
        return;
    }
    log::info(kTarget, "Saved {} outlets from cloud", outlets->size());
}

http::Response cloud_change_password(runtime::AppState& state, const access::Claims& caller,
                                     const ChangePasswordRequest& body) {
    // The terminal's cloud sign-in is the owner's: only an owner or admin at
    // this till may change that account's password.
    if (!access::is_owner_or_admin(caller.role)) return access::insufficient_permissions_reply();
    const std::string url = state.cloud_api_url + "/api/v1/auth/change-password";
    std::optional<std::string> token;
    {
        token = state.cloud_token();
    }
    // An empty token counts as none, as a sign-in whose answer carried no token passes an empty
    // text to the token store.
    if (!token || token->empty()) return http::ApiErrorReply(401, "Cloud session expired. Please sign in again.");
    // A device token stands for the terminal and not for the owner, so the cloud is not called
    // with it. The 409 and its code let the client tell this case from the expired session above.
    if (device::is_device_token(*token)) {
        return http::ApiErrorReply(
                   409,
                   "Change your password in the Plivon admin app. This terminal no longer holds the owner's "
                   "cloud sign-in.")
            .with("code", "owner_sign_in_required");
    }
    auto answer = state.http_client->post_json(url, json::to_json(body), {cloud::bearer_header(*token)});
    if (!answer) return cloud_transport_failure(answer.error());
    // On success the cloud's body is replaced by a fixed reply, and nothing is written to the
    // local users table here. A refusal goes back with the cloud's status and text.
    if (answer->is_success())
        return http::Response::json(200, R"({"message":"Password changed successfully","success":true})");
    return cloud_error_passthrough(answer->status, answer->body);
}

}  // namespace plivon::auth
