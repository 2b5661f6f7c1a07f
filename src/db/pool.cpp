#include "db/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/no_wait.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/gathered_log.hpp"
#include "db/private_files.hpp"
#include "db/writer.hpp"

namespace plivon::db {
namespace {
constexpr std::string_view kPoolTarget = log::target::kDatabase;

std::atomic<bool> g_nested_borrow_check{false};
std::atomic<bool> g_reader_write_check{false};
std::atomic<std::uint64_t> next_pool_serial{1};

// Whether an authorizer's action changes the schema of the main database.
bool changes_schema(int action, const char* schema) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_ALTER_TABLE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE: return schema == nullptr || std::strcmp(schema, "main") == 0;
        default: return false;
    }
}

// The pools this thread holds a connection of, once per borrow.
thread_local std::vector<const DbPool*> t_held;
thread_local std::uint64_t t_borrows = 0;
}  // namespace

std::uint64_t borrows_on_this_thread() noexcept { return t_borrows; }

void set_nested_borrow_check(bool on) noexcept { g_nested_borrow_check.store(on, std::memory_order_relaxed); }

bool nested_borrow_check() noexcept { return g_nested_borrow_check.load(std::memory_order_relaxed); }

void set_reader_write_check(bool on) noexcept { g_reader_write_check.store(on, std::memory_order_relaxed); }

bool reader_write_check() noexcept { return g_reader_write_check.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
    conn_->guard_writes(reader_write_check() ? &pool_->writer_lock_ : nullptr);
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      counted_(std::exchange(other.counted_, false)),
      borrower_(other.borrower_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        counted_ = std::exchange(other.counted_, false);
        borrower_ = other.borrower_;
    }
    return *this;
}

void PooledConnection::uncount() noexcept {
    if (!counted_) return;
    counted_ = false;
    // A borrow given back on another thread was never in this thread's list.
    if (borrower_ != std::this_thread::get_id()) return;
    const auto it = std::find(t_held.begin(), t_held.end(), pool_.get());
    if (it != t_held.end()) t_held.erase(it);
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
    if (conn_ && pool_) {
        uncount();
        pool_->release(std::move(conn_), true);
    }
    conn_.reset();
    pool_.reset();
}

void PooledConnection::discard() noexcept {
    if (conn_ && pool_) {
        uncount();
        pool_->release(std::move(conn_), false);
    }
    conn_.reset();
    pool_.reset();
}

// ---------------------------------------------------------------- DbPool

DbPool::DbPool(Passkey, std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)),
      options_(options),
      serial_(next_pool_serial.fetch_add(1, std::memory_order_relaxed)),
      writer_(std::make_unique<GroupWriter>(*this)) {
    // No commit seen yet: the log's size is not known.
    log_pages_.store(-1, std::memory_order_relaxed);
}

DbPool::~DbPool() {
    // The step belongs to a close while the program runs on; a pool that is
    // going away takes nobody's last write.
    {
        std::lock_guard lk(mu_);
        before_close_ = nullptr;
    }
    close();
    if (reaper_.joinable()) reaper_.join();
}

struct DbPool::CommitWatch {
    DbPool* pool = nullptr;
    Connection* conn = nullptr;        // told the tables its statements read
    std::vector<std::string> changed;  // tables of "main", each once
    bool schema_changed = false;       // a statement that changes the schema was prepared
    std::string dropping;              // the table a DROP being prepared names
};

void DbPool::on_row_change(void* watch, int /*op*/, const char* schema, const char* table, sqlite3_int64 /*rowid*/) {
    if (schema == nullptr || table == nullptr || std::strcmp(schema, "main") != 0) return;
    auto& changed = static_cast<CommitWatch*>(watch)->changed;
    // A statement changes one table row after row: the last one first.
    if (!changed.empty() && changed.back() == table) return;
    if (std::find(changed.begin(), changed.end(), std::string_view(table)) != changed.end()) return;
    changed.emplace_back(table);
}

void DbPool::on_rollback(void* watch) { static_cast<CommitWatch*>(watch)->changed.clear(); }

