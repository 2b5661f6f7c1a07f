// The sign-in rules that work on this server's own tables: the password
// sign-in's entry and its local path, first-time local set-up, session and
// business list, outlet selection, token refresh, the password change's entry
// and its local path, and the staff PIN logout.

#include "areas/auth/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/auth/login_events.hpp"
#include "areas/auth/records.hpp"
#include "areas/auth/store.hpp"
#include "areas/common/error.hpp"
#include "areas/outlets/service.hpp"
#include "areas/roles/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "base/unicode_case.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"

namespace plivon::auth {
namespace {

constexpr std::string_view kAuthServiceTarget = log::target::kAuth;

// A connection borrowed for a few reads; given back (release) before
// anything else borrows one.
std::expected<db::PooledConnection, common::Error> borrow(db::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    return std::move(*conn);
}

// Used by both local_setup, when the owner's address is stored, and local_sign_in, when it is
// looked up. " Owner " typed at either place becomes "owner". Changing the folding would stop
// stored addresses from matching what their owners type.
std::string lookup_address(std::string_view typed) { return base::unicode_lower(base::trim_white_space(typed)); }

// The billing code of a new outlet, or none when it breaks the rule.
std::optional<std::string> billing_code(const std::optional<std::string>& given) {
    std::string code;
    if (given) code = base::unicode_upper(base::trim_white_space(*given));
    // A prefix that is absent, empty or only white space gets the default, so none is returned
    // just for a code that was given and breaks the rule: " ab1 " becomes "AB1", while "AB-1"
    // gives none.
    if (code.empty()) code = "BILL";
    if (code.size() > 8) return std::nullopt;
    // The explicit ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
    // character fall outside them, so an accented letter makes the code invalid.
    const bool alnum = std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!alnum) return std::nullopt;
    return code;
}

// Only words the warning in parse_role_permissions, which has dealt with null and arrays before it
// asks; the default branch covers the remaining values of the enum.
std::string_view json_kind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        default: return "value";
    }
}

std::expected<OrganizationInfo, common::Error> organization_info(db::Connection& conn, std::string_view org_id,
                                                                 std::string_view owner_email) {
    auto row = store::organization_by_id(conn, org_id);
    if (!row) return std::unexpected(common::Error::database(row.error()));
    // An id without a row is an internal error and not a "not found": the id comes from a token or
    // from rows read or written just before, not from something the client typed.
    if (!*row) return std::unexpected(common::Error::internal("organization missing"));
    // The stored row holds only the name and the creation time. Currency, time zone and the start
    // of the financial year (4, April) are fixed values here, and the owner's address is whatever
    // the caller passes in.
    return OrganizationInfo{.created_at = std::move((*row)->created_at),
                            .currency = "INR",
                            .financial_year_start_month = 4,
                            .id = std::string(org_id),
                            .name = std::move((*row)->name),
                            .owner_email = std::string(owner_email),
                            .timezone = "Asia/Kolkata"};
}

std::expected<std::vector<BusinessEntry>, common::Error> organization_businesses(db::Connection& conn,
                                                                                 std::string_view org_id) {
    auto rows = store::businesses_of_organization(conn, org_id);
    if (!rows) return std::unexpected(common::Error::database(rows.error()));
    std::vector<BusinessEntry> list;
    list.reserve(rows->size());
    for (auto& row : *rows) {
        // The rows are emptied by the moves and not used again. org_id is the same for the whole
        // list, and is_active is a constant because BusinessEntryRow has no such column.
        list.push_back(BusinessEntry{.address = std::move(row.address),
                                     .business_type = std::move(row.business_type),
                                     .created_at = std::move(row.created_at),
                                     .gstin = std::move(row.gstin),
                                     .id = std::move(row.id),
                                     .is_active = true,
                                     .name = std::move(row.name),
                                     .org_id = std::string(org_id),
                                     .updated_at = std::move(row.updated_at)});
    }
    return list;
}

