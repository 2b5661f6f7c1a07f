#include "access/member_standing.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "access/claims.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/no_wait.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/kept.hpp"
#include "db/pool.hpp"
#include "runtime/app_state.hpp"
#include "runtime/live_revocation.hpp"

namespace plivon::access {
namespace {

constexpr std::string_view kStandingTarget = log::target::kPermissions;

// Every id known as a staff member's, with the business of its row and
// whether that row is live; an id whose row is gone is not live.
struct Member {
    std::string business_id;
    bool live = false;
};
struct Members {
    std::unordered_map<std::string, Member, db::detail::TransparentStringHash, std::equal_to<>> by_id;
};
using MembersPtr = std::shared_ptr<const Members>;

struct MemberRow {
    std::string id;
    std::optional<std::string> business_id;
    bool live = false;
};
BOOST_DESCRIBE_STRUCT(MemberRow, (), (id, business_id, live))

// A member is refused once deactivated (is_active 0) or soft-deleted.
constexpr std::string_view kReadMembers =
    "SELECT id, business_id, is_active != 0 AND deleted_at IS NULL AS live FROM staff_members "
    "UNION ALL "
    "SELECT k.id, NULL AS business_id, 0 AS live FROM known_staff_ids k "
    "WHERE NOT EXISTS (SELECT 1 FROM staff_members s WHERE s.id = k.id)";

std::expected<MembersPtr, db::DbError> read_members(db::Connection& conn) {
    auto rows = conn.query_all<MemberRow>(kReadMembers);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto members = std::make_shared<Members>();
    members->by_id.reserve(rows->size());
    for (MemberRow& row : *rows) {
        members->by_id.insert_or_assign(std::move(row.id), Member{std::move(row.business_id).value_or(""), row.live});
    }
    return members;
}

// The members as the database holds them now, kept between the commits that
// change them. One value per process; a value read from another pool (a
// restore's, another test server's) is not taken for this one's.
db::KeptValues<MembersPtr>& kept_members() {
    static db::KeptValues<MembersPtr> kept(16);
    return kept;
}

// What was read last, for when a read fails.
struct LastRead {
    std::mutex mutex;
    std::uint64_t database = 0;
    MembersPtr members;
};
LastRead& last_read() {
    static LastRead last;
    return last;
}

// None: this thread must not wait and the kept members are out of date.
// Null: nothing is known (the database cannot be read and never was).
std::optional<MembersPtr> current_members(db::DbPool& pool) {
    if (std::optional<MembersPtr> kept = kept_members().kept(pool, {})) return kept;
    if (base::must_not_wait()) return std::nullopt;
    auto members = kept_members().get(pool, {}, read_members);
    LastRead& last = last_read();
    std::lock_guard lock(last.mutex);
    if (members) {
        last.database = pool.serial();
        last.members = *members;
        return std::move(*members);
    }
    log::warn(kStandingTarget, "could not read the staff members that tokens name: {}", members.error().text());
    if (last.database == pool.serial()) return last.members;
    return MembersPtr{};
}

// A member not found, or nothing known, is let in.
MemberStanding standing_in(const MembersPtr& members, const Claims& caller) {
    if (!members) return MemberStanding::let_in;
    const auto it = members->by_id.find(caller.sub);
    if (it == members->by_id.end()) return MemberStanding::let_in;
    const Member& member = it->second;
    return member.live && member.business_id == caller.business_id ? MemberStanding::let_in : MemberStanding::refused;
}

}  // namespace

MemberStanding member_standing(const runtime::AppState& state, const Claims& caller) {
    if (!state.pool) return MemberStanding::let_in;
    // Every request asks: judged on the kept members in place while they
    // stand, with no copy of them made.
    const auto judge = [&](const MembersPtr& members) { return standing_in(members, caller); };
    if (const auto kept = kept_members().peek(*state.pool, {}, judge)) return *kept;
    const std::optional<MembersPtr> members = current_members(*state.pool);
    if (!members) return MemberStanding::unknown;
    return standing_in(*members, caller);
}

void keep_member_standings(const runtime::AppState& state) {
    if (state.pool) (void)current_members(*state.pool);
}

std::size_t end_refused_live_sockets(const runtime::AppState& state) {
    if (!state.pool) return 0;
    const std::optional<MembersPtr> members = current_members(*state.pool);
    if (!members || !*members) return 0;
    // A socket's handshake checked its business; a row keeps its business.
    return runtime::end_live_listeners(state, [&](std::string_view staff_id) {
        const auto it = (**members).by_id.find(staff_id);
        return it != (**members).by_id.end() && !it->second.live;
    });
}

}  // namespace plivon::access
