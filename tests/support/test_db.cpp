#include "support/test_db.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {
namespace {

// Migrating a new database takes about 100 ms; tests copy one migrated
// template file instead (opening a current database takes a millisecond).
const std::filesystem::path& migrated_template() {
    // Removed at the end of the process, like every test's own folder.
    static TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        auto pool = db::open_pool(dir / "plivon.db");
        if (!pool) throw std::runtime_error("open_pool: " + pool.error());
        if (auto m = db::run_migrations(**pool); !m) throw std::runtime_error("run_migrations: " + m.error());
        (void)(*pool)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        (*pool)->close();
    });
    static const std::filesystem::path path = dir / "plivon.db";
    return path;
}

}  // namespace

TestDatabase::TestDatabase(int version) {
    const auto file = dir_ / "plivon.db";
    if (version <= 0) std::filesystem::copy_file(migrated_template(), file);
    auto pool = db::open_pool(file);
    if (!pool) throw std::runtime_error("open_pool: " + pool.error());
    pool_ = *pool;
    auto migrated = version > 0 ? db::run_migrations(*pool_, db::embedded_migrations_up_to(version))
                                : db::run_migrations(*pool_);
    if (!migrated) throw std::runtime_error("run_migrations: " + migrated.error());
}

db::PooledConnection TestDatabase::conn() const {
    auto c = pool_->acquire();
    if (!c) throw std::runtime_error("acquire: " + c.error().text());
    return std::move(*c);
}

}  // namespace plivon::test
