#pragma once
// Records the statements SQLite runs on every connection the process opens
// once the log is installed (the server's pool, its writer, a test's own):
// each distinct statement's text, how often it ran and the most
// virtual-machine steps one run of it took. A test installs the log before it
// starts the server, records around the requests it drives, and then looks
// at what ran: the plans of those statements, or how their work grows with
// the data. Installed, it takes over every statement's step counter for the
// rest of the process (each run's is read and cleared), so a test that reads
// those counters itself belongs to another test executable.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace plivon::test {

struct StatementFigures {
    std::int64_t runs = 0;
    std::int64_t most_steps = 0;  // of one run, SQLite's SQLITE_STMTSTATUS_VM_STEP
};

class StatementLog {
public:
    // The process's log; connections opened from the first call on are
    // traced (it lives as long as the process, as their trace hooks do).
    static StatementLog& install();

    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // Forgets what was recorded and records from now on. With
    // `with_values` a statement is recorded with the values bound to it
    // (each key of a key-value read apart), else as written.
    void start(bool with_values = false);
    // Stops recording and hands over what was recorded, by statement text.
    std::map<std::string, StatementFigures> stop();

    // What is recorded now.
    enum class Recording { off, statements, with_values };
    Recording recording();
    // Called by SQLite's trace hook at the end of each run of a statement.
    void ran(const char* sql, std::int64_t steps);

private:
    StatementLog() = default;

    std::mutex mutex_;
    bool recording_ = false;
    bool with_values_ = false;
    std::map<std::string, StatementFigures> seen_;
};

}  // namespace plivon::test
