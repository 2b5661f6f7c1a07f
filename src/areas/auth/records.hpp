#pragma once
// Request and reply bodies of the sign-in routes, and the cloud's records
// of its users, businesses and devices.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace plivon::auth {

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

}  // namespace plivon::auth
