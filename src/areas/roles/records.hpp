#pragma once
// Request and reply bodies of the roles routes, and a stored role's row.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "areas/common/cloud_record.hpp"

namespace plivon::roles {

// One stored role as the SELECTs read it.
struct RoleRow {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::optional<std::string> permissions;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(RoleRow, (),
                      (id, business_id, name, slug, permissions, created_at, updated_at, default_landing_page))

// The reply record. `permissions` is [] when the stored text is NULL or not
// a JSON array of texts; `default_landing_page` is left out when absent.
struct Role {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::vector<std::string> permissions;
    bool active = true;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> default_landing_page;

    static constexpr std::array<std::string_view, 1> json_omit_if_absent{"default_landing_page"};
};
BOOST_DESCRIBE_STRUCT(Role, (),
                      (id, business_id, name, slug, permissions, active, created_at, updated_at, default_landing_page))

struct CreateRoleRequest {
    std::string name;
    std::string slug;
    std::vector<std::string> permissions;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(CreateRoleRequest, (), (name, slug, permissions, default_landing_page))

// Absent and null both leave the stored value unchanged.
struct UpdateRoleRequest {
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<std::vector<std::string>> permissions;
    std::optional<std::string> default_landing_page;
};
BOOST_DESCRIBE_STRUCT(UpdateRoleRequest, (), (name, slug, permissions, default_landing_page))

// A role as the cloud sends it. The outlet snapshot replaces the stored row
// with it and the pull merges it when it is newer; both take it from one
// converter (sync/cloud_rows). The snapshot fills the id, the business, the
// name, the slug and the permissions, and its roles carry the time of the
// run (the table's default), so that any change the cloud makes after it
// wins; the pull leaves what the row lacked empty, for its checks. Both
// merges store the permissions with each name once (stored_once_each).
struct CloudRole {
    // clang-format off
    PLIVON_CLOUD_COLUMNS(CloudRole,
        (std::optional<std::string>, id)
        (std::optional<std::string>, business_id)
        (std::string, name)
        (std::string, slug)
        (std::optional<std::string>, permissions)
        (std::optional<std::string>, created_at)
        (std::optional<std::string>, updated_at)
    )
    // clang-format on
    // A role may come with capitalised keys, which the pull reads first.
    static constexpr common::CloudColumn cloud_columns[] = {
        {.field = "id", .key = "ID", .also = "id"},
        {.field = "business_id", .key = "BusinessID", .also = "business_id"},
        {.field = "name", .key = "Name", .also = "name"},
        {.field = "slug", .key = "Slug", .also = "slug"},
        // Under "permissions" while the row has that key, else "Permissions".
        {.field = "permissions", .read = common::CloudRead::none},
        {.field = "created_at", .key = "CreatedAt", .also = "created_at", .replace = common::CloudReplace::omit},
        {.field = "updated_at",
         .key = "UpdatedAt",
         .also = "updated_at",
         .replace = common::CloudReplace::table_default},
    };
};

}  // namespace plivon::roles
