#pragma once
// Sign-in: owner password sign-in (local accounts, or through the cloud with
// a local mirror), staff PIN login with lockout, first-time local set-up,
// token refresh, session and business list, outlet selection, password
// change and the staff PIN logout.
//
// Tokens are stateless: nothing is stored per session. The terminal's chosen
// business and outlet live in `cloud_sync_state` (selected_business_id,
// selected_outlet_id). Passwords and PINs are kept only as bcrypt hashes and
// never logged; no connection is held while one is hashed or checked, nor
// while a cloud call is in flight.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "access/claims.hpp"
#include "areas/auth/records.hpp"
#include "areas/common/error.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"

namespace plivon::auth {

inline constexpr std::int64_t kOwnerTokenDays = 30;
inline constexpr std::int64_t kStaffTokenDays = 1;
inline constexpr std::int32_t kPinLockThreshold = 5;  // the fifth wrong PIN in a row locks
inline constexpr std::int64_t kPinLockSeconds = 900;
inline constexpr std::int64_t kLoginEventRetentionSeconds = 7'776'000;  // 90 days
// The password of a users row that mirrors a cloud account: no bcrypt hash,
// so it never passes the local password check.
inline constexpr std::string_view kCloudAccountPassword = "lcfvz_yftpnhr";

// --- shared by the area's files ------------------------------------------------

// A refusal of that kind with its text.
common::Error refusal(common::Error::Kind kind, std::string_view text);
// 500 for a failed bcrypt hash: "encountered unexpected or invalid data:
// bcrypt: <detail>".
common::Error hashing_error(std::string_view detail);
// A token signed with this server's secret, or 500 "Token error: ...".
std::expected<std::string, common::Error> sign_claims(const runtime::AppState& state, const access::Claims& claims);

// Runs `body(conn)` on a connection borrowed for it alone and gives the
// connection back before returning. A database error of the body becomes a
// 500; a refusal it returns is kept.
template <class Body>
auto on_connection(db::DbPool& pool, Body&& body)
    -> std::expected<typename decltype(body(std::declval<db::Connection&>()))::value_type, common::Error> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto result = body(conn->get());
    conn->release();
    if (!result) {
        if constexpr (std::is_same_v<typename decltype(result)::error_type, db::DbError>) {
            return std::unexpected(common::Error::database(result.error()));
        } else {
            return std::unexpected(std::move(result.error()));
        }
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Deletes login events older than 90 days that the outbox no longer names.
void purge_old_login_events(const runtime::AppState& state);

// A cloud answer outside 200-299, passed on to the till with the cloud's
// status: its JSON body as it stands, or {"error": body text} when the body
// is no JSON.
struct CloudRefusal {
    unsigned status = 0;
    std::string body;  // JSON text
};
// What a route that may call the cloud fails with.
using Failure = std::variant<common::Error, CloudRefusal>;

// The permissions of a role known by its slug alone, for an account without
// a staff row (the owner's): the business's cached non-empty set, else the
// built-in template of the slug, else the cashier's list; sorted.
std::vector<std::string> role_permissions(const runtime::AppState& state, std::string_view business_id,
                                          std::string_view role_slug);

// The permissions of a staff member's role as the role cache gives them:
// the cached non-empty set of the role of this id in the business, else the
// built-in template of the slug, else the cashier's list; sorted. Never the
// set of another role of the same slug: a member whose `role_id` names no
// role here (an empty id) gets the template or the cashier's list.
std::vector<std::string> member_role_permissions(const runtime::AppState& state, std::string_view business_id,
                                                 std::string_view role_id, std::string_view role_slug);

// The role a staff member's `role_id` names in its business (the role of
// that id, else the first stored role of that slug); "staff" without an id
// or a list when it names none.
std::expected<MemberRole, db::DbError> member_role(db::Connection& conn, const std::optional<std::string>& role_id,
                                                   std::string_view business_id);

// A staff member's own role's stored permissions (a JSON array text) as the
// list of a PIN login's or a refresh's token: an array of texts is taken as
// it stands; NULL or JSON null give member_role_permissions of that role
// (the cached set of the role, else its slug's template, else the cashier's
// list, sorted), never another role's; anything else grants none (with a
// warning).
std::vector<std::string> parse_role_permissions(const runtime::AppState& state, const MemberRole& role);

// The owner's password sign-in: against this server's accounts on a
// stand-alone server, else through the cloud.
using SignInReply = std::variant<OwnerSignIn, AuthResponse>;
std::expected<SignInReply, Failure> sign_in(runtime::AppState& state, const SignInRequest& request);

// Against this server's accounts: the owner's oldest business and its oldest
// active outlet become the terminal's selection.
std::expected<OwnerSignIn, common::Error> local_sign_in(runtime::AppState& state, const SignInRequest& request);

// Forwarded to the cloud as received. An answer with an organisation and a
// business is mirrored here, its cloud token kept, the business's new outlets
// fetched, and a local 30-day token replaces the cloud's (which moves to
// cloud_token).
std::expected<AuthResponse, Failure> cloud_sign_in(runtime::AppState& state, const SignInRequest& request);

// The cloud path of change_password: only an owner or admin, with the
// owner's cloud sign-in.
std::expected<PasswordChanged, Failure> cloud_change_password(runtime::AppState& state, const access::Claims& caller,
                                                              const ChangePasswordRequest& request);

// A staff member's PIN login, with the lockout and the login events.
std::expected<PinLoginResponse, common::Error> pin_login(runtime::AppState& state, const PinLoginRequest& request);

// Whether the server still needs its first owner.
std::expected<LocalSetupStatus, common::Error> local_setup_status(db::DbPool& pool);
// The first owner of a stand-alone server, with their organisation, business
// and outlet, signed in.
std::expected<OwnerSignIn, common::Error> local_setup(runtime::AppState& state, const LocalSetupRequest& request);

std::expected<SessionReply, common::Error> get_session(const runtime::AppState& state, const access::Claims& caller);
// The businesses of the caller's organization: that of the business its
// token names. Other organizations' businesses on this server stay unseen.
std::expected<std::vector<Business>, common::Error> list_businesses(db::DbPool& pool, const access::Claims& caller);

// A new token for another outlet of the caller's business.
std::expected<TokenResponse, common::Error> select_outlet(const runtime::AppState& state, const access::Claims& caller,
                                                          const SelectOutletRequest& request);
// A new token with the role and permissions read now.
std::expected<RefreshReply, common::Error> refresh_token(const runtime::AppState& state, const access::Claims& caller);

// The local account's password on a stand-alone server, else the owner's
// cloud account's through the cloud.
std::expected<PasswordChanged, Failure> change_password(runtime::AppState& state, const access::Claims& caller,
                                                        const ChangePasswordRequest& request);

// Records the caller's logout when the caller is a staff member of the
// business and an outlet is known.
std::expected<LogoutRecorded, common::Error> pin_logout(const runtime::AppState& state, const access::Claims& caller,
                                                        const LogoutRequest& request);

// Inserts an organisation that the cloud names (the outlet snapshot and the
// pairing's completion) unless one with that id exists, which keeps its name
// and slug; on the caller's connection.
std::expected<void, db::DbError> insert_organization_if_absent(db::Connection& conn, std::string_view id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> slug);

}  // namespace plivon::auth