int DbPool::on_authorize(void* watch, int action, const char* a, const char* /*b*/, const char* schema,
                         const char* /*trigger*/) {
    auto* w = static_cast<CommitWatch*>(watch);
    // A statement is prepared before it runs (and again after a schema
    // change): the schema change it makes counts at the next commit. Kept
    // until then even past a rollback, which may have come first.
    if (changes_schema(action, schema)) w->schema_changed = true;
    switch (action) {
        case SQLITE_READ: w->conn->note_read(schema, a); return SQLITE_OK;
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_VTABLE:
            // A DROP asks next for the DELETE of the same table, and an
            // answer other than SQLITE_OK to that drops nothing.
            w->dropping.assign(a != nullptr ? a : "");
            return SQLITE_OK;
        case SQLITE_DELETE: {
            // A DELETE of a whole table may be done by truncating it, which
            // the update hook does not see; SQLITE_IGNORE has every row
            // deleted one by one instead, and changes nothing else. SQLite's
            // own tables (the schema a DROP deletes from) are left alone.
            const bool as_asked = a == nullptr || std::strncmp(a, "sqlite_", 7) == 0 || w->dropping == a;
            w->dropping.clear();
            return as_asked ? SQLITE_OK : SQLITE_IGNORE;
        }
        default: return SQLITE_OK;
    }
}

void DbPool::count_commit(const std::vector<std::string>& tables) {
    std::unique_lock lock(commits_mu_);
    for (const std::string& table : tables) {
        if (auto it = commits_.find(table); it != commits_.end()) {
            ++it->second;
        } else {
            commits_.emplace(table, 1);
        }
    }
    commit_epoch_.fetch_add(1, std::memory_order_release);
}

template <class Name>
std::optional<DbPool::StampAt> DbPool::stamp_of(std::span<const Name> tables) const {
    if (!counts_commits_.load(std::memory_order_relaxed)) return std::nullopt;
    std::shared_lock lock(commits_mu_);
    // The epoch is raised only with the lock held alone: the one read here
    // is the one these counts were made at.
    StampAt at{forgotten_, commit_epoch_.load(std::memory_order_relaxed)};
    for (const Name& table : tables) {
        if (auto it = commits_.find(std::string_view(table)); it != commits_.end()) at.stamp += it->second;
    }
    return at;
}

std::optional<std::uint64_t> DbPool::commit_stamp(std::span<const std::string_view> tables) const {
    return stamp_of(tables).transform([](const StampAt& at) { return at.stamp; });
}

std::optional<std::uint64_t> DbPool::commit_stamp(std::span<const std::string> tables) const {
    return stamp_of(tables).transform([](const StampAt& at) { return at.stamp; });
}

std::optional<DbPool::StampAt> DbPool::commit_stamp_at(std::span<const std::string> tables) const {
    return stamp_of(tables);
}

std::optional<std::uint64_t> DbPool::commit_epoch() const {
    if (!counts_commits_.load(std::memory_order_relaxed)) return std::nullopt;
    // Raised inside the lock's exclusive hold with the counts, so a read of
    // it after some counts were read (under the lock) sees every commit
    // they saw, and one before them sees none that they miss.
    return commit_epoch_.load(std::memory_order_acquire);
}

void DbPool::forget_kept() noexcept {
    std::unique_lock lock(commits_mu_);
    ++forgotten_;
    commit_epoch_.fetch_add(1, std::memory_order_release);
}

int DbPool::on_wal_commit(void* watch, sqlite3* /*db*/, const char* schema, int pages) {
    auto* w = static_cast<CommitWatch*>(watch);
    auto* self = w->pool;
    // SQLite calls this once the commit has taken place, before the
    // statement that committed returns: whoever learns of the commit from
    // that statement (a write's caller, answered after its batch's commit)
    // finds the counts raised.
    if (schema != nullptr && std::strcmp(schema, "main") == 0) {
        if (w->schema_changed) {
            w->schema_changed = false;
            self->forget_kept();
        }
        if (!w->changed.empty()) {
            self->count_commit(w->changed);
            w->changed.clear();
        }
    }
    self->commits_since_release_.fetch_add(1, std::memory_order_relaxed);
    // A log smaller than at the last commit was started over by this one
    // (commits come one at a time, under the writer lock).
    if (pages < self->log_pages_.exchange(pages, std::memory_order_relaxed)) {
        self->log_restarts_.fetch_add(1, std::memory_order_relaxed);
    }
    // While readers keep the log from starting over it stays above the mark;
    // a new checkpoint is due only once another 1,000 pages have come since
    // the last one, not on every commit.
    const int last = self->checkpointed_pages_.load(std::memory_order_relaxed);
    const bool grown = pages < last || pages - last >= kCheckpointPages;
    if (pages >= kCheckpointPages && grown) self->ask_for_checkpoint();
    return SQLITE_OK;
}

