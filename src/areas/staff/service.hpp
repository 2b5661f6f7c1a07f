#pragma once
// Staff members of a business: list, read, create, update, delete and PIN
// reset, each write with its outbox row in the same transaction and a read
// back on that transaction's connection. Every statement is scoped to the
// caller's business. PINs are kept only as bcrypt hashes, made before the
// write lock is taken.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/staff/records.hpp"  // IWYU pragma: export
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/rare_cache.hpp"
#include "outbox/cloud_merge.hpp"
#include "runtime/app_state.hpp"

namespace plivon::staff {

// Four random decimal digits (leading zeros kept).
std::string generate_temporary_pin();

// Every member of the business, deactivated and deleted ones included.
std::expected<std::vector<StaffMember>, common::Error> list_staff(runtime::AppState& state,
                                                                  const access::Claims& caller);
std::expected<StaffMember, common::Error> get_staff(runtime::AppState& state, const access::Claims& caller,
                                                    std::string_view id);
std::expected<StaffMember, common::Error> create_staff(runtime::AppState& state, const access::Claims& caller,
                                                       const CreateStaffRequest& request);
std::expected<StaffMember, common::Error> update_staff(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view id, const UpdateStaffRequest& request);
std::expected<void, common::Error> delete_staff(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view id);
// A new four-digit PIN, which also ends a lock-out; the PIN exists in clear
// only in the reply.
std::expected<TemporaryPasswordResponse, common::Error> reset_staff_pin(runtime::AppState& state,
                                                                        const access::Claims& caller,
                                                                        std::string_view id);

// The PIN lockout counters of a staff member, on the sign-in's transaction:
// cleared after a right PIN; after a wrong one, the failures so far and the
// end of a lock (none: not locked).
std::expected<void, db::DbError> clear_pin_failures(db::Connection& conn, std::string_view staff_id);
std::expected<void, db::DbError> set_pin_failures(db::Connection& conn, std::string_view staff_id, std::int64_t count,
                                                  const std::optional<std::string>& locked_until);

// At start-up, in one transaction: every member whose `role_id` holds the
// slug of a role of its business (and no role's id) is given that role's id,
// the first stored role of the slug, as its sign-in takes it. A slug that
// names no role is left as it is. Neither `updated_at` nor the outbox is
// touched: the member's rights do not change. The number of rows changed;
// a second run changes none.
std::expected<std::int64_t, db::DbError> replace_role_slugs_with_ids(db::DbPool& pool);

// A staff member's name (none for no such member, or when it cannot be
// read), on the step's connection; kept in memory between changes of the
// staff rows (see db/rare_cache.hpp).
std::optional<std::string> staff_name(const db::RareRead& rare, std::string_view staff_id);

// The cloud's row, merged on the caller's transaction (outbox/cloud_merge.hpp);
// a row held here by another business is never changed, and nothing is
// recorded in the outbox.
// The pull stores a member newer than the one held here, and a deactivation
// even when the rest of the row is older. The snapshot's member replaces the
// row that collides with it (on its id or a unique key); the snapshot is one
// outlet's, so its members are written under that outlet and without a user
// (`user_id` is not written). Both keep the cloud's `deleted_at`, so a member
// the cloud deleted stays deleted here, and either way the member's
// `role_id` is the id of the role the cloud names (roles::role_id_to_store).
std::expected<outbox::Merged, db::DbError> merge_cloud_staff_member(db::Connection& conn, const CloudStaffMember& r,
                                                                    outbox::MergeMode mode);

}  // namespace plivon::staff