// Signs a 30-day owner token and builds the owner's sign-in reply.
std::expected<OwnerSignIn, common::Error> issue_owner_token(const runtime::AppState& state, const std::string& user_id,
                                                            const std::string& email, const std::string& name,
                                                            const std::string& org_id, const std::string& business_id,
                                                            const std::optional<std::string>& outlet_id) {
    // Signed before a connection is borrowed, so a signing failure costs no database work. No
    // permission list is put into these claims here, unlike in select_outlet and refresh_token,
    // which set one before they sign.
    auto token = sign_claims(state, access::new_claims(user_id, org_id, business_id, outlet_id, "owner", std::nullopt,
                                                       kOwnerTokenDays, state.clock.now()));
    if (!token) return std::unexpected(std::move(token.error()));
    auto conn = borrow(*state.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto organization = organization_info(**conn, org_id, email);
    if (!organization) return std::unexpected(std::move(organization.error()));
    auto businesses = organization_businesses(**conn, org_id);
    if (!businesses) return std::unexpected(std::move(businesses.error()));
    conn->release();

    OwnerSignIn reply;
    // org_name is copied from the organisation here, before the organisation itself is moved into
    // the reply further down. With the two steps swapped it would read a moved-from string.
    reply.user = OwnerUser{.email = email,
                           .id = user_id,
                           .name = name,
                           .org_id = org_id,
                           .org_name = organization->name,
                           .org_role = "owner"};
    reply.businesses = std::move(*businesses);
    reply.current_business_id = business_id;
    reply.current_outlet_id = outlet_id;
    reply.organization = std::move(*organization);
    reply.role = "owner";
    reply.success = true;
    reply.token = std::move(*token);
    return reply;
}

// The account behind a token, read now: a staff member that is not deleted,
// with the role its `role_id` names; none for a user account. An inactive
// staff member and an account that no longer exists are refused.
std::expected<std::optional<MemberRole>, common::Error> live_account(db::Connection& conn, const std::string& sub) {
    // The staff table is asked first and decides alone when it has the id: an inactive staff
    // member is refused at once and does not reach the user check below.
    auto staff = store::staff_account(conn, sub);
    if (!staff) return std::unexpected(common::Error::database(staff.error()));
    if (*staff) {
        if ((*staff)->is_active == 0)
            return std::unexpected(refusal(common::Error::Kind::unauthorized, "This account is no longer active"));
        auto role = member_role(conn, (*staff)->role_id, (*staff)->business_id);
        if (!role) return std::unexpected(common::Error::database(role.error()));
        return std::move(*role);
    }
    auto user = store::user_exists(conn, sub);
    if (!user) return std::unexpected(common::Error::database(user.error()));
    if (!*user) return std::unexpected(refusal(common::Error::Kind::unauthorized, "This account no longer exists"));
    // An empty optional is a success and means "a user account". token_rights takes it as the sign
    // to keep the role the token already has.
    return std::optional<MemberRole>{};
}

// A staff member's role's list as the role cache gives it, taken from the
// role's row as read now, so that a role the pull changed shows at once: its
// stored list when that is a non-empty JSON array of texts, else what the
// cache keeps for the role (member_role_permissions); sorted, each once.
std::vector<std::string> cached_role_list(const runtime::AppState& state, const MemberRole& role) {
    // The set is sorted and free of duplicates, so copying it in order gives the list its promised
    // form. The fallback is sorted too, whether it comes from the cache or from a template.
    if (auto stored = access::stored_permission_set(role.permissions)) return {stored->begin(), stored->end()};
    return member_role_permissions(state, role.business_id, role.id, role.slug);
}

// The role and permissions a new token carries: a staff member's from the
// role its `role_id` names; an account without a staff row keeps the
// token's role and takes that slug's permissions. A refresh parses the
// role's stored list as a PIN login does; the outlet selection and the
// session take the list the role cache gives the role.
struct TokenRights {
    // Both values are taken from one source in token_rights, so a new token does not pair the slug
    // of one role with the permissions of another.
    std::string role;
    std::vector<std::string> permissions;
};
// The two readings part ways on a stored list without usable entries. For the text "[]", `parsed`
// gives an empty list, while `cached` passes over it and takes what the cache or the template has
// for the role. Both end in member_role_permissions when no list is stored.
enum class ListedAs { parsed, cached };
TokenRights token_rights(const runtime::AppState& state, const std::optional<MemberRole>& member,
                         const access::Claims& caller, ListedAs listed) {
    // Without a staff row there is no role id to follow, so the lookup goes by the slug and the
    // business the token names.
    if (!member) return {caller.role, role_permissions(state, caller.business_id, caller.role)};
    if (listed == ListedAs::parsed) return {member->slug, parse_role_permissions(state, *member)};
    return {member->slug, cached_role_list(state, *member)};
}

// The built-in template of a slug, else the cashier's list; sorted.
std::vector<std::string> template_permissions(std::string_view role_slug) {
    std::vector<std::string> result;
    if (const access::RoleTemplate* t = access::find_role_template(role_slug)) {
        // A copy, so the sort below orders the result and leaves the shared template as it is.
        result = t->permissions;
    } else {
        result = access::cashier_permissions();
    }
    // Gives the templates the same order as the lists taken from a cached set, so callers see
    // sorted names from either source.
    std::sort(result.begin(), result.end());
    return result;
}

// Callers pass the role just read, not the one in the old token. A staff member moved from an
// admin role to "staff" therefore gets the staff lifetime with the next token.
std::int64_t token_days(std::string_view role) {
    return access::is_owner_or_admin(role) ? kOwnerTokenDays : kStaffTokenDays;
}

// A mode that is not set counts as not local: sign_in and change_password then take the cloud
// path, and local_setup refuses.
bool is_local_mode(const runtime::AppState& state) {
    const auto mode = state.get_app_mode();
    return mode && *mode == "local";
}

std::expected<PasswordChanged, common::Error> local_change_password(const runtime::AppState& state,
                                                                    const access::Claims& caller,
                                                                    const ChangePasswordRequest& request) {
    // Looks for a user account under the token's subject. An id without one, such as that of a
    // staff member who signs in by PIN, ends in "User not found".
    auto stored = on_connection(*state.pool,
                                [&](db::Connection& conn) { return store::user_password(conn, caller.sub); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(common::Error::not_found("User not found"));
    if (!access::verify_password(request.current_password, **stored))
        return std::unexpected(common::Error::invalid("Incorrect current password"));
    // The new password is judged only after the current one has been verified, so a caller who
    // does not know the current password gets that answer whatever the new one looks like. The
    // minimum is 6 here and 8 in local_setup.
    if (request.new_password.size() < 6)
        return std::unexpected(common::Error::invalid("Password must be at least 6 characters"));
    // bcrypt takes no more than 72 bytes of its input into account, so an upper limit has to be
    // checked before hashing; otherwise two long passwords with the same beginning could share a
    // hash.
    if (auto too_long = access::secret_too_long("Password", request.new_password))
        return std::unexpected(common::Error::invalid(*too_long));
    // Hashing is slow on purpose and is done before the transaction starts, which then holds the
    // write lock only for the single update.
    auto hash = access::hash_password(request.new_password);
    if (!hash) return std::unexpected(hashing_error(hash.error()));
    auto updated = db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
        return store::set_user_password(conn, caller.sub, *hash);
    });
    if (!updated) return std::unexpected(common::Error::database(updated.error()));
    return PasswordChanged{};
}

}  // namespace

