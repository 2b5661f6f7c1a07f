// The sign-in rules that go through the cloud: the cloud sign-in with its
// local mirror, change of business and outlet refresh, and the cloud
// password change. Every cloud call goes through AppState's shared client;
// no database connection or transaction is held while one is in flight.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/service.hpp"
#include "areas/auth/store.hpp"
#include "areas/common/error.hpp"
#include "areas/outlets/records.hpp"
#include "areas/outlets/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kCloudTarget = log::target::kAuth;

// A cloud body as generic JSON; discarded when the reply reader refuses it
// (no JSON, a key given twice, nested deeper than the request reader allows:
// writing such a value back out would recurse that deep).
nlohmann::json parse_cloud_json(std::string_view body, const cloud::ReplyLimits& limits = {}) {
    auto value = cloud::parse_reply(body, limits);
    if (!value) return nlohmann::json(nlohmann::json::value_t::discarded);
    return std::move(*value);
}

// The sign-in answer's reading rules: a repeat of one of the record's own
// keys fails it (the record reader sees to that); keys the record does not
// list are skipped whatever they hold. Masking a body for the log reads it
// the same way, so that a repeated key cannot keep a secret out of the mask.
cloud::ReplyLimits sign_in_limits() {
    cloud::ReplyLimits limits;
    limits.unique_keys = false;
    return limits;
}

std::string write_generic(const nlohmann::json& value) {
    std::string out;
    json::write_value(out, value);
    return out;
}

// What a request to the cloud carried that its answer must not hand back:
// the text of every member whose key names a secret (a password, a new
// password, a PIN), and the names of its fields, which a refusal's field
// errors name.
struct SentRequest {
    std::vector<std::string> secrets;
    std::set<std::string, std::less<>> fields;
};

// A field inside another as its errors name it: "outer.inner"; the key
// alone at the top.
std::string field_name(std::string_view outer, std::string_view key) {
    std::string name(outer);
    if (!name.empty()) name += '.';
    name += key;
    return name;
}

void read_sent(const nlohmann::json& value, const std::string& path, SentRequest& sent) {
    if (!value.is_object()) return;
    for (const auto& [key, member] : value.items()) {
        const std::string field = field_name(path, key);
        sent.fields.insert(field);
        if (base::is_secret_key(key) && member.is_string() && !member.get_ref<const std::string&>().empty()) {
            sent.secrets.push_back(member.get<std::string>());
        }
        read_sent(member, field, sent);
    }
}

SentRequest sent_request(const std::string& body) {
    SentRequest sent;
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_discarded()) read_sent(value, "", sent);
    return sent;
}

// A text of the cloud's handed to the till: as cloud_text makes it
// (redacted), and without the secrets the request carried.
std::string answered_text(std::string_view text, const SentRequest& sent) {
    return base::remove_values(cloud::cloud_text(text), sent.secrets);
}

// The refusal for a cloud call that got no usable answer.
common::Error cloud_transport_failure(const cloud::HttpError& error) {
    if (error.kind == cloud::HttpError::Kind::body) {
        log::error(kCloudTarget, "Failed to read cloud response body: {}", log::untrusted(error.text));
        return common::Error::internal("Failed to read cloud response");
    }
    log::error(kCloudTarget, "Failed to connect to cloud: {}", log::untrusted(error.text));
    return common::Error::internal("Cloud connection error: " + error.text);
}

// A cloud body fit for a log line: JSON written out again (so a key spelt
// with escapes reads as the key it is, and a repeated key cannot hide a
// secret), redacted, and without the secrets the request carried, which the
// cloud may quote in any words.
std::string body_for_log(std::string_view body, const SentRequest& sent) {
    auto value = parse_cloud_json(body, sign_in_limits());
    if (value.is_discarded()) return answered_text(body, sent);
    base::redact_json_secrets(value);
    return answered_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), sent);
}

void redact_field_errors(nlohmann::json& errors, const std::string& field, const SentRequest& sent);

// A map of field errors, its keys the fields below `prefix` ("" at the
// top): a field of the request keeps its messages; any other member is
// redacted as anywhere else.
void redact_field_map(nlohmann::json& map, const std::string& prefix, const SentRequest& sent) {
    for (auto& [key, member] : map.items()) {
        const std::string field = field_name(prefix, key);
        if (sent.fields.contains(field)) {
            redact_field_errors(member, field, sent);
        } else if (base::is_secret_key(key)) {
            if (!member.is_null()) member = std::string(base::kRedactedValue);
        } else {
            base::redact_json_secrets(member);
        }
    }
}

