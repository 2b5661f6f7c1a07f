#pragma once
// Request bodies of the sign-in routes. LocalSetupRequest,
// SelectOutletRequest, ChangePasswordRequest and LogoutRequest are shared
// records (shared_records.hpp).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "shared_records.hpp"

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

}  // namespace plivon::auth
