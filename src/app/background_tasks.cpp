#include "app/background_tasks.hpp"

#include <chrono>

#include "areas/backups/service.hpp"
#include "areas/notifications/evaluator.hpp"
#include "areas/scanners/service.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "platform/memory.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::app {

void start_background_tasks(runtime::AppState& state, std::chrono::milliseconds malloc_trim_period) {
    notifications::start_notification_evaluator(state);
    scanners::start_barcode_listeners(state);
    backups::start_backup_scheduler(state);
    state.tasks().every("malloc-trim", malloc_trim_period, [&state](const runtime::StopSignal&) {
        // The database's page caches first, when the outlet has gone quiet:
        // what they give back is then handed to the system with the rest.
        if (state.pool) state.pool->release_idle_memory();
        platform::trim_malloc();
    });
}

}  // namespace plivon::app