void DbPool::ask_for_checkpoint() {
    if (checkpoint_due_.exchange(true)) return;
    std::lock_guard lk(checkpoint_mu_);
    checkpoint_cv_.notify_one();
}

void DbPool::on_writer_idle() {
    // A restart left for later is tried when the writers stop, but not again
    // and again for every lone commit: only once the log has grown a little
    // since the last try.
    if (!restart_owed_.load(std::memory_order_relaxed)) return;
    const int pages = log_pages_.load(std::memory_order_relaxed);
    if (pages - restart_tried_at_.load(std::memory_order_relaxed) < kIdleRetryPages) return;
    ask_for_checkpoint();
}

void DbPool::checkpoint_loop() {
    std::unique_ptr<Connection> conn;
    std::unique_lock lk(checkpoint_mu_);
    for (;;) {
        checkpoint_cv_.wait(lk, [&] { return checkpoint_stop_ || checkpoint_due_.load(); });
        if (checkpoint_stop_) break;
        checkpoint_due_ = false;
        lk.unlock();
        if (!conn) {
            auto opened = Connection::open(path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
            // A connection learns that the file is in WAL mode on its first
            // read; until then a checkpoint on it does nothing.
            if (opened && (*opened)->execute_batch("SELECT 1 FROM sqlite_schema LIMIT 1")) {
                // How long it waits for readers is set by each checkpoint
                // (see checkpoint_now): a request's reads finish in
                // milliseconds, and a long one (a report) only leaves the log
                // to the next checkpoint.
                conn = std::move(*opened);
            } else if (opened) {
                log::warn(kPoolTarget, "checkpoint connection: {}", (*opened)->last_error().text());
            } else {
                log::warn(kPoolTarget, "checkpoint connection: {}", opened.error().text());
            }
        }
        if (conn) checkpoint_now(conn->raw());
        lk.lock();
        ++checkpoint_rounds_;
        rounds_cv_.notify_all();
    }
    lk.unlock();
    conn.reset();
}

void DbPool::hold_writes_at_log_bound() {
    // Held from one checkpoint's step short of the bound, so that the batch
    // that comes then, and the restart's own tail, still fit under it.
    const int pages = log_pages_.load(std::memory_order_relaxed);
    if (pages < 2 * options_.insist_log_pages - kCheckpointPages) return;
    // Copied whole by the last insisting checkpoint: the coming commit starts
    // the log over (or a later restart does, the readers permitting).
    if (pages <= copied_whole_at_.load(std::memory_order_relaxed)) return;
    // A marked long read, or readers that foiled the insisting restarts
    // several times in a row, keep the log from starting over however long
    // the writes waited.
    if (long_reads_.load(std::memory_order_acquire) > 0 || readers_foiled_restart_.load(std::memory_order_relaxed))
        return;
    std::unique_lock lk(checkpoint_mu_);
    const std::uint64_t round = checkpoint_rounds_;
    if (checkpoint_stop_ || round == bound_wait_gave_up_) return;
    batches_held_at_bound_.fetch_add(1, std::memory_order_relaxed);
    checkpoint_due_.store(true);
    checkpoint_cv_.notify_one();
    const auto ended = [&] { return checkpoint_stop_ || checkpoint_rounds_ != round; };
    if (!rounds_cv_.wait_for(lk, kLogBoundWait, ended)) {
        bound_wait_gave_up_ = round;
        log::warn(kPoolTarget,
                  "the log holds {} pages, near its bound, and no checkpoint ended within {} ms: writes go on", pages,
                  kLogBoundWait.count());
    }
}

namespace {
// How long a restart waits for the readers still inside the log: while no
// writer waits, briefly (and not at all once one comes); once the log is past
// PoolOptions::insist_log_pages, longer (and longer again, up to five times,
// after each insisting one that the readers foiled).
constexpr auto kRestartWaitIdle = std::chrono::milliseconds(5);
constexpr auto kRestartWaitInsist = std::chrono::milliseconds(50);
// Insisting restarts foiled in a row (waiting 50, 100 and 150 ms for the
// readers) after which the writes near the log's bound are no longer held
// for the next: a reader that stayed that long is a long one (a report), not
// one a busy machine paused for a moment.
constexpr int kFoilsBeforeWritesGoOn = 3;

struct RestartWait {
    std::chrono::steady_clock::time_point deadline;
    // Null when writers do not end the wait.
    DbPool* give_way_to = nullptr;
    // The first and the last call of the busy handler: how long the restart
    // waited for readers.
    std::chrono::steady_clock::time_point first_busy{};
    std::chrono::steady_clock::time_point last_busy{};
};

// A busy handler that retries every 100 us until the deadline, or until a
// writer comes: SQLite's own sleeps (1, 2, 5, 10 ms...) would keep the
// writers waiting long after the last reader left.
int busy_until(void* context, int /*count*/) {
    auto& wait = *static_cast<RestartWait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (wait.first_busy == std::chrono::steady_clock::time_point{}) wait.first_busy = now;
    wait.last_busy = now;
    if (now >= wait.deadline) return 0;
    if (wait.give_way_to != nullptr && wait.give_way_to->writers_waiting()) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}
// Before a restart: passes while the writers go on, at most this many, until
// no more than this many pages are left to copy.
constexpr int kCatchUpPasses = 4;
constexpr int kCatchUpPages = 256;
// Between two passes while a reader holds an old snapshot.
constexpr auto kCatchUpPause = std::chrono::milliseconds(1);

// Writes the database file and the log to the disk through the checkpoint
// connection's own files (a descriptor of the database opened and closed
// beside SQLite's would drop its locks): what a sync after them must write
// is then only what came since.
void sync_to_disk(sqlite3* db) {
    for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", op, static_cast<void*>(&file)) != SQLITE_OK || file == nullptr ||
            file->pMethods == nullptr) {
            continue;
        }
        if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
            log::warn(kPoolTarget, "checkpoint: syncing {} failed: {}",
                      op == SQLITE_FCNTL_FILE_POINTER ? "the database" : "the log", sqlite3_errstr(rc));
        }
    }
}
}  // namespace

