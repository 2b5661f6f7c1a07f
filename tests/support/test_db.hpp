#pragma once
// A migrated database in a temporary folder, for tests of code below the
// HTTP layer.

#include <memory>

#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace plivon::test {

class TestDatabase {
public:
    // Migrated to the newest version, or up to `version` when given.
    explicit TestDatabase(int version = 0);
    db::DbPool& pool() const { return *pool_; }
    const std::shared_ptr<db::DbPool>& shared() const { return pool_; }
    db::PooledConnection conn() const;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::shared_ptr<db::DbPool> pool_;
};

}  // namespace plivon::test
