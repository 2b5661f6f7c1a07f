#pragma once
// The desktop commands of the outlet bootstrap and pairing completion:
// `bootstrap_from_cloud` (starts a download in the background),
// `get_bootstrap_progress` and `device_pair_finish`.

#include "areas/desktop_commands/dispatcher.hpp"

namespace plivon::sync::bootstrap {

// Puts the three bodies into the dispatcher (in place of the ones that say
// they are not available).
void register_commands(desktop_commands::Dispatcher& dispatcher);

}  // namespace plivon::sync::bootstrap