void DbPool::checkpoint_now(sqlite3* db) {
    // First the bulk of the log, while requests go on writing: a passive
    // checkpoint copies what no reader still needs, takes no writer lock and
    // waits for nobody.
    int log_pages = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
    if (rc != SQLITE_OK) {
        if (rc != SQLITE_BUSY) log::warn(kPoolTarget, "checkpoint failed: {}", sqlite3_errmsg(db));
        return;
    }
    // The next one is due 1,000 pages from here, whether or not the log
    // starts over below: a reader that keeps it from starting over does not
    // make every following commit ask again.
    checkpointed_pages_.store(log_pages, std::memory_order_relaxed);
    restart_tried_at_.store(log_pages, std::memory_order_relaxed);
#ifdef PLIVON_PROFILE_WRITER
    const auto profile = [&](auto&& count) {
        std::lock_guard p(checkpoint_profile_mu_);
        count(checkpoint_profile_);
    };
    profile([](CheckpointProfile& p) { ++p.passive; });
#endif
    // Then the log is started over: the pages committed meanwhile are copied
    // with the writers held back and the readers still inside the log are
    // waited for, so that the next writer writes from its start. Without
    // this the log grows for as long as the tills keep reading and writing
    // (a passive checkpoint never catches up with writers that never stop,
    // and SQLite's own checkpoint on commit can never start the log over
    // while some reader is always inside it) and every read and write slows
    // with it.
    //
    // That holds the writers back, so it is done only while none waits,
    // without queueing for the lock, and it gives way as soon as one comes;
    // a restart left for later is tried again when the writers stop. Only
    // once the log has passed insist_log_pages does it take its turn among the
    // writers, so that the log stays bounded under a load that never pauses;
    // what it does before it takes the lock, and what it leaves to the next
    // writer, keeps that turn short (below).
    //
    // A marked long read (see LongRead) would foil the restart however long
    // it waited: it is owed until the read ends.
    if (log_pages < kCheckpointPages) {
        // Short enough (it started over meanwhile): nothing is owed.
        restart_owed_.store(false, std::memory_order_relaxed);
        return;
    }
    if (long_reads_.load(std::memory_order_acquire) > 0) {
#ifdef PLIVON_PROFILE_WRITER
        profile([](CheckpointProfile& p) { ++p.restarts_skipped; });
#endif
        restart_owed_.store(true, std::memory_order_relaxed);
        return;
    }
    const bool insist = log_pages >= options_.insist_log_pages;
    if (insist) {
        // The restart copies what the passes have not, and syncs it, with
        // the writers held back: more passes first, while they go on, each
        // copying what came during the one before, until what is left is a
        // few batches.
        for (int pass = 0; pass < kCatchUpPasses; ++pass) {
            // The log as the last commit left it, against what is copied. A
            // pass that copied less than it found was held back by a reader
            // of an older snapshot, which the restart would wait for with the
            // writers held back: another pass comes after a moment instead.
            const int now = log_pages_.load(std::memory_order_relaxed);
            if (now < log_pages || (now - copied <= kCatchUpPages && copied == log_pages)) break;
            if (copied < log_pages) std::this_thread::sleep_for(kCatchUpPause);
            int again_pages = 0;
            int again_copied = 0;
            if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &again_pages, &again_copied) !=
                    SQLITE_OK ||
                again_pages < log_pages) {
                break;
            }
            log_pages = again_pages;
            copied = again_copied;
#ifdef PLIVON_PROFILE_WRITER
            profile([](CheckpointProfile& p) { ++p.passive; });
#endif
        }
        // What the passes copied into the database file, and the log's
        // frames, are written to the disk now, while the writers go on: a
        // pass syncs the database only when it has copied the whole log, and
        // the restart would otherwise write all of it back with them held
        // back.
        sync_to_disk(db);
    }
    std::unique_lock writer(writer_lock_, std::defer_lock);