// --- helpers of the area -------------------------------------------------------

common::Error refusal(common::Error::Kind kind, std::string_view text) { return {kind, std::string(text)}; }

// Wrapped as an internal error because the callers here have already checked the password's
// length, so a failure at this point is not about what the user typed.
common::Error hashing_error(std::string_view detail) {
    return common::Error::internal("encountered unexpected or invalid data: bcrypt: " + std::string(detail));
}

// The signature covers the whole claims, so callers must set claims.permissions before this call;
// a change made afterwards would not be in the token.
std::expected<std::string, common::Error> sign_claims(const runtime::AppState& state, const access::Claims& claims) {
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return std::unexpected(common::Error::internal("Token error: " + token.error()));
    return std::move(*token);
}

std::vector<std::string> role_permissions(const runtime::AppState& state, std::string_view business_id,
                                          std::string_view role_slug) {
    auto names = state.role_permissions(business_id, role_slug);
    // An empty set is treated like a missing one and leads to the built-in template. The cache
    // therefore does not yield an empty list by itself; the only outright "no permissions" comes
    // from a stored list in parse_role_permissions.
    if (!names || names->empty()) return template_permissions(role_slug);
    return {names->begin(), names->end()};  // a set: sorted already
}

std::vector<std::string> member_role_permissions(const runtime::AppState& state, std::string_view business_id,
                                                 std::string_view role_id, std::string_view role_slug) {
    std::optional<runtime::AppState::PermissionNames> names;
    if (!role_id.empty()) names = state.role_permissions_of_id(business_id, role_id);
    if (!names || names->empty()) return template_permissions(role_slug);
    return {names->begin(), names->end()};  // a set: sorted already
}

