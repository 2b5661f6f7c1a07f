#pragma once
// Request and reply bodies of the sign-in routes, the cloud's records of its
// users, businesses and devices, and the rows the sign-in area reads.
//
// The replies that tills have always received as free objects keep their
// keys in ascending order at every level: their records declare the fields
// in that order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::auth {

// --- request bodies --------------------------------------------------------

struct DeviceInfo {
    std::string name;
    std::string identifier;
};
BOOST_DESCRIBE_STRUCT(DeviceInfo, (), (name, identifier))

struct SignInRequest {
    std::string tenant_id;
    std::string username;
    std::string password;
    DeviceInfo device_info;
};
BOOST_DESCRIBE_STRUCT(SignInRequest, (), (tenant_id, username, password, device_info))

struct PinLoginRequest {
    std::string quick_code;
    std::string pin;
    std::string business_id;  // empty: the server's first business
    std::optional<std::string> outlet_id;
    static constexpr std::array<std::string_view, 1> json_defaulted{"business_id"};
};
BOOST_DESCRIBE_STRUCT(PinLoginRequest, (), (quick_code, pin, business_id, outlet_id))

struct LogoutRequest {
    std::optional<std::string> reason;
    // An empty array is a logout without a reason.
    static constexpr std::array<std::string_view, 1> json_defaulted{"reason"};
};
BOOST_DESCRIBE_STRUCT(LogoutRequest, (), (reason))

struct SelectOutletRequest {
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(SelectOutletRequest, (), (outlet_id))

struct ChangePasswordRequest {
    std::string current_password;
    std::string new_password;
};
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password))

struct LocalSetupRequest {
    std::string business_name;
    std::string owner_name;
    std::string owner_email;
    std::string password;
    std::optional<std::string> bill_number_prefix;
};
BOOST_DESCRIBE_STRUCT(LocalSetupRequest, (), (business_name, owner_name, owner_email, password, bill_number_prefix))

// --- the cloud's records ---------------------------------------------------

