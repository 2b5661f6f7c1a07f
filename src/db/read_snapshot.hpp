#pragma once
// A read transaction held for the length of a scope.

#include "db/connection.hpp"

namespace plivon::db {

// A step's reads on one connection as one snapshot, as a single statement
// would see them: a read transaction from the first statement, ended when
// the reads are done (a connection that goes back to the pool inside one is
// rolled back). Nothing is opened when the connection is already inside a
// transaction: its reads are one snapshot already.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Connection& conn) : conn_(conn) {
        open_ = !conn_.in_transaction() && conn_.execute_batch("BEGIN").has_value();
    }
    ~ReadSnapshot() {
        if (open_) (void)conn_.execute_batch("COMMIT");
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    Connection& conn_;
    bool open_ = false;
};

}  // namespace plivon::db
