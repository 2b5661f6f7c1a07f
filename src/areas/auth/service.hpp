#pragma once
// Sign-in: owner password sign-in (local accounts, or through the cloud with
// a local mirror), staff PIN login with lockout, first-time local set-up,
// token refresh, session and business list, outlet selection, password
// change, sign-out and the PIN profile.
//
// Tokens are stateless: nothing is stored per session. The terminal's chosen
// business and outlet live in `cloud_sync_state` (selected_business_id,
// selected_outlet_id). Passwords and PINs are kept only as bcrypt hashes and
// never logged; the routes that hash or verify run on the blocking pool.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/auth/records.hpp"
#include "db/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {
class RouteBinder;
}
namespace plivon::auth {

// --- reply records -------------------------------------------------------

struct StaffMemberSummary {
    std::string id;
    std::string name;
    std::optional<std::string> display_name;
    std::string role_slug;
    std::vector<std::string> permissions;
    std::vector<std::string> outlet_ids;
    std::optional<std::string> default_landing_page;

    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"default_landing_page"};
};
BOOST_DESCRIBE_STRUCT(StaffMemberSummary, (),
                      (id, name, display_name, role_slug, permissions, outlet_ids, default_landing_page))

struct PinLoginResponse {
    std::string token;
    StaffMemberSummary staff_member;
};
BOOST_DESCRIBE_STRUCT(PinLoginResponse, (), (token, staff_member))

struct TokenResponse {
    std::string token;
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (token))

struct LocalSetupStatus {
    bool needs_setup = false;
};
BOOST_DESCRIBE_STRUCT(LocalSetupStatus, (), (needs_setup))

// A staff member as read for a PIN login.
struct StaffLoginRow {
    std::string id;
    std::string name;
    std::optional<std::string> pin_hash;
    std::optional<std::string> outlet_id;
    std::string role_slug;  // "staff" when no role matched
    std::optional<std::string> permissions;
    std::string organization_id;  // empty when the business row is missing
    std::int32_t pin_failed_attempts = 0;
    std::optional<std::string> pin_locked_until;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(StaffLoginRow, (),
                      (id, name, pin_hash, outlet_id, role_slug, permissions, organization_id, pin_failed_attempts,
                       pin_locked_until, default_landing_page))

// --- constants -----------------------------------------------------------

inline constexpr std::int64_t kOwnerTokenDays = 30;
inline constexpr std::int64_t kStaffTokenDays = 1;
inline constexpr std::int32_t kPinLockThreshold = 5;  // the fifth wrong PIN in a row locks
inline constexpr std::int64_t kPinLockSeconds = 900;
inline constexpr std::int64_t kLoginEventRetentionSeconds = 7'776'000;  // 90 days
// The password of a users row that mirrors a cloud account: no bcrypt hash,
// so it never passes the local password check.
inline constexpr std::string_view kCloudAccountPassword = "lcfvz_yftpnhr";

// --- shared helpers ------------------------------------------------------

// 500 {"error": the database error's text}.
http::ApiErrorReply db_error_reply(const db::DbError& error);
// 500 for a failed bcrypt hash: "encountered unexpected or invalid data:
// bcrypt: <detail>".
http::ApiErrorReply hashing_error_reply(std::string_view detail);

// The application mode ("local" marks a stand-alone server).
std::optional<std::string> current_app_mode(const runtime::AppState& state);
bool is_local_mode(const runtime::AppState& state);

// The permissions of a role in a business: the cached non-empty set, else the
// built-in template of the slug, else the cashier's list; sorted.
std::vector<std::string> role_permissions(const runtime::AppState& state, std::string_view business_id,
                                          std::string_view role_slug);

// A role's stored permissions (a JSON array text) as a token's list: NULL or
// JSON null fall back to role_permissions; an array of texts is taken as it
// stands; anything else grants none (with a warning).
std::vector<std::string> parse_role_permissions(const runtime::AppState& state,
                                                const std::optional<std::string>& stored, std::string_view business_id,
                                                std::string_view role_slug);

// The organisation information object.
std::expected<nlohmann::json, http::ApiErrorReply> organization_info(const runtime::AppState& state,
                                                                     std::string_view org_id,
                                                                     std::string_view owner_email);
// The organisation's businesses, oldest first.
std::expected<nlohmann::json, http::ApiErrorReply> list_org_businesses(const runtime::AppState& state,
                                                                       std::string_view org_id);

// Signs a 30-day owner token and builds the owner's sign-in reply.
std::expected<nlohmann::json, http::ApiErrorReply> issue_owner_token(
    const runtime::AppState& state, const std::string& user_id, const std::string& email, const std::string& name,
    const std::string& org_id, const std::string& business_id, const std::optional<std::string>& outlet_id);

// Deletes login events older than 90 days that the outbox no longer names.
void purge_old_login_events(const runtime::AppState& state);

// --- cloud helpers -------------------------------------------------------

// The reply for a cloud answer outside 200-299: the cloud's status with its
// JSON body, or {"error": body text} when the body is no JSON.
http::Response cloud_error_passthrough(unsigned status, std::string_view body);

// The cloud's sign-in answer, or the reading error's text.
std::expected<AuthResponse, std::string> decode_cloud_auth_response(std::string_view body);

// The AuthResponse as the sign-in reply: every key, sorted at every level.
std::string auth_response_json(const AuthResponse& response);

// A cloud reply body fit for a log line: the values of members that hold a
// token, password or secret are masked.
std::string mask_secrets_for_log(std::string_view body);

// Adds the business's outlets that the cloud lists and this server lacks.
// Never fails the caller; failures are logged.
void refresh_outlets_from_cloud(runtime::AppState& state, const std::string& token, const std::string& business_id,
                                const std::string& fallback_created_at);
// GET /api/v1/outlets of the cloud: the array, or none.
std::optional<nlohmann::json> fetch_cloud_outlets(runtime::AppState& state, const std::string& token);

// --- handlers ------------------------------------------------------------

http::Response sign_in(runtime::AppState& state, http::Request& request);
http::Response local_sign_in(runtime::AppState& state, const auth::SignInRequest& body);
http::Response cloud_sign_in(runtime::AppState& state, const auth::SignInRequest& body);
http::Response pin_login(runtime::AppState& state, http::Request& request);
http::Response refresh_token(runtime::AppState& state, http::Request& request);
http::Response local_setup_status(runtime::AppState& state, http::Request& request);
http::Response local_setup(runtime::AppState& state, http::Request& request);
http::Response get_session(runtime::AppState& state, http::Request& request);
http::Response list_businesses(runtime::AppState& state, http::Request& request);
http::Response select_outlet(runtime::AppState& state, http::Request& request);
http::Response change_password(runtime::AppState& state, http::Request& request);
http::Response local_change_password(runtime::AppState& state, const access::Claims& caller,
                                     const ChangePasswordRequest& body);
http::Response cloud_change_password(runtime::AppState& state, const access::Claims& caller,
                                     const ChangePasswordRequest& body);
http::Response sign_out(http::Request& request);
http::Response pin_profile(http::Request& request);

}  // namespace plivon::auth
