#pragma once
// The periodic tasks the start-up routine registers on the state's task
// runner once the server listens; the runner's stop at shutdown ends them.

#include <chrono>

#include "platform/memory.hpp"
#include "runtime/app_state.hpp"

namespace plivon::app {

// The notification evaluator, the barcode scanner listeners, the backup
// scheduler, and the heap's free memory handed back every `malloc_trim_period`.
void start_background_tasks(runtime::AppState& state,
                            std::chrono::milliseconds malloc_trim_period = platform::kMallocTrimPeriod);

}  // namespace plivon::app