// A field's errors as the cloud wrote them: a message, a list of them, or
// the errors of the fields inside it ("device_info" then "name").
void redact_field_errors(nlohmann::json& errors, const std::string& field, const SentRequest& sent) {
    if (errors.is_string()) {
        auto& text = errors.get_ref<std::string&>();
        text = base::redact_secrets(text);
    } else if (errors.is_array()) {
        for (auto& element : errors) redact_field_errors(element, field, sent);
    } else if (errors.is_object()) {
        redact_field_map(errors, field, sent);
    }
}

// The cloud's JSON answer as the till gets it. A member whose key names a
// secret is redacted, and every text the answer holds; but the field errors
// of a refusal ("errors", keyed by the request's fields, as a 422 carries)
// keep their messages: a field's name is no secret, and the user must learn
// why the cloud said no. Then every secret the request carried is removed
// wherever the answer quotes it.
void redact_answer(nlohmann::json& value, const SentRequest& sent) {
    nlohmann::json field_errors;
    if (value.is_object()) {
        auto errors = value.find("errors");
        if (errors != value.end() && errors->is_object()) {
            field_errors = std::move(*errors);
            value.erase(errors);
        }
    }
    base::redact_json_secrets(value);
    if (field_errors.is_object()) {
        redact_field_map(field_errors, "", sent);
        value["errors"] = std::move(field_errors);
    }
    base::remove_json_values(value, sent.secrets);
}

// The cloud's answer outside 200-299 as the till gets it: its JSON body
// (redact_answer), or {"error": body text} when the body is no JSON.
CloudRefusal passed_on(unsigned status, std::string_view body, const SentRequest& sent) {
    auto value = parse_cloud_json(body);
    if (!value.is_discarded()) {
        redact_answer(value, sent);
        return CloudRefusal{status, write_generic(value)};
    }
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["error"] = answered_text(body, sent);
    return CloudRefusal{status, write_generic(wrapped)};
}

// The cloud's sign-in answer, or the reading error's text.
std::expected<AuthResponse, std::string> decode_cloud_auth_response(std::string_view body) {
    auto parsed = cloud::read_reply_record<AuthResponse>(body, sign_in_limits());
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    return std::move(*parsed);
}

// The text a refused cloud sign-in carries: its "message", else its "error",
// as the till gets it (answered_text).
std::string cloud_refusal_message(std::string_view body, const SentRequest& sent) {
    auto value = parse_cloud_json(body, sign_in_limits());
    if (value.is_object()) {
        for (const char* key : {"message", "error"}) {
            auto it = value.find(key);
            if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                return answered_text(it->get_ref<const std::string&>(), sent);
            }
        }
    }
    return "Sign-in was refused by the cloud";
}

// Whether the answer is an object whose "success" is false: a refused
// sign-in, whatever else it carries or lacks.
bool says_refused(std::string_view body) {
    auto value = parse_cloud_json(body, sign_in_limits());
    if (!value.is_object()) return false;
    auto it = value.find("success");
    return it != value.end() && it->is_boolean() && !it->get<bool>();
}

std::optional<std::string> string_member(const nlohmann::json& element, const char* key) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Mirrors the organisation, business, user and membership of a cloud
// sign-in. Returns the local user id ("" without a user).
std::expected<std::string, db::DbError> mirror_cloud_account(db::DbPool& pool, const AuthResponse& answer) {
    const Organization& org = *answer.organization;
    const Business& business = *answer.business;
    return db::run_in_transaction(pool, [&](db::Connection& conn) -> std::expected<std::string, db::DbError> {
        if (auto r = store::upsert_organization(conn, org); !r) return std::unexpected(std::move(r.error()));
        if (auto r = outlets::mirror_business(conn, business.id, org.id, business.name,
                                              business.business_type.value_or("restaurant"));
            !r)
            return std::unexpected(std::move(r.error()));
        if (!answer.user) return std::string();
        const User& user = *answer.user;
            // The e-mail address is the key: a local account keeps its own id
            // and password hash.
        if (auto r = store::upsert_user(conn, user, kCloudAccountPassword); !r)
            return std::unexpected(std::move(r.error()));
        auto id = store::user_id_by_email(conn, user.email);
        if (!id) return std::unexpected(std::move(id.error()));
        if (auto r = store::upsert_membership(conn, org.id + "_" + *id, org.id, *id, answer.role); !r)
            return std::unexpected(std::move(r.error()));
        return std::move(*id);
    });
}

