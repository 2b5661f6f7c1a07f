#include "support/statement_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace plivon::test {
namespace {

// SQLITE_TRACE_PROFILE comes once a run of a top-level statement has ended
// (stepped to its end or reset); the statement's step counter is read and
// cleared there, so each figure is one run's.
int on_trace(unsigned kind, void* context, void* statement, void* /*nanoseconds*/) {
    if (kind != SQLITE_TRACE_PROFILE) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    auto* log = static_cast<StatementLog*>(context);
    const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (log->recording() == StatementLog::Recording::with_values) {
        char* expanded = sqlite3_expanded_sql(stmt);
        if (expanded != nullptr) log->ran(expanded, steps);
        sqlite3_free(expanded);
        return 0;
    }
    const char* sql = sqlite3_sql(stmt);
    if (sql != nullptr) log->ran(sql, steps);
    return 0;
}

// Runs for every connection opened after it was registered.
int trace_new_connection(sqlite3* db, const char** /*error*/, const sqlite3_api_routines* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_trace, &StatementLog::install());
    return SQLITE_OK;
}

}  // namespace

StatementLog& StatementLog::install() {
    // Never destroyed: connections still open at exit point their hook at it.
    static StatementLog* const log = [] {
        auto* created = new StatementLog();
        // SQLite's registration takes the entry point as a bare function
        // pointer and calls it with the extension signature.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_new_connection));  // NOLINT
        return created;
    }();
    return *log;
}

void StatementLog::start(bool with_values) {
    const std::scoped_lock lock(mutex_);
    seen_.clear();
    with_values_ = with_values;
    recording_ = true;
}

StatementLog::Recording StatementLog::recording() {
    const std::scoped_lock lock(mutex_);
    if (!recording_) return Recording::off;
    return with_values_ ? Recording::with_values : Recording::statements;
}

std::map<std::string, StatementFigures> StatementLog::stop() {
    const std::scoped_lock lock(mutex_);
    recording_ = false;
    return std::exchange(seen_, {});
}

void StatementLog::ran(const char* sql, std::int64_t steps) {
    const std::scoped_lock lock(mutex_);
    if (!recording_) return;
    StatementFigures& f = seen_[sql];
    ++f.runs;
    f.most_steps = std::max(f.most_steps, steps);
}

}  // namespace plivon::test
