#pragma once
// The start-up status lives with the shell (platform/startup_status.hpp),
// where the desktop commands read it; the start-up code names it here.

#include "platform/startup_status.hpp"

namespace plivon::app {

using platform::get_startup_status;
using platform::record_startup_error;
using platform::set_startup_status;
using platform::StartupNotice;
using platform::StartupStatus;
using platform::StartupStatusSlot;

}  // namespace plivon::app
