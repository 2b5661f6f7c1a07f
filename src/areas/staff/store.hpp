#pragma once
// The SQL of the staff area. Every statement is scoped to one business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/staff/records.hpp"
#include "db/connection.hpp"

namespace plivon::staff::store {

template <typename T>
using Result = std::expected<T, db::DbError>;

Result<std::vector<StaffMember>> members_of_business(db::Connection& conn, std::string_view business_id);
Result<std::optional<StaffMember>> member_by_id(db::Connection& conn, std::string_view id,
                                                std::string_view business_id);

// Whether a role with this id belongs to another business.
Result<bool> role_of_other_business(db::Connection& conn, std::string_view role_id, std::string_view business_id);
// Whether the id or slug names the business's owner or admin role.
Result<bool> role_is_owner_or_admin(db::Connection& conn, std::string_view role_id, std::string_view business_id);
// Whether the member holds the owner or admin role (by role id or slug).
Result<bool> member_is_owner_or_admin(db::Connection& conn, std::string_view staff_id, std::string_view business_id);

struct NewMember {
    std::string id;
    std::string business_id;
    std::string name;
    std::string quick_code;
    std::string pin_hash;
    std::string role_id;
    std::optional<std::string> outlet_id;
    std::string now;
};
Result<void> insert_member(db::Connection& conn, const NewMember& member);

struct MemberChange {
    std::optional<std::string> name;
    std::optional<std::string> quick_code;
    std::optional<std::string> role_id;
    std::optional<std::int64_t> is_active;
    std::optional<std::string> outlet_id;  // written as given (null clears)
    std::optional<std::string> pin_hash;
    std::string now;
};
Result<std::int64_t> update_member(db::Connection& conn, std::string_view id, std::string_view business_id,
                                   const MemberChange& change);
// Sets a new PIN hash and ends a lock-out.
Result<std::int64_t> replace_pin(db::Connection& conn, std::string_view id, std::string_view business_id,
                                 std::string_view pin_hash, std::string_view now);
Result<std::int64_t> delete_member(db::Connection& conn, std::string_view id, std::string_view business_id);

// Gives every member that names its role by the slug of a role of its
// business, and by no role's id, the id of the first stored role of that
// slug; the number of rows changed.
Result<std::int64_t> replace_role_slugs_with_ids(db::Connection& conn);

// The name of the member of that id, the caller's own (from its token):
// none for no such member.
Result<std::optional<std::string>> member_name(db::Connection& conn, std::string_view id);

}  // namespace plivon::staff::store