#ifdef PLIVON_PROFILE_WRITER
    const auto lock_from = Clock::now();
#endif
    if (insist) {
        writer.lock();
    } else if (writers_waiting() || !writer.try_lock()) {
#ifdef PLIVON_PROFILE_WRITER
        profile([](CheckpointProfile& p) { ++p.restarts_skipped; });
#endif
        restart_owed_.store(true, std::memory_order_relaxed);
        return;
    }
    if (const int now = log_pages_.load(std::memory_order_relaxed); now >= 0 && now < log_pages) {
        // A writer started the log over while this one waited for the lock
        // (the writer lock held, no commit is under way: the last one's
        // count is the log's): the restart would only copy what came since.
        writer.unlock();
        restart_owed_.store(false, std::memory_order_relaxed);
        return;
    }
    if (const int now = log_pages_.load(std::memory_order_relaxed); !insist && now > log_pages) {
        // Batches were committed after the pass above: the restart would
        // copy them and sync the database with the writers held back (a few
        // milliseconds, and as long as the disk takes to sync), longer than
        // the writers' pause it came in. It is left to the next pause, and
        // the insisting one bounds the log.
        writer.unlock();
#ifdef PLIVON_PROFILE_WRITER
        profile([](CheckpointProfile& p) { ++p.restarts_skipped; });
#endif
        restart_owed_.store(true, std::memory_order_relaxed);
        return;
    }
#ifdef PLIVON_PROFILE_WRITER
    const auto held_from = Clock::now();
    const auto lock_wait = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(held_from - lock_from).count());
    // Left to copy with the writers held back (no commit comes while the
    // lock is held: the last one's count is the log's).
    const auto tail = static_cast<std::uint64_t>(std::max(0, log_pages_.load(std::memory_order_relaxed) - copied));
#endif
    RestartWait wait;
    if (insist) {
        // Each insisting restart in a row that the readers foil waits longer
        // for them.
        wait.deadline = std::chrono::steady_clock::now() + kRestartWaitInsist * std::min(failed_restarts_ + 1, 5);
    } else {
        wait.deadline = std::chrono::steady_clock::now() + kRestartWaitIdle;
        wait.give_way_to = this;
    }
    // An insisting restart leaves the start of the log to the writer that
    // comes next: it copies the last frames (a full checkpoint, waiting only
    // for the readers of older snapshots), and the next writer, finding the
    // whole log copied and no reader left inside it, starts it over as it
    // commits, at no cost. The readers that came meanwhile have until then
    // to end, with no writer held back for them. Only when that did not
    // happen since the last such checkpoint does it start the log over
    // itself, waiting for every reader inside it.
    const bool leave_to_writer = insist && !(left_to_writer_ &&
                                             log_restarts_.load(std::memory_order_relaxed) == restarts_when_left_);
    sqlite3_busy_handler(db, &busy_until, &wait);
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, leave_to_writer ? SQLITE_CHECKPOINT_FULL : SQLITE_CHECKPOINT_RESTART,
                                   &log_pages, &copied);
    sqlite3_busy_handler(db, nullptr, nullptr);
    // Before the writers go on: the batch that starts the log over is not
    // held at its bound.
    if (rc == SQLITE_OK && copied == log_pages) copied_whole_at_.store(log_pages, std::memory_order_relaxed);
    const std::uint64_t restarts = log_restarts_.load(std::memory_order_relaxed);
    writer.unlock();
    left_to_writer_ = leave_to_writer && rc == SQLITE_OK;
    restarts_when_left_ = restarts;
    if (rc == SQLITE_OK) {
        restart_owed_.store(false, std::memory_order_relaxed);
        failed_restarts_ = 0;
        readers_foiled_restart_.store(false, std::memory_order_relaxed);
    } else {
        restart_owed_.store(true, std::memory_order_relaxed);
        if (insist) {
            // The readers foiled it: the next insisting one comes 500 pages
            // later, not 1,000.
            ++failed_restarts_;
            if (failed_restarts_ >= kFoilsBeforeWritesGoOn)
                readers_foiled_restart_.store(true, std::memory_order_relaxed);
            checkpointed_pages_.store(log_pages - kCheckpointPages / 2, std::memory_order_relaxed);
        }
    }
