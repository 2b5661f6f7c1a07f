#pragma once
// Staff members of a business: list, read, create, update, delete and PIN
// reset, each write with its outbox row in the same transaction. Every
// statement is scoped to the caller's business (from the token). PINs are
// kept only as bcrypt hashes; hashing runs on the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace plivon::access {
class RouteBinder;
}
namespace plivon::staff {



// One staff row as the routes read and send it (`quick_code` is the column
// `staff_code`). `role_id` is null for a row without a role.
struct StaffMember {
    std::string id;
    std::string business_id;
    std::string name;
    std::string quick_code;
    std::optional<std::string> role_id;
    std::int32_t is_active = 1;
    std::optional<std::string> outlet_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(StaffMember, (),
                      (id, business_id, name, quick_code, role_id, is_active, outlet_id, created_at, updated_at))

struct CreateStaffRequest {
    std::string role_id;
    std::string name;
    std::string quick_code;
    std::string pin;
    std::vector<std::string> outlet_ids;  // absent: empty
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;

    static constexpr std::array<std::string_view, 1> json_defaulted{"outlet_ids"};
};
BOOST_DESCRIBE_STRUCT(CreateStaffRequest, (),
                      (role_id, name, quick_code, pin, outlet_ids, display_name, email, phone))

// Absent and null both mean "not given".
struct UpdateStaffRequest {
    std::optional<std::string> role_id;
    std::optional<std::string> name;
    std::optional<std::string> quick_code;
    std::optional<std::string> pin;
    std::optional<std::vector<std::string>> outlet_ids;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<bool> is_active;
};
BOOST_DESCRIBE_STRUCT(UpdateStaffRequest, (),
                      (role_id, name, quick_code, pin, outlet_ids, display_name, email, phone, is_active))

struct TemporaryPasswordResponse {
    std::string temporary_password;
};
BOOST_DESCRIBE_STRUCT(TemporaryPasswordResponse, (), (temporary_password))

// Four random decimal digits (leading zeros kept).
std::string generate_temporary_pin();

http::Response list_staff(runtime::AppState& state, http::Request& request);
http::Response get_staff(runtime::AppState& state, http::Request& request);
http::Response create_staff(runtime::AppState& state, http::Request& request);
http::Response update_staff(runtime::AppState& state, http::Request& request);
http::Response delete_staff(runtime::AppState& state, http::Request& request);
http::Response reset_staff_pin(runtime::AppState& state, http::Request& request);


}  // namespace plivon::staff
