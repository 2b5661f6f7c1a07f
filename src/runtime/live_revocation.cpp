#include "runtime/live_revocation.hpp"

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::runtime {
namespace {

struct Listener {
    const AppState* state;
    std::string staff_id;
    std::function<void()> end;
    bool ended = false;
};

// One for the process: a test may run several servers in it, each sweeps
// only its own sockets.
struct Registry {
    std::mutex mutex;
    std::list<Listener> listeners;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

LiveListenerEntry register_live_listener(const AppState& state, std::string staff_id, std::function<void()> end) {
    Registry& reg = registry();
    std::list<Listener>::iterator it;
    {
        std::lock_guard lock(reg.mutex);
        it = reg.listeners.insert(reg.listeners.end(), Listener{&state, std::move(staff_id), std::move(end)});
    }
    return LiveListenerEntry(static_cast<void*>(nullptr), [it](void*) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.listeners.erase(it);
    });
}

std::size_t end_live_listeners(const AppState& state, const std::function<bool(std::string_view staff_id)>& gone) {
    std::vector<std::function<void()>> ends;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        for (Listener& listener : reg.listeners) {
            if (listener.ended || listener.state != &state || !gone(listener.staff_id)) continue;
            listener.ended = true;
            ends.push_back(listener.end);
        }
    }
    // Outside the lock: an end may let its socket go, which unregisters it.
    for (auto& end : ends) end();
    return ends.size();
}

}  // namespace plivon::runtime
