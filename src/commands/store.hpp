#pragma once
// The reads of the desktop commands. Writes of the key-value store go
// through runtime/kv.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::commands::store {

// Owners over the whole table, whatever their organisation.
std::expected<std::int64_t, db::DbError> count_owners(db::DbPool& pool);
// The stored `app_mode`, none when the row is absent.
std::expected<std::optional<std::string>, db::DbError> stored_app_mode(db::DbPool& pool);
// Rows waiting in the outbox.
std::expected<std::int64_t, db::DbError> count_pending_sync(db::DbPool& pool);

// The rows of the staff list commands, with their keys in reply order.
struct OutletListEntry {
    std::string id;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(OutletListEntry, (), (id, name))

struct RoleListEntry {
    std::string id;
    std::string business_id;
    std::string name;
    std::string slug;
    std::optional<std::string> permissions;  // as stored
};
BOOST_DESCRIBE_STRUCT(RoleListEntry, (), (id, business_id, name, slug, permissions))

struct StaffListEntry {
    std::string id;
    std::string business_id;
    std::string name;
    std::string staff_code;
    std::optional<std::string> role_id;
    std::int64_t is_active = 0;
    std::optional<std::string> outlet_id;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(StaffListEntry, (),
                      (id, business_id, name, staff_code, role_id, is_active, outlet_id, created_at, updated_at))

// The outlets, roles and staff of one business; staff narrowed to one
// outlet's own and those of every outlet when an outlet is given.
std::expected<std::vector<OutletListEntry>, db::DbError> list_outlets(db::DbPool& pool, const std::string& business_id);
std::expected<std::vector<RoleListEntry>, db::DbError> list_roles(db::DbPool& pool, const std::string& business_id);
std::expected<std::vector<StaffListEntry>, db::DbError> list_staff(db::DbPool& pool, const std::string& business_id,
                                                                   const std::optional<std::string>& outlet_id);

}  // namespace plivon::commands::store
