#pragma once
// Whether the account a token speaks for may still act: the check every
// protected request and every live-updates handshake makes after the token's
// own checks.
//
// A token's `sub` is a staff member's id or a user account's. A staff
// member's token is let in only while a live row of the token's business
// holds its id (active, not soft-deleted); a token whose id was ever a staff
// row's here (`known_staff_ids`, kept by a trigger when the row goes) and no
// longer names a live one of its business is refused, however the row went:
// a route, a pull, the outlet download, a business wipe, a restore. An id
// never known as a staff member's is a user account's, whose tokens this
// check leaves alone.
//
// What the check reads is kept in memory (db/kept.hpp) until a commit
// changes `staff_members` or `known_staff_ids`, whoever makes it; a request
// in between borrows no connection for it. The first request after such a
// commit reads it again, once.

#include <string_view>

#include "access/claims.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {

enum class MemberStanding {
    let_in,   // a live member of the token's business, or not a member's token
    refused,  // a member deactivated, soft-deleted, removed or of another business
    unknown,  // the kept rows are out of date and this thread must not wait to read them
};

// The standing of the account behind `caller`. A read that fails is logged
// and the rows read last from the same database decide (none read: let in),
// so that a failing database does not sign every till out.
MemberStanding member_standing(const runtime::AppState& state, const Claims& caller);

// Reads the members now unless they are kept (at start-up, so that the first
// request answered from memory alone finds them).
void keep_member_standings(const runtime::AppState& state);

// Ends the open live-updates sockets of every member whose tokens are now
// refused; returns how many it ended. Call after a commit that may have
// deactivated or removed members (the staff routes, a pull page, the outlet
// download, a business wipe): requests need no such call, a socket that is
// already open does.
std::size_t end_refused_live_sockets(const runtime::AppState& state);

}  // namespace plivon::access