#ifdef PLIVON_PROFILE_WRITER
    const auto held = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - held_from).count());
    profile([&](CheckpointProfile& p) {
        ++p.restarts;
        if (insist) ++p.restarts_insisted;
        if (left_to_writer_) ++p.restarts_left_to_writer;
        if (rc != SQLITE_OK) ++p.restarts_foiled;
        p.held_ns += held;
        p.held_max_ns = std::max(p.held_max_ns, held);
        p.tail_pages += tail;
        p.busy_ns += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wait.last_busy - wait.first_busy).count());
        p.lock_wait_ns += lock_wait;
    });
#endif
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) log::warn(kPoolTarget, "checkpoint failed: {}", sqlite3_errmsg(db));
}

DbPool::LongRead::LongRead(DbPool& pool) noexcept : pool_(pool) {
    pool_.long_reads_.fetch_add(1, std::memory_order_acq_rel);
}

DbPool::LongRead::~LongRead() {
    if (pool_.long_reads_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last one ended: the restart held off meanwhile is tried now, not
    // only once the log has grown by another share.
    pool_.ask_for_checkpoint();
}

#ifdef PLIVON_PROFILE_WRITER
DbPool::CheckpointProfile DbPool::take_checkpoint_profile() {
    std::lock_guard p(checkpoint_profile_mu_);
    return std::exchange(checkpoint_profile_, {});
}
#endif

void DbPool::release_idle_memory() {
    if (commits_since_release_.exchange(0, std::memory_order_relaxed) != 0) return;
    {
        // Idle connections are nobody's while the pool's mutex is held.
        std::lock_guard lk(mu_);
        for (const auto& conn : idle_) (void)sqlite3_db_release_memory(conn->raw());
    }
    if (writers_waiting()) return;
    std::unique_lock writers(writer_lock_, std::try_to_lock);
    if (writers.owns_lock()) writer_->release_memory();
}

bool DbPool::writers_waiting() { return writer_->queued() > 0 || writer_lock_.has_waiters(); }

void DbPool::stop_checkpointer() {
    {
        std::lock_guard lk(checkpoint_mu_);
        checkpoint_stop_ = true;
        checkpoint_cv_.notify_all();
        rounds_cv_.notify_all();
    }
    std::lock_guard join(checkpoint_join_mu_);
    if (checkpointer_.joinable()) checkpointer_.join();
}

std::expected<std::shared_ptr<DbPool>, DbError> DbPool::create(const std::filesystem::path& path, PoolOptions options) {
    if (options.max_connections == 0) options.max_connections = 1;
    options.insist_log_pages = std::max(options.insist_log_pages, kCheckpointPages);
    auto pool = std::make_shared<DbPool>(Passkey{}, path, options);
    {
        // The first connection runs the pragma batch, so a file that is not a
        // database, or cannot be opened, fails here.
        auto first = pool->acquire();
        if (!first) return std::unexpected(std::move(first.error()));
    }
    pool->reaper_ = std::thread([raw = pool.get()] { raw->reap_loop(); });
    pool->checkpointer_ = std::thread([raw = pool.get()] { raw->checkpoint_loop(); });
    return pool;
}

std::expected<std::unique_ptr<Connection>, DbError> DbPool::connect(Role role) {
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                           // URI names stay enabled so that ATTACH can open a copy
                           // read-only ("file:...?mode=ro"); the main file name is
                           // never a URI (Connection::open guards a "file:" prefix).
                           SQLITE_OPEN_URI;
    // The writer's commits reach the log as one write each (db/gathered_log.hpp).
    auto conn = Connection::open(path_.string(), kFlags, role == Role::writer ? gathered_log_vfs() : nullptr);
    if (!conn) return conn;
    sqlite3* db = (*conn)->raw();
    // The busy handler is in place before the first pragma, so a database
    // locked by another process is waited for instead of failing at once.
    sqlite3_busy_timeout(db, 10'000);
    if (auto ok = (*conn)->execute_batch(kConnectPragmas); !ok) return std::unexpected(std::move(ok.error()));
    const std::int64_t cache_kib = role == Role::writer ? options_.writer_cache_kib : options_.reader_cache_kib;
    if (auto ok = (*conn)->execute_batch(fmt::format("PRAGMA cache_size = -{}", std::max<std::int64_t>(cache_kib, 1)));
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Outside WAL mode (a file system without shared memory) a commit is not
    // reported after the fact, and nothing may be kept by commit counts.
    if (auto mode = (*conn)->query_one<std::string>("PRAGMA journal_mode"); !mode || *mode != "wal") {
        counts_commits_.store(false, std::memory_order_relaxed);
    }
    auto watch = std::make_shared<CommitWatch>();
    watch->pool = this;
    watch->conn = conn->get();
    (*conn)->pool_hooks_ = watch;
    (*conn)->owner_ = this;
    // Replaces SQLite's own checkpoint-on-commit (see checkpoint_loop), and
    // counts the commit (see commit_stamp).
    sqlite3_wal_hook(db, &DbPool::on_wal_commit, watch.get());
    sqlite3_update_hook(db, &DbPool::on_row_change, watch.get());
    sqlite3_rollback_hook(db, &DbPool::on_rollback, watch.get());
    // Called when a statement is prepared, not when it runs. From here on
    // every statement reports what it reads; none is cached from before.
    sqlite3_set_authorizer(db, &DbPool::on_authorize, watch.get());
    (*conn)->clear_statement_cache();
    (*conn)->reports_reads_ = true;
    if (register_compensated_sum(db) != SQLITE_OK) return std::unexpected((*conn)->last_error());
    return conn;
}

bool DbPool::expired(const Connection& c, Clock::time_point now) const {
    return now - c.idle_since_ >= options_.idle_timeout || now - c.created_at_ >= options_.max_lifetime;
}

void DbPool::free_slot_locked() {
    if (!closed_ && !waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->may_open = true;
        w->cv.notify_one();
        return;
    }
    --open_;
    if (open_ == 0) drained_cv_.notify_all();
}

std::expected<PooledConnection, DbError> DbPool::open_in_slot() {
    auto conn = connect();
    if (!conn) {
        std::lock_guard lk(mu_);
        free_slot_locked();
        return std::unexpected(std::move(conn.error()));
    }
    return PooledConnection(shared_from_this(), std::move(*conn));
}

bool DbPool::holds_connection_on_this_thread() const noexcept {
    return nested_borrow_check() && std::find(t_held.begin(), t_held.end(), this) != t_held.end();
}

std::expected<PooledConnection, DbError> DbPool::acquire() {
    if (base::must_not_wait()) return std::unexpected(DbError::would_wait());
    ++t_borrows;
    if (!nested_borrow_check()) return acquire_unchecked();
    if (holds_connection_on_this_thread() || writer_->held_by_this_thread()) {
        log::error(kPoolTarget, "{} (read back on the connection held, or release it first)",
                   DbError::nested_borrow().text());
        return std::unexpected(DbError::nested_borrow());
    }
    auto conn = acquire_unchecked();
    if (conn) {
        conn->counted_ = true;
        conn->borrower_ = std::this_thread::get_id();
        t_held.push_back(this);
    }
    return conn;
}

std::expected<PooledConnection, DbError> DbPool::acquire_unchecked() {
    const auto start = Clock::now();
    std::unique_lock lk(mu_);
    if (closed_) return std::unexpected(DbError::pool_closed());

    if (waiters_.empty()) {
        while (!idle_.empty()) {
            std::unique_ptr<Connection> c = std::move(idle_.back());
            idle_.pop_back();
            // Checked before it is handed out: past its idle time or lifetime,
            // or left inside a transaction, it is closed instead.
            if (expired(*c, start) || c->in_transaction()) {
                c.reset();
                --open_;
                continue;
            }
            return PooledConnection(shared_from_this(), std::move(c));
        }
        if (open_ < options_.max_connections) {
            ++open_;
            lk.unlock();
            return open_in_slot();
        }
    }

    Waiter w;
    waiters_.push_back(&w);
    const auto deadline = start + options_.acquire_timeout;
    while (!w.conn && !w.may_open && !w.closed) {
        if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout && !w.conn && !w.may_open && !w.closed) {
            std::erase(waiters_, &w);
            return std::unexpected(DbError::pool_timed_out());
        }
    }
    const auto waited = Clock::now() - start;
    if (w.closed) return std::unexpected(DbError::pool_closed());

    std::unique_ptr<Connection> handed = std::move(w.conn);
    if (handed && (expired(*handed, Clock::now()) || handed->in_transaction())) {
        handed.reset();  // the slot stays ours: open a fresh connection in it
    }
    lk.unlock();
    if (waited > options_.slow_acquire_threshold) {
        log::warn(kPoolTarget, "slow acquire: waited {} ms for a database connection",
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
    if (handed) return PooledConnection(shared_from_this(), std::move(handed));
    return open_in_slot();
}

void DbPool::release(std::unique_ptr<Connection> conn, bool reusable) noexcept {
    // A borrower that left a transaction open would hold SQLite's locks while
    // the connection sits idle; roll it back before anyone else can use it.
    if (reusable && conn->in_transaction()) {
        (void)conn->execute_batch("ROLLBACK");
        if (conn->in_transaction()) reusable = false;
    }
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    if (closed_ || !reusable || now - conn->created_at_ >= options_.max_lifetime) {
        conn.reset();
        free_slot_locked();
        return;
    }
    conn->idle_since_ = now;
    if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = std::move(conn);
        w->cv.notify_one();
        return;
    }
    // Wake the reaper only when this connection expires before the time it
    // sleeps until (waking it on every give-back would cost a context switch).
    const auto due = std::min(now + options_.idle_timeout, conn->created_at_ + options_.max_lifetime);
    idle_.push_back(std::move(conn));
    if (due < reaper_due_) {
        reaper_due_ = due;
        reaper_cv_.notify_one();
    }
}

void DbPool::before_close(std::function<void()> step) {
    std::lock_guard lk(mu_);
    before_close_ = std::move(step);
}

void DbPool::close() {
    std::function<void()> step;
    {
        std::lock_guard lk(mu_);
        if (!closed_) step = std::exchange(before_close_, nullptr);
    }
    if (step) step();
    // The running batch ends first; writes that come later fail as closed.
    writer_->close();
    std::unique_lock lk(mu_);
    if (!closed_) {
        closed_ = true;
        // What was kept from this database answers no more: a restore or a
        // reset replaces the file once the pool is closed.
        counts_commits_.store(false, std::memory_order_relaxed);
        for (Waiter* w : waiters_) {
            w->closed = true;
            w->cv.notify_one();
        }
        waiters_.clear();
        open_ -= idle_.size();
        idle_.clear();
        reaper_stop_ = true;
        reaper_cv_.notify_all();
        if (open_ == 0) drained_cv_.notify_all();
    }
    drained_cv_.wait(lk, [&] { return open_ == 0; });
    lk.unlock();
    stop_checkpointer();
}

bool DbPool::is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::size_t DbPool::size() const {
    std::lock_guard lk(mu_);
    return open_;
}

std::size_t DbPool::num_idle() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

std::size_t DbPool::num_waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

void DbPool::reap_loop() {
    std::unique_lock lk(mu_);
    while (!reaper_stop_) {
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (expired(**it, now)) {
                it = idle_.erase(it);
                free_slot_locked();
                continue;
            }
            next = std::min(
                {next, (*it)->idle_since_ + options_.idle_timeout, (*it)->created_at_ + options_.max_lifetime});
            ++it;
        }
        reaper_due_ = next;
        if (next == Clock::time_point::max()) {
            reaper_cv_.wait(lk);
        } else {
            reaper_cv_.wait_until(lk, next);
        }
    }
}

// ---------------------------------------------------------------- open_pool

std::expected<std::shared_ptr<DbPool>, std::string> open_pool(const std::filesystem::path& path, PoolOptions options) {
    if (path.empty()) return std::unexpected(std::string("the database path is empty"));
    create_private_file(path);
    auto pool = DbPool::create(path, options);
    if (!pool) return std::unexpected(pool.error().text());
    return std::move(*pool);
}

}  // namespace plivon::db