struct User {
    std::string id;
    std::string email;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(User, (), (id, email, name))

struct Business {
    std::string id;
    std::string name;
    std::optional<std::string> business_type;
    // The array form may stop before business_type.
    static constexpr std::array<std::string_view, 1> json_defaulted{"business_type"};
};
BOOST_DESCRIBE_STRUCT(Business, (), (id, name, business_type))

struct BusinessSummary {
    std::string id;
    std::string name;
    std::string business_type;
};
BOOST_DESCRIBE_STRUCT(BusinessSummary, (), (id, name, business_type))

struct Organization {
    std::string id;
    std::string tenant_id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(Organization, (), (id, tenant_id, name))

struct Device {
    std::string id;
    std::string business_id;
    std::optional<std::string> outlet_id;
    std::string role;
};
BOOST_DESCRIBE_STRUCT(Device, (), (id, business_id, outlet_id, role))

struct AuthResponse {
    bool success = false;
    std::optional<std::string> token;
    std::optional<std::string> cloud_token;
    std::optional<std::string> tenant_id;
    std::optional<User> user;
    std::optional<Business> business;
    std::optional<std::vector<BusinessSummary>> businesses;
    std::optional<Organization> organization;
    std::optional<Device> device;
    std::string role;
    std::optional<std::vector<std::string>> outlet_ids;
    // The array form may stop before outlet_ids.
    static constexpr std::array<std::string_view, 1> json_defaulted{"outlet_ids"};
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (),
                      (success, token, cloud_token, tenant_id, user, business, businesses, organization, device, role,
                       outlet_ids))

// --- replies ----------------------------------------------------------------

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

// An organisation as the owner's sign-in and the session show it.
struct OrganizationInfo {
    std::string created_at;
    std::string currency;
    std::int32_t financial_year_start_month = 0;
    std::string id;
    std::string name;
    std::string owner_email;
    std::string timezone;
};
BOOST_DESCRIBE_STRUCT(OrganizationInfo, (),
                      (created_at, currency, financial_year_start_month, id, name, owner_email, timezone))

// A business of the organisation, as the owner's sign-in and the session list it.
struct BusinessEntry {
    std::optional<std::string> address;
    std::string business_type;
    std::string created_at;
    std::optional<std::string> gstin;
    std::string id;
    bool is_active = true;
    std::string name;
    std::string org_id;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(BusinessEntry, (),
                      (address, business_type, created_at, gstin, id, is_active, name, org_id, updated_at))

struct OwnerUser {
    std::string email;
    std::string id;
    std::string name;
    std::string org_id;
    std::string org_name;
    std::string org_role;
};
BOOST_DESCRIBE_STRUCT(OwnerUser, (), (email, id, name, org_id, org_name, org_role))

// The reply of an owner's local sign-in and of the first-time set-up.
struct OwnerSignIn {
    std::vector<BusinessEntry> businesses;
    std::string current_business_id;
    std::optional<std::string> current_outlet_id;
    OrganizationInfo organization;
    std::string role;
    bool success = true;
    std::string token;
    OwnerUser user;
};
BOOST_DESCRIBE_STRUCT(OwnerSignIn, (),
                      (businesses, current_business_id, current_outlet_id, organization, role, success, token, user))

struct SessionBusiness {
    std::optional<std::string> business_type;
    std::string id;
    std::string name;
    std::string owner_email;
};
BOOST_DESCRIBE_STRUCT(SessionBusiness, (), (business_type, id, name, owner_email))

struct SessionDevice {
    std::string business_id;
    std::string id;
};
BOOST_DESCRIBE_STRUCT(SessionDevice, (), (business_id, id))

struct SessionUser {
    std::string email;
    std::string id;
    std::string name;
    std::string org_id;
    std::string org_role;
};
BOOST_DESCRIBE_STRUCT(SessionUser, (), (email, id, name, org_id, org_role))

struct SessionReply {
    std::optional<SessionBusiness> business;
    std::vector<BusinessEntry> businesses;
    std::string current_business_id;
    std::optional<std::string> current_outlet_id;
    std::optional<SessionDevice> device;
    bool is_valid = true;
    std::optional<OrganizationInfo> organization;
    std::vector<std::string> permissions;
    std::optional<SessionUser> user;
};
BOOST_DESCRIBE_STRUCT(SessionReply, (),
                      (business, businesses, current_business_id, current_outlet_id, device, is_valid, organization,
                       permissions, user))

struct RefreshReply {
    std::vector<std::string> permissions;
    std::string role;
    std::string token;
};
BOOST_DESCRIBE_STRUCT(RefreshReply, (), (permissions, role, token))

struct PasswordChanged {
    std::string message = "Password changed successfully";
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(PasswordChanged, (), (message, success))

struct LogoutRecorded {
    bool recorded = false;
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(LogoutRecorded, (), (recorded, success))

struct SignedOut {
    bool success = true;
};
BOOST_DESCRIBE_STRUCT(SignedOut, (), (success))

// The PIN profile of a token: PINs are set per staff member, never here.
struct PinProfile {
    bool is_set = false;
    std::optional<std::string> quick_code;
};
BOOST_DESCRIBE_STRUCT(PinProfile, (), (is_set, quick_code))

// --- rows ----------------------------------------------------------------------

struct UserLoginRow {
    std::string id;
    std::string password;
    std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(UserLoginRow, (), (id, password, name))

struct OrganizationRow {
    std::string name;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(OrganizationRow, (), (name, created_at))

struct BusinessEntryRow {
    std::string id;
    std::string name;
    std::string business_type;
    std::optional<std::string> gstin;
    std::optional<std::string> address;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(BusinessEntryRow, (), (id, name, business_type, gstin, address, created_at, updated_at))

// A staff member as a token refresh, an outlet selection and the session
// read them; their role is looked up by `role_id` (MemberRole).
struct StaffAccountRow {
    std::int64_t is_active = 0;
    std::string business_id;
    std::optional<std::string> role_id;
};
BOOST_DESCRIBE_STRUCT(StaffAccountRow, (), (is_active, business_id, role_id))

// The role a staff member signs in with: the one its `role_id` names, or
// "staff" without an id or a stored list when none does. `business_id` is
// the member's business, where the role was looked up.
struct MemberRole {
    std::string id;
    std::string business_id;
    std::string slug = "staff";
    std::optional<std::string> permissions;
    std::optional<std::string> default_landing_page;
};

// A staff member as read for a PIN login.
struct StaffLoginRow {
    std::string id;
    std::string name;
    std::optional<std::string> pin_hash;
    std::optional<std::string> outlet_id;
    std::optional<std::string> role_id;
    std::string organization_id;  // empty when the business row is missing
    std::int32_t pin_failed_attempts = 0;
    std::optional<std::string> pin_locked_until;
};
BOOST_DESCRIBE_STRUCT(StaffLoginRow, (),
                      (id, name, pin_hash, outlet_id, role_id, organization_id, pin_failed_attempts, pin_locked_until))

struct LockoutRow {
    std::int32_t pin_failed_attempts = 0;
    std::optional<std::string> pin_locked_until;
};
BOOST_DESCRIBE_STRUCT(LockoutRow, (), (pin_failed_attempts, pin_locked_until))

struct LatestEventRow {
    std::string business_id;
    std::string outlet_id;
    std::string staff_id;
    std::string event_type;
};
BOOST_DESCRIBE_STRUCT(LatestEventRow, (), (business_id, outlet_id, staff_id, event_type))

}  // namespace plivon::auth