std::expected<MemberRole, db::DbError> member_role(db::Connection& conn, const std::optional<std::string>& role_id,
                                                   std::string_view business_id) {
    // Returned both for a member without a role id and for an id that names no role in this
    // business. A failed read is kept apart as an error, so a database fault is not mistaken for a
    // member with plain staff rights.
    MemberRole none{.business_id = std::string(business_id)};
    if (!role_id) return none;
    auto row = roles::role_of_member(conn, *role_id, business_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return none;
    return MemberRole{.id = std::move((*row)->id),
                      .business_id = std::string(business_id),
                      .slug = std::move((*row)->slug),
                      .permissions = std::move((*row)->permissions),
                      .default_landing_page = std::move((*row)->default_landing_page)};
}

// Has three kinds of result. No stored list, or the JSON value null, takes the cached or template
// list. An array made up of texts is returned in its stored order, duplicates included. Anything
// else is logged and grants nothing, so damaged data does not widen a role's rights through the
// fallback.
std::vector<std::string> parse_role_permissions(const runtime::AppState& state, const MemberRole& role) {
    const std::optional<std::string>& stored = role.permissions;
    const std::string_view role_slug = role.slug;
    const auto cached = [&] { return member_role_permissions(state, role.business_id, role.id, role.slug); };
    if (!stored) return cached();
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(*stored);
    } catch (const nlohmann::json::exception& e) {
        log::warn(kAuthServiceTarget, "role permissions are not valid JSON; granting none role={} error={}",
                  log::untrusted(role_slug), log::untrusted(e.what()));
        return {};
    }
    // A column holding the text "null" means the same as an absent one: no list of its own. It
    // must be told apart before the array check, which would otherwise log it and grant nothing.
    if (value.is_null()) return cached();
    if (!value.is_array()) {
        log::warn(kAuthServiceTarget, "role permissions are not a JSON array; granting none role={} kind={}({})",
                  log::untrusted(role_slug), json_kind(value), log::untrusted(value.dump()));
        return {};
    }
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const auto& element : value) {
        // One wrong entry discards the names collected so far as well: ["a", 1] gives an empty
        // list and not ["a"], so a half-readable list is not granted in part.
        if (!element.is_string()) {
            log::warn(kAuthServiceTarget, "role permissions contain a non-string entry; granting none role={}",
                      log::untrusted(role_slug));
            return {};
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

void purge_old_login_events(const runtime::AppState& state) {
    const auto cutoff = base::format_rfc3339_millis(state.clock.now() -
                                                    std::chrono::seconds(kLoginEventRetentionSeconds));
    auto purged = db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
        return store::delete_login_events_before(conn, cutoff);
    });
    // A failure is logged and goes no further. pin_login calls this after the token is signed and
    // the login recorded, and a failed clean-up must not turn that login into an error.
    if (!purged) log::warn(kAuthServiceTarget, "Failed to delete old login events: {}", purged.error().text());
}

// --- password sign-in --------------------------------------------------------------