// GET /api/v1/outlets of the cloud: the array, or none.
std::optional<nlohmann::json> fetch_cloud_outlets(runtime::AppState& state, const std::string& token) {
    auto answer = state.http_client->get(state.cloud_api_url + "/api/v1/outlets", {cloud::bearer_header(token)});
    if (!answer) return std::nullopt;
    auto value = cloud::read_reply(*answer);
    if (!value || !value->is_array()) return std::nullopt;
    return std::move(*value);
}

// Adds the business's outlets that the cloud lists and this server lacks.
// Never fails the caller; failures are logged.
void refresh_outlets_from_cloud(runtime::AppState& state, const std::string& token, const std::string& business_id,
                                const std::string& fallback_created_at) {
    auto listed = fetch_cloud_outlets(state, token);
    if (!listed) return;
    auto known = on_connection(*state.pool,
                               [&](db::Connection& conn) { return store::business_exists(conn, business_id); });
    if (!known || !*known) {
        log::error(kCloudTarget, "Business {} not found before outlet sync", log::untrusted(business_id));
        return;
    }
    auto tx = db::begin_immediate(*state.pool);
    if (!tx) return;
    for (const auto& element : *listed) {
        const auto name = string_member(element, "name");
        const std::string label = name.value_or("unknown");
        std::string element_business = string_member(element, "business_id").value_or("");
        if (element_business != business_id) {
            log::warn(kCloudTarget, "Skipping outlet {} - business_id {} doesn't match {}", log::untrusted(label),
                      log::untrusted(element_business), log::untrusted(business_id));
            continue;
        }
        auto layout = string_member(element, "pos_layout");
        if (!layout) layout = string_member(element, "posLayout");
        auto inserted = outlets::mirror_outlet(
            tx->conn(),
            outlets::MirroredOutlet{.id = string_member(element, "id"),
                                    .business_id = std::move(element_business),
                                    .name = name,
                                    .address = string_member(element, "address"),
                                    .phone = string_member(element, "phone"),
                                    .bill_number_prefix = string_member(element, "bill_number_prefix").value_or(""),
                                    .pos_layout = layout.value_or("touch"),
                                    .created_at = string_member(element, "created_at").value_or(fallback_created_at),
                                    .updated_at = "1970-01-01T00:00:00Z"});
        if (!inserted)
            log::error(kCloudTarget, "Failed to insert outlet {}: {}", log::untrusted(label), inserted.error().text());
    }
    if (auto committed = tx->commit(); !committed) {
        log::error(kCloudTarget, "Failed to commit outlet transactions: {}", committed.error().text());
        return;
    }
    log::info(kCloudTarget, "Saved {} outlets from cloud", listed->size());
}

}  // namespace

