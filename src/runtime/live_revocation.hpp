#pragma once
// The open live-updates sockets by the staff member whose token opened them,
// so that a member who is deactivated or removed loses them at once, not
// only at the next handshake.
//
//   auto entry = register_live_listener(state, claims.sub, [..] { end it });
//   ...                                  // the socket keeps `entry` while open
//   end_live_listeners(state, [&](std::string_view staff) { return gone(staff); });

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plivon::runtime {

struct AppState;

// Held by a socket while it is open; letting it go forgets the socket.
using LiveListenerEntry = std::shared_ptr<void>;

// Registers a socket of `staff_id` served by `state`. `end` is called at most
// once, on the thread that sweeps; it must not block.
[[nodiscard]] LiveListenerEntry register_live_listener(const AppState& state, std::string staff_id,
                                                       std::function<void()> end);

// Ends every registered socket of `state` whose staff member `gone` names;
// returns how many it ended.
std::size_t end_live_listeners(const AppState& state, const std::function<bool(std::string_view staff_id)>& gone);

}  // namespace plivon::runtime