std::expected<SignInReply, Failure> sign_in(runtime::AppState& state, const SignInRequest& request) {
    // The user name and tenant are typed by the client and go through log::untrusted. The password
    // stays out of the log.
    log::info(kAuthServiceTarget, "SignIn request received for user: {} in tenant: {}",
              log::untrusted(request.username), log::untrusted(request.tenant_id));
    // The two paths return different types: the local one an OwnerSignIn or a common::Error, the
    // cloud one its own reply. Unwrapping them here widens both to SignInReply and Failure, which
    // the route then takes apart again.
    if (is_local_mode(state)) {
        auto signed_in = local_sign_in(state, request);
        if (!signed_in) return std::unexpected(std::move(signed_in.error()));
        return std::move(*signed_in);
    }
    auto signed_in = cloud_sign_in(state, request);
    if (!signed_in) return std::unexpected(std::move(signed_in.error()));
    return std::move(*signed_in);
}

std::expected<OwnerSignIn, common::Error> local_sign_in(runtime::AppState& state, const SignInRequest& request) {
    const std::string email = lookup_address(request.username);
    // The connection is borrowed for this one read only. The password check that follows is slow,
    // and holding a connection through it would keep other requests waiting; the later reads
    // borrow a new one.
    auto account = on_connection(*state.pool,
                                 [&](db::Connection& conn) { return store::user_by_address(conn, email); });
    if (!account) return std::unexpected(std::move(account.error()));
    // An unknown address and a wrong password get the same answer.
    if (!*account || !access::verify_password(request.password, (*account)->password)) {
        return std::unexpected(refusal(common::Error::Kind::unauthorized, "Invalid email or password"));
    }
    const UserLoginRow& user = **account;

    // Follows the chain from the user to the organisation they own, to its oldest business, to
    // that one's oldest active outlet. The first two links must exist, and their absence has
    // answers of its own (forbidden, failed dependency). A missing outlet is accepted and leaves
    // the token and the reply without one.
    auto conn = borrow(*state.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto org = store::owned_organization(**conn, user.id);
    if (!org) return std::unexpected(common::Error::database(org.error()));
    if (!*org) return std::unexpected(refusal(common::Error::Kind::forbidden, "user is not an organization owner"));
    auto business = store::oldest_business_of_organization(**conn, **org);
    if (!business) return std::unexpected(common::Error::database(business.error()));
    if (!*business) return std::unexpected(refusal(common::Error::Kind::failed_dependency, "no business configured"));
    auto outlet = store::oldest_active_outlet(**conn, **business);
    if (!outlet) return std::unexpected(common::Error::database(outlet.error()));
    // Must come before issue_owner_token, which borrows a connection itself: a request holding one
    // while it waits for a second could block on a pool that is used up.
    conn->release();

    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, **business);
    if (*outlet) runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, **outlet);

    // An account without a name shows its address instead, so the reply's name field is filled
    // from one of the two.
    const std::string name = user.name.value_or(email);
    return issue_owner_token(state, user.id, email, name, **org, **business, *outlet);
}

// --- first-time local set-up ---------------------------------------------------------

std::expected<LocalSetupStatus, common::Error> local_setup_status(db::DbPool& pool) {
    auto owners = on_connection(pool, [](db::Connection& conn) { return store::count_owners(conn); });
    if (!owners) return std::unexpected(std::move(owners.error()));
    // Only a count of exactly zero asks for a set-up. A count that fails is returned as an error
    // above, so an unreadable database does not look like a new server.
    return LocalSetupStatus{.needs_setup = *owners == 0};
}