std::expected<AuthResponse, Failure> cloud_sign_in(runtime::AppState& state, const SignInRequest& request) {
    const std::string url = state.cloud_api_url + "/api/v1/auth/signin";
    log::info(kCloudTarget, "Proxying signin request to cloud: {}", url);
    const std::string body = json::to_json(request);
    const SentRequest sent = sent_request(body);
    auto answer = state.http_client->post_json(url, body);
    if (!answer) return std::unexpected(cloud_transport_failure(answer.error()));
    if (!answer->is_success()) {
        log::warn(kCloudTarget, "Cloud signin failed with status {}: {}", cloud::status_line_text(answer->status),
                  log::untrusted(body_for_log(answer->body, sent)));
        return std::unexpected(passed_on(answer->status, answer->body, sent));
    }
    // A refusal need not carry the fields of a granted sign-in (a role, an
    // account): it is read as a refusal before the answer is decoded whole.
    if (says_refused(answer->body)) {
        log::warn(kCloudTarget, "Cloud signin refused for user: {}", log::untrusted(request.username));
        return std::unexpected(refusal(common::Error::Kind::unauthorized, cloud_refusal_message(answer->body, sent)));
    }
    auto decoded = decode_cloud_auth_response(answer->body);
    if (!decoded) {
        log::error(kCloudTarget, "Failed to deserialize AuthResponse: {}. Body: {}", log::untrusted(decoded.error()),
                   log::untrusted(body_for_log(answer->body, sent)));
        return std::unexpected(
            common::Error::internal("Cloud response format error: " + answered_text(decoded.error(), sent)));
    }
    AuthResponse& auth = *decoded;
    // A readable answer that says the sign-in failed is a failed sign-in:
    // nothing is mirrored and no local token is issued.
    if (!auth.success) {
        log::warn(kCloudTarget, "Cloud signin refused for user: {}", log::untrusted(request.username));
        return std::unexpected(refusal(common::Error::Kind::unauthorized, cloud_refusal_message(answer->body, sent)));
    }
    log::info(kCloudTarget, "Cloud signin successful for user: {}", log::untrusted(request.username));
    if (!auth.organization || !auth.business) return std::move(auth);

    auto local_user_id = mirror_cloud_account(*state.pool, auth);
    if (!local_user_id) return std::unexpected(common::Error::database(local_user_id.error()));

    const std::string& business_id = auth.business->id;
    if (auto switched = device::prepare_business_switch(state, business_id); !switched) {
        log::error(kCloudTarget, "sign-in stopped: {}", switched.error());
        return std::unexpected(
            common::Error::internal("SWITCH_NOT_RECORDED")
                .with("message",
                      "This terminal could not keep the sign-in it needs to upload the current business's unsynced "
                      "sales, so nothing was changed: " +
                          switched.error()));
    }

    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    const std::string stored_token = auth.cloud_token.value_or(auth.token.value_or(""));
    if (auto stored = device::store_cloud_token(state, stored_token); !stored) {
        log::warn(kCloudTarget, "Could not store the cloud sign-in (kept in memory until restart): {}",
                  stored.error().text());
    }
    const std::string now_text = base::format_rfc3339_offset(state.clock.now());
    if (!stored_token.empty()) refresh_outlets_from_cloud(state, stored_token, business_id, now_text);

    std::optional<std::string> outlet_id;
    if (auth.outlet_ids && !auth.outlet_ids->empty()) outlet_id = auth.outlet_ids->front();
    std::optional<std::string> device_id;
    if (auth.device) device_id = auth.device->id;
    auto token = sign_claims(state, access::new_claims(*local_user_id, auth.organization->id, business_id, outlet_id,
                                                       auth.role, device_id, kOwnerTokenDays, state.clock.now()));
    if (!token) return std::unexpected(std::move(token.error()));
    auth.cloud_token = auth.token;
    auth.token = std::move(*token);
    return std::move(auth);
}

std::expected<PasswordChanged, Failure> cloud_change_password(runtime::AppState& state, const access::Claims& caller,
                                                              const ChangePasswordRequest& request) {
    // The terminal's cloud sign-in is the owner's: only an owner or admin at
    // this till may change that account's password.
    if (!access::is_owner_or_admin(caller.role)) return std::unexpected(common::Error::forbidden());
    const std::string url = state.cloud_api_url + "/api/v1/auth/change-password";
    const std::optional<std::string> token = state.cloud_token();
    if (!token || token->empty())
        return std::unexpected(
            refusal(common::Error::Kind::unauthorized, "Cloud session expired. Please sign in again."));
    if (device::is_device_token(*token)) {
        return std::unexpected(common::Error::conflict("Change your password in the Plivon admin app. This terminal "
                                                       "no longer holds the owner's cloud sign-in.")
                                   .with("code", "owner_sign_in_required"));
    }
    const std::string body = json::to_json(request);
    auto answer = state.http_client->post_json(url, body, {cloud::bearer_header(*token)});
    if (!answer) return std::unexpected(cloud_transport_failure(answer.error()));
    if (answer->is_success()) return PasswordChanged{};
    const SentRequest sent = sent_request(body);
    log::warn(kCloudTarget, "Cloud password change refused with status {}: {}", cloud::status_line_text(answer->status),
              log::untrusted(body_for_log(answer->body, sent)));
    return std::unexpected(passed_on(answer->status, answer->body, sent));
}

}  // namespace plivon::auth
