#pragma once
// Request and reply bodies of the staff routes, and a stored member's row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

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
BOOST_DESCRIBE_STRUCT(CreateStaffRequest, (), (role_id, name, quick_code, pin, outlet_ids, display_name, email, phone))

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

// A staff member as the cloud sends it, for the outlet snapshot's replace and
// the pull's newer-wins merge, both taken from one converter
// (sync/cloud_rows). `role_id` and `role_slug` are the cloud's; the merge
// stores the id of the role they name (roles::role_id_to_store) as
// `role_id`, and `role_slug` itself nowhere.
struct CloudStaffMember {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudStaffMember,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::optional<std::string>, outlet_id)
        (std::string, name, "Staff")
        (std::string, staff_code)
        (std::optional<std::string>, pin_hash)
        (std::optional<std::string>, role_slug)
        (std::optional<std::string>, role_id)
        (bool, is_active, true)
        (std::optional<std::string>, user_id)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
        (std::optional<std::string>, deleted_at)
    )
    // clang-format on
    static constexpr common::CloudColumn cloud_columns[] = {
        // A newer row never moves a member to another outlet.
        {.field = "outlet_id", .newer = common::CloudNewer::keep},
        {.field = "name", .key = "display_name", .also = "name"},
        // Read with its stand-in, where the row has none (the converter's).
        {.field = "staff_code", .read = common::CloudRead::none},
        {.field = "role_slug", .stored = false},
        // Nor to another user; the snapshot's members are without one.
        {.field = "user_id", .newer = common::CloudNewer::keep, .replace = common::CloudReplace::table_default},
    };
};

}  // namespace plivon::staff