// Runs in a fixed order: validate the input, look for an existing owner, hash the password, create
// all rows in one transaction, seed the roles, store the selection and sign the owner in. The
// cheap checks come first, so a request that is bound to be refused does not pay for the hash.
std::expected<OwnerSignIn, common::Error> local_setup(runtime::AppState& state, const LocalSetupRequest& request) {
    if (!is_local_mode(state))
        return std::unexpected(common::Error::invalid("local setup is only available in standalone mode"));

    // Trimmed before the emptiness check, so a name of only spaces is refused, and the trimmed
    // form is what gets stored.
    const std::string business_name(base::trim_white_space(request.business_name));
    const std::string owner_name(base::trim_white_space(request.owner_name));
    const std::string owner_email = lookup_address(request.owner_email);
    if (business_name.empty() || owner_name.empty() || owner_email.empty()) {
        return std::unexpected(common::Error::invalid("business_name, owner_name and owner_email are required"));
    }
    if (request.password.size() < 8)
        return std::unexpected(common::Error::invalid("password must be at least 8 characters"));
    if (auto too_long = access::secret_too_long("password", request.password))
        return std::unexpected(common::Error::invalid(*too_long));
    // With no prefix given, the code is "BILL". Lower-case input is accepted as well, because
    // billing_code raises it before it checks.
    const auto code = billing_code(request.bill_number_prefix);
    if (!code) return std::unexpected(common::Error::invalid("billing code must be 1-8 uppercase letters or digits"));

    // Checked before the slow hash so a repeated set-up is refused at once;
    // checked again under the write lock below.
    auto owners = local_setup_status(*state.pool);
    if (!owners) return std::unexpected(std::move(owners.error()));
    if (!owners->needs_setup) return std::unexpected(common::Error::conflict("owner account already exists"));

    auto hash = access::hash_password(request.password);
    if (!hash) return std::unexpected(hashing_error(hash.error()));

    // The ids are made here and not in the store, because the rows refer to one another and the
    // selection and the token need the same ids after the commit.
    const std::string org_id = base::new_uuid_v4();
    const std::string business_id = base::new_uuid_v4();
    const std::string outlet_id = base::new_uuid_v4();
    // member_id starts empty because it is built from user_id, which is generated in this same
    // initialiser.
    store::NewOwner owner{.user_id = base::new_uuid_v4(),
                          .member_id = {},
                          .org_id = org_id,
                          .email = owner_email,
                          .name = owner_name,
                          .password_hash = std::move(*hash)};
    // For an organisation "o1" and a user "u1" the membership id is "o1_u1", so the pair itself
    // fixes the id.
    owner.member_id = org_id + "_" + owner.user_id;

    // common::Error::database is passed along to turn database errors of the transaction itself
    // into the error type the body returns.
    auto created = db::run_in_transaction(
        *state.pool, common::Error::database, [&](db::Connection& conn) -> std::expected<void, common::Error> {
            // Two set-ups racing: only the first to take the write lock finds
            // no owner.
            auto counted = store::count_owners(conn);
            if (!counted) return std::unexpected(common::Error::database(counted.error()));
            // Needed although the same check passed earlier: hashing takes long enough for another
            // set-up to finish in between. The later one finds a count of 1 here and inserts
            // nothing.
            if (*counted > 0) return std::unexpected(common::Error::conflict("owner account already exists"));
            // The organisation, its restaurant business and active outlet, the
            // owner's account and membership.
            if (auto r = store::insert_organization(conn, org_id, business_name); !r)
                return std::unexpected(common::Error::database(r.error()));
            // Comes after the organisation, whose id the business carries. All the inserts share
            // one transaction, so an owner is not left behind without a business to sign in to.
            if (auto r = outlets::create_first_business(conn, business_id, org_id, outlet_id, business_name, *code); !r)
                return std::unexpected(common::Error::database(r.error()));
            if (auto r = store::insert_owner_account(conn, owner); !r)
                return std::unexpected(common::Error::database(r.error()));
            return {};
        });
    if (!created) return std::unexpected(std::move(created.error()));

    // Done after the commit, and a failure does not fail the set-up: the owner exists by now, and
    // a second attempt would be refused as a conflict. The permission cache is loaded only once
    // the roles are there to be read; until it holds them, the built-in templates serve.
    if (auto seeded = roles::seed_default_roles(*state.pool, business_id); seeded) access::load_role_perms(state);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, business_id);
    runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, outlet_id);

    return issue_owner_token(state, owner.user_id, owner_email, owner_name, org_id, business_id, outlet_id);
}

// --- session and tokens ------------------------------------------------------------------

