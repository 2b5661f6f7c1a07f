#pragma once
// The database layer in one include: pool, connections, migrations, start-up.

#include "db/connection.hpp"   // IWYU pragma: export
#include "db/error.hpp"        // IWYU pragma: export
#include "db/fifo_mutex.hpp"   // IWYU pragma: export
#include "db/migrations.hpp"   // IWYU pragma: export
#include "db/pool.hpp"         // IWYU pragma: export
#include "db/startup.hpp"      // IWYU pragma: export
