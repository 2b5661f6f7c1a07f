#pragma once
// The SQL of the sign-in area: owner accounts and their organisation, staff
// PIN logins with their lockout columns, the local mirror of a cloud
// sign-in, and the staff login events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/auth/records.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::auth::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

// --- owner accounts --------------------------------------------------------

// The account of a lower-cased address (compared with the stored one lower-cased).
Result<std::optional<UserLoginRow>> user_by_address(db::Connection& conn, std::string_view address);
Result<std::optional<User>> user_by_id(db::Connection& conn, std::string_view id);
Result<bool> user_exists(db::Connection& conn, std::string_view id);
Result<std::optional<std::string>> user_password(db::Connection& conn, std::string_view id);
Result<void> set_user_password(db::Connection& conn, std::string_view id, std::string_view hash);

// The organisation the user owns (the first one found).
Result<std::optional<std::string>> owned_organization(db::Connection& conn, std::string_view user_id);
Result<std::int64_t> count_owners(db::Connection& conn);

Result<std::optional<OrganizationRow>> organization_by_id(db::Connection& conn, std::string_view id);
// Oldest first.
Result<std::vector<BusinessEntryRow>> businesses_of_organization(db::Connection& conn, std::string_view org_id);
Result<std::optional<std::string>> oldest_business_of_organization(db::Connection& conn, std::string_view org_id);
Result<std::optional<Business>> business_by_id(db::Connection& conn, std::string_view id);
// The businesses of the organization that owns this business (itself
// included), in storage order; none when no business has that id.
Result<std::vector<Business>> businesses_of_same_organization(db::Connection& conn, std::string_view business_id);
// The server's first business in storage order.
Result<std::optional<std::string>> first_business(db::Connection& conn);
Result<bool> business_exists(db::Connection& conn, std::string_view id);

Result<std::optional<std::string>> oldest_active_outlet(db::Connection& conn, std::string_view business_id);
Result<bool> outlet_of_business(db::Connection& conn, std::string_view outlet_id, std::string_view business_id);

// --- first-time local set-up -------------------------------------------------

Result<void> insert_organization(db::Connection& conn, std::string_view id, std::string_view name);
// The owner's account and their membership of the organisation.
struct NewOwner {
    std::string user_id;
    std::string member_id;
    std::string org_id;
    std::string email;
    std::string name;
    std::string password_hash;
};
Result<void> insert_owner_account(db::Connection& conn, const NewOwner& owner);

// --- staff accounts ------------------------------------------------------------

// A staff member that is not deleted, with the `role_id` it names its role by.
Result<std::optional<StaffAccountRow>> staff_account(db::Connection& conn, std::string_view id);
Result<bool> staff_of_business(db::Connection& conn, std::string_view id, std::string_view business_id);

// The active, not deleted staff member of the business with this quick code
// (any case).
Result<std::optional<StaffLoginRow>> staff_for_pin_login(db::Connection& conn, std::string_view quick_code,
                                                         std::string_view business_id);
Result<std::optional<LockoutRow>> lockout_of(db::Connection& conn, std::string_view staff_id);

// --- the mirror of a cloud sign-in -----------------------------------------------

Result<void> upsert_organization(db::Connection& conn, const Organization& org);
// Keyed by address: an existing account keeps its id and password.
Result<void> upsert_user(db::Connection& conn, const User& user, std::string_view password);
Result<std::string> user_id_by_email(db::Connection& conn, std::string_view email);
Result<void> upsert_membership(db::Connection& conn, std::string_view id, std::string_view org_id,
                               std::string_view user_id, std::string_view role);

// --- staff login events ------------------------------------------------------------

struct NewLoginEvent {
    std::string id;
    std::string business_id;
    std::string outlet_id;
    std::string staff_id;
    std::string event_type;
    std::optional<std::string> reason;
    std::string business_date;
    std::string created_at;
};
Result<void> insert_login_event(db::Connection& conn, const NewLoginEvent& event);
// The newest login or logout event.
Result<std::optional<LatestEventRow>> latest_login_or_logout(db::Connection& conn);
// Deletes the events created before `cutoff` that no outbox row names.
Result<void> delete_login_events_before(db::Connection& conn, std::string_view cutoff);

}  // namespace plivon::auth::store