std::expected<SessionReply, common::Error> get_session(const runtime::AppState& state, const access::Claims& caller) {
    // One connection serves all the reads below, the role and the organisation included. Helpers
    // get it passed in and do not borrow another.
    auto conn = borrow(*state.pool);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto business = store::business_by_id(**conn, caller.business_id);
    if (!business) return std::unexpected(common::Error::database(business.error()));
    auto user = store::user_by_id(**conn, caller.sub);
    if (!user) return std::unexpected(common::Error::database(user.error()));
    // A staff member's list is that of the role its row names now.
    auto staff = store::staff_account(**conn, caller.sub);
    if (!staff) return std::unexpected(common::Error::database(staff.error()));
    // Stays empty for a user account, in which case token_rights falls back to the role in the
    // token.
    std::optional<MemberRole> member;
    if (*staff) {
        // Looked up in the business of the staff row, not the one in the token, so the role
        // follows the row as it stands now.
        auto role = member_role(**conn, (*staff)->role_id, (*staff)->business_id);
        if (!role) return std::unexpected(common::Error::database(role.error()));
        member = std::move(*role);
    }

    SessionReply session;
    session.is_valid = true;
    // Tokens from a PIN login or an owner's local sign-in are made without a device id, so their
    // sessions have no device.
    if (caller.device_id) session.device = SessionDevice{.business_id = caller.business_id, .id = *caller.device_id};
    // A business or user row that is missing leaves its part of the reply empty and is not an
    // error. For a staff member the user part is normally the empty one.
    if (*business) {
        Business& b = **business;
        session.business = SessionBusiness{.business_type = std::move(b.business_type),
                                           .id = std::move(b.id),
                                           .name = std::move(b.name),
                                           .owner_email = ""};
    }
    std::string owner_email;
    if (*user) {
        User& u = **user;
        // Copied, not moved: the address is needed again for the session user, where it also
        // stands in for a missing name. Without a user row it stays empty, and the organisation is
        // then shown with an empty owner address.
        owner_email = u.email;
        session.user = SessionUser{.email = u.email,
                                   .id = std::move(u.id),
                                   .name = u.name.value_or(u.email),
                                   .org_id = caller.org_id,
                                   .org_role = caller.role};
    }
    // A token can carry an empty organisation id; the organisation then stays absent and the
    // business list empty. An id that is present but has no row makes the whole session fail,
    // through organization_info.
    if (!caller.org_id.empty()) {
        auto organization = organization_info(**conn, caller.org_id, owner_email);
        if (!organization) return std::unexpected(std::move(organization.error()));
        auto businesses = organization_businesses(**conn, caller.org_id);
        if (!businesses) return std::unexpected(std::move(businesses.error()));
        session.organization = std::move(*organization);
        session.businesses = std::move(*businesses);
    }
    conn->release();
    session.current_business_id = caller.business_id;
    session.current_outlet_id = caller.outlet_id;
    // Only the permissions are taken from the current role. The org_role of the session user, set
    // above, is still the one in the token.
    session.permissions = token_rights(state, member, caller, ListedAs::cached).permissions;
    return session;
}

std::expected<std::vector<Business>, common::Error> list_businesses(db::DbPool& pool, const access::Claims& caller) {
    return on_connection(pool, [&](db::Connection& conn) {
        // The organisation is found through the token's business, and nothing from the request
        // takes part, so a caller cannot ask for another organisation's list.
        return store::businesses_of_same_organization(conn, caller.business_id);
    });
}

std::expected<TokenResponse, common::Error> select_outlet(const runtime::AppState& state, const access::Claims& caller,
                                                          const SelectOutletRequest& request) {
    auto account = on_connection(*state.pool,
                                 [&](db::Connection& conn) -> std::expected<std::optional<MemberRole>, common::Error> {
                                     // The outlet must belong to the business in the token, so a
                                     // token cannot be moved to an outlet of another business. It
                                     // is checked before the account: an unknown outlet is
                                     // answered as "not found" even when the account is inactive.
                                     auto own = store::outlet_of_business(conn, request.outlet_id, caller.business_id);
                                     if (!own) return std::unexpected(common::Error::database(own.error()));
                                     if (!*own) return std::unexpected(common::Error::not_found("Outlet not found"));
                                     return live_account(conn, caller.sub);
                                 });
    if (!account) return std::unexpected(std::move(account.error()));

    // Written only after both checks have passed, so a refused request leaves the stored selection
    // as it was.
    runtime::cloud_state_set(state, runtime::keys::kSelectedOutletId, request.outlet_id);
    runtime::cloud_state_set(state, runtime::keys::kSelectedBusinessId, caller.business_id);

    // A staff member's role is read now, as a refresh reads it.
    TokenRights rights = token_rights(state, *account, caller, ListedAs::cached);
    // The subject, organisation, business and device are carried over from the old token. The
    // outlet comes from the request, the role and lifetime from the account as read now, and the
    // lifetime starts again from the current time.
    access::Claims claims = access::new_claims(caller.sub, caller.org_id, caller.business_id, request.outlet_id,
                                               rights.role, caller.device_id, token_days(rights.role),
                                               state.clock.now());
    claims.permissions = std::move(rights.permissions);
    auto token = sign_claims(state, claims);
    if (!token) return std::unexpected(std::move(token.error()));
    return TokenResponse{std::move(*token)};
}

std::expected<RefreshReply, common::Error> refresh_token(const runtime::AppState& state, const access::Claims& caller) {
    // The account is read before anything is signed, so a staff member who was deactivated cannot
    // extend an old token by refreshing it.
    auto account = on_connection(*state.pool, [&](db::Connection& conn) { return live_account(conn, caller.sub); });
    if (!account) return std::unexpected(std::move(account.error()));

    // A staff member's role is read now; a user keeps the token's.
    TokenRights rights = token_rights(state, *account, caller, ListedAs::parsed);
    // Unlike in select_outlet, the outlet is kept from the old token, and the stored selection is
    // not touched.
    access::Claims claims = access::new_claims(caller.sub, caller.org_id, caller.business_id, caller.outlet_id,
                                               rights.role, caller.device_id, token_days(rights.role),
                                               state.clock.now());
    // Copied, because the reply returns the same list. select_outlet, whose reply holds only the
    // token, can move it.
    claims.permissions = rights.permissions;
    auto token = sign_claims(state, claims);
    if (!token) return std::unexpected(std::move(token.error()));
    return RefreshReply{.permissions = std::move(rights.permissions),
                        .role = std::move(rights.role),
                        .token = std::move(*token)};
}

// --- password change ---------------------------------------------------------------------

std::expected<PasswordChanged, Failure> change_password(runtime::AppState& state, const access::Claims& caller,
                                                        const ChangePasswordRequest& request) {
    if (is_local_mode(state)) {
        auto changed = local_change_password(state, caller, request);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return std::move(*changed);
    }
    // Returned as it comes, since the cloud path already yields the same result type; the local
    // path above has to widen its common::Error to a Failure first.
    return cloud_change_password(state, caller, request);
}

// --- PIN logout ----------------------------------------------------------------------------

std::expected<LogoutRecorded, common::Error> pin_logout(const runtime::AppState& state, const access::Claims& caller,
                                                        const LogoutRequest& request) {
    // The token's subject is looked up as a staff member of the token's business. This separates
    // PIN sessions from owners and other users, whose logout leaves no event.
    auto staff = on_connection(*state.pool, [&](db::Connection& conn) {
        return store::staff_of_business(conn, caller.sub, caller.business_id);
    });
    if (!staff) return std::unexpected(std::move(staff.error()));
    // Not an error: the reply still says success, and only `recorded` tells that nothing was
    // written. The same holds below when no outlet can be found for the event.
    if (!*staff) return LogoutRecorded{.recorded = false};

    // The view points into the caller's claims, which outlive this call, so no copy of the outlet
    // id is needed.
    const auto outlet = event_outlet(state, caller.outlet_id ? std::optional<std::string_view>(*caller.outlet_id)
                                                             : std::nullopt);
    if (!outlet) return LogoutRecorded{.recorded = false};

    auto id = insert_login_event(*state.pool, caller.business_id, *outlet, caller.sub, "logout",
                                 logout_reason(request.reason), state.clock.now());
    // From here on there is something to record, so a failed insert is reported to the client and
    // not passed off as recorded = false.
    if (!id) return std::unexpected(common::Error::database(id.error()));
    return LogoutRecorded{.recorded = true};
}

}  // namespace plivon::auth
