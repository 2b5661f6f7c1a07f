#pragma once
// The shared pool of connections to one database file.
//
//   auto pool = open_pool(data_dir / "plivon.db");          // shared_ptr<DbPool>
//   auto conn = (*pool)->acquire();                         // PooledConnection
//   if (!conn) return reply_500(conn.error().text());
//   auto rows = (*conn)->query_all<Row>("SELECT ...", id);
//
// At most five connections are open for reading; the pool's writes go
// through one more connection of its own (see db/writer.hpp), whose commits
// reach the log as a few large writes (db/gathered_log.hpp), and its
// checkpoints through another. Borrowers wait in arrival order for up
// to 30 s and then fail with "pool timed out while waiting for an open
// connection". A connection is closed after 600 s idle or 1800 s of life, is
// checked before it is handed out, and returns to the pool when the
// PooledConnection is destroyed. Every new connection runs, in this order,
// journal_mode = WAL, foreign_keys = ON, synchronous = NORMAL,
// temp_store = MEMORY, mmap_size = 0, busy_timeout = 10000, then its page
// cache's size (PoolOptions), and gets the compensated `sum`, `total` and
// `avg` aggregates.
//
// No connection maps the file: a connection whose read transaction finds the
// log changed by another connection drops its page cache, and with a mapping
// that means unmapping the whole of it (TLB shoot-downs on every core running
// a thread of the process) and faulting it in again. With several tills every
// transaction paid for that; plain reads through the page cache do not. (And
// a read of a mapped page that meets an I/O error is a signal that ends the
// process, not an error to answer.) The page caches are sized instead: a
// reader's holds what one read transaction reads (it starts afresh once
// another connection has committed), the writer's is kept across its own
// commits and holds the pages its writes come back to (the indexes of rows
// keyed by random ids). Both fill only as pages are read, and give their
// memory back once nothing has been committed for a while
// (release_idle_memory).
//
// The write-ahead log is copied back into the database by a thread of the
// pool each time it has grown by 1,000 pages, not by the writer whose commit
// crossed that mark: the copy ends in an fsync, and a request that happened
// to commit then would wait for the disk. The copy takes no writer lock (a
// passive checkpoint). Starting the log over does (the pages committed
// meanwhile are copied and the readers still inside the log waited for, see
// checkpoint_now), so it is done only while no writer waits, without
// queueing for the lock, only when nothing was committed since its passive
// copy (else it would copy and sync those pages with the writers held back),
// and it gives way (within the copy under way) to a writer that comes; one
// left for later is tried again when the writers stop. Only once the log has
// passed kInsistPages does a restart take its turn among the writers, so that
// under a load that never pauses the log stays under kLogBoundPages, and then
// it holds them back for as little as it can. Before it takes the lock, more
// passive copies take in what came during the ones before (waiting out, for
// a moment between them, a reader of an older snapshot), and the database
// file and the log are synced to disk; with the lock held, a full checkpoint
// copies and syncs only the last few batches, waiting up to 50 ms for
// readers of older snapshots. The log's start is left to the next writer: it
// finds the whole log copied and starts it over as it commits, once the
// readers that were inside the log have ended, which costs nobody a wait.
// When that has not happened by the next insisting restart, that one starts
// the log over itself, waiting up to 50 ms for every reader inside it. Should
// the disk sync so slowly that the writes come within 1,000 pages of
// kLogBoundPages before a restart, a batch waits for the checkpoint's round
// under way (at most kLogBoundWait) before it takes the lock: the log then
// grows at the disk's pace, not the writers'. It does not wait while readers
// keep the log long anyway (a marked long read, or readers that foiled the
// last three insisting restarts).
//
// The pool counts, by table, the commits that changed rows (commit_stamp):
// every connection it opens, the writer's too, notes the tables its
// statements change (SQLite's update hook, triggers' changes included, and
// no DELETE is left to SQLite's truncation, which would pass that hook by)
// and counts them once the commit has taken place, before the statement that
// committed returns; a change of the schema counts for every table. Each
// connection also reports the tables its statements read (ReadTables in
// db/connection.hpp). That is what lets a value read from the database be
// kept in memory, by the tables its read read, until a commit replaces it
// (db/kept.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/read_mostly_mutex.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/fifo_mutex.hpp"
#include "db/writer.hpp"

namespace plivon::db {

// The log is checkpointed each time it has grown by this many pages.
inline constexpr int kCheckpointPages = 1000;
// Past this many pages a restart of the log waits for its turn among the
// writers instead of a moment when none waits: 16 MiB of log, still within
// one block of SQLite's log index (4,096 pages).
inline constexpr int kInsistPages = 4000;
// What the log stays under while ordinary writes (not a bootstrap's or a
// pulled page's single large transaction) never pause and the readers'
// transactions are short: an insisting restart waits for one batch, and a
// batch that finds the log near this waits for the restart (at most
// kLogBoundWait), however slowly the disk syncs.
inline constexpr int kLogBoundPages = 2 * kInsistPages;
inline constexpr std::chrono::milliseconds kLogBoundWait{2'000};

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    // A borrow that waited longer than this is logged as a warning.
    std::chrono::milliseconds slow_acquire_threshold{2'000};
    // The page cache of each reader and of the writer, in KiB.
    std::int64_t reader_cache_kib = std::int64_t{8} * 1024;
    std::int64_t writer_cache_kib = std::int64_t{32} * 1024;
    // Past this many pages of log a restart takes its turn among the writers
    // (the benchmarks compare sizes); the log stays under twice as many.
    int insist_log_pages = kInsistPages;
};

// The six statements every new connection runs first, in this order.
inline constexpr std::string_view kConnectPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
    "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 0; PRAGMA busy_timeout = 10000; ";

class DbPool;

// A guard against pool starvation. A request that holds one connection while
// it borrows a second can deadlock the pool: with five such requests at once,
// all five connections are held and each waits for a sixth. While the check
// is on, a thread that holds a connection of a pool and borrows another from
// the same pool fails at once with DbError::nested_borrow() and an error
// line in the log, instead of waiting. Off unless turned on: the test server
// turns it on, so every route the tests reach is held to it (fixtures that
// hold a connection on purpose are not).
void set_nested_borrow_check(bool on) noexcept;
bool nested_borrow_check() noexcept;

// A guard for the one-writer rule. While the check is on, every connection
// the pool lends out refuses a statement that would change the database
// (see Connection::guard_writes) unless the borrowing thread holds the
// pool's writer lock: a write meant for the writer that lands on a reader
// fails loudly instead of racing the writer's batches for SQLite's lock. Off
// unless turned on: the test server turns it on.
void set_reader_write_check(bool on) noexcept;
bool reader_write_check() noexcept;

// How often the calling thread has asked a pool for a connection
// (DbPool::acquire, any pool) so far: what a test counts a step's borrows by.
std::uint64_t borrows_on_this_thread() noexcept;

// A borrowed connection; goes back to the pool when destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    ~PooledConnection();

    Connection* operator->() const noexcept { return conn_.get(); }
    Connection& operator*() const noexcept { return *conn_; }
    Connection& get() const noexcept { return *conn_; }

    // Gives the connection back to the pool now; the object is empty after.
    void release() noexcept { give_back(); }

    // Closes the connection instead of giving it back (for a connection whose
    // settings were changed and could not be restored).
    void discard() noexcept;

private:
    friend class DbPool;
    // Guards the connection's writes while the reader write check is on.
    PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<Connection> conn);
    void give_back() noexcept;
    // Ends the nested-borrow bookkeeping of this borrow (see acquire).
    void uncount() noexcept;

    std::shared_ptr<DbPool> pool_;
    std::unique_ptr<Connection> conn_;
    bool counted_ = false;  // entered in the borrowing thread's list of held pools
    std::thread::id borrower_;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
    struct Passkey {};

public:
    DbPool(Passkey, std::filesystem::path path, PoolOptions options);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    // Opens the pool and its first connection (see open_pool).
    static std::expected<std::shared_ptr<DbPool>, DbError> create(const std::filesystem::path& path,
                                                                  PoolOptions options = {});

    // Borrows a connection: an idle one, a new one while fewer than
    // max_connections are open, or the next one given back (in arrival order).
    std::expected<PooledConnection, DbError> acquire();

    // Closes the pool: waiting borrowers fail, idle connections close, and the
    // call waits until every borrowed connection has come back and closed.
    // Must not be called while the calling thread holds a borrowed connection.
    void close();
    bool is_closed() const;
    // A step the first close() runs before anything of the pool closes,
    // while it still lends connections: the last write that belongs in this
    // database, when the program goes on without it (a restore or a reset
    // closes it and starts again). A later call replaces the step; the
    // destructor's close runs none.
    void before_close(std::function<void()> step);

    // Connections open (idle and borrowed) and idle.
    std::size_t size() const;
    std::size_t num_idle() const;
    // Borrowers waiting for a connection.
    std::size_t num_waiting() const;

    const std::filesystem::path& path() const noexcept { return path_; }
    // A number no other pool of this process has had: what caches of a
    // database's rows key it by (an address may come back for another pool).
    std::uint64_t serial() const noexcept { return serial_; }
    const PoolOptions& options() const noexcept { return options_; }

    // The write batches' runner holds this from "BEGIN IMMEDIATE" to the
    // commit; anything else that writes on a pooled connection takes it first
    // too, so writers queue in arrival order.
    FifoMutex& writer_lock() noexcept { return writer_lock_; }

    // The writer connection and its batches (see db/transaction.hpp).
    GroupWriter& writer() noexcept { return *writer_; }

    // Marks, for as long as it lives, a read that keeps one snapshot for a
    // long time (a backup's copy). The log cannot start over while such a
    // read is inside it, so meanwhile the checkpoint does not try: trying
    // would hold the writers back only to be foiled. The log starts over
    // once the last marked read has ended.
    class LongRead {
    public:
        explicit LongRead(DbPool& pool) noexcept;
        ~LongRead();
        LongRead(const LongRead&) = delete;
        LongRead& operator=(const LongRead&) = delete;

    private:
        DbPool& pool_;
    };

    // Whether a writer waits for its turn now: a member queued for a batch,
    // or a thread in line for the writer lock.
    bool writers_waiting();
    // How many write batches have waited for a checkpoint because the log
    // was near its bound (see hold_writes_at_log_bound).
    std::uint64_t batches_held_at_bound() const noexcept {
        return batches_held_at_bound_.load(std::memory_order_relaxed);
    }

    // A number that grows with every commit of a connection of this pool
    // that changed a row of one of `tables` (and with forget_kept), taken
    // once that commit has taken place and before the statement that
    // committed returns. Taken before a read (on a connection outside any
    // transaction), the same number taken later says that no commit has
    // changed those tables since: a value read then still stands. None when
    // the pool cannot tell (its database is not in WAL mode, where a commit
    // can be seen only after the fact) or is closed.
    std::optional<std::uint64_t> commit_stamp(std::span<const std::string_view> tables) const;
    std::optional<std::uint64_t> commit_stamp(std::span<const std::string> tables) const;
    std::optional<std::uint64_t> commit_stamp(std::initializer_list<std::string_view> tables) const {
        return commit_stamp(std::span<const std::string_view>(tables.begin(), tables.size()));
    }
    // The same with the commit_epoch it was counted at, the two taken
    // together: while the epoch is the same, so is the stamp.
    struct StampAt {
        std::uint64_t stamp = 0;
        std::uint64_t epoch = 0;
    };
    std::optional<StampAt> commit_stamp_at(std::span<const std::string> tables) const;
    // The same for every table at once: a number that grows with every
    // commit that changed a row of any table (and with forget_kept). Taken
    // before and after some look-ups of kept values, the same number says
    // that nothing was committed in between.
    std::optional<std::uint64_t> commit_epoch() const;
    // Counts as a commit that changed every table, so that nothing kept from
    // before answers after it (what a commit that changed the schema counts
    // for).
    void forget_kept() noexcept;

    // With the nested-borrow check on: whether the calling thread holds a
    // connection borrowed from this pool.
    bool holds_connection_on_this_thread() const noexcept;

    // Gives back the memory of the page caches (the writer's, and the idle
    // readers') when nothing has been committed since the last call: an
    // outlet gone quiet does not keep a busy hour's pages. For the heap
    // trimmer's period; never waits for the writer.
    void release_idle_memory();

    // One write statement as a write of its own through the writer (a member
    // of its batch, answered after the commit): the rows it changed.
    template <class... Args>
    std::expected<std::int64_t, DbError> execute(std::string_view sql, const Args&... args) {
        struct Context {
            std::string_view sql;
            std::tuple<const Args&...> args;
            std::optional<std::expected<std::int64_t, DbError>> result;
        } context{sql, std::tie(args...), std::nullopt};
        WriteMember member;
        member.context = &context;
        member.run = [](void* raw, Connection& conn) -> bool {
            auto& c = *static_cast<Context*>(raw);
            c.result.emplace(std::apply([&](const Args&... a) { return conn.execute(c.sql, a...); }, c.args));
            return c.result->has_value();
        };
        auto outcome = writer().submit(member);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return std::move(*context.result);
    }
    // A script on a pooled connection with the writer lock held, so that its
    // writes (if any) queue behind the writer's batches and never run beside
    // them; for checkpoints, schema scripts and tools, not for the tills'
    // writes (those go through begin_immediate or run_in_transaction).
    std::expected<void, DbError> execute_batch(std::string_view sql) {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        std::lock_guard writers(writer_lock_);
        return (*conn)->execute_batch(sql);
    }

    // One-statement reads: borrow a connection, run, give it back.
    template <class T, class... Args>
    std::expected<std::optional<T>, DbError> query_one(std::string_view sql, const Args&... args) {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        return (*conn)->template query_one<T>(sql, args...);
    }
    template <class T, class... Args>
    std::expected<std::vector<T>, DbError> query_all(std::string_view sql, const Args&... args) {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        return (*conn)->template query_all<T>(sql, args...);
    }
    template <class T, class... Args>
    std::expected<T, DbError> query_scalar(std::string_view sql, const Args&... args) {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        return (*conn)->template query_scalar<T>(sql, args...);
    }

private:
    friend class PooledConnection;
    friend class GroupWriter;
    using Clock = std::chrono::steady_clock;

    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Connection> conn;  // a connection handed over
        bool may_open = false;             // or a free slot to open a new one in
        bool closed = false;               // or the news that the pool closed
    };

    std::expected<PooledConnection, DbError> acquire_unchecked();
    enum class Role : std::uint8_t { reader, writer };
    std::expected<std::unique_ptr<Connection>, DbError> connect(Role role = Role::reader);
    std::expected<PooledConnection, DbError> open_in_slot();
    void release(std::unique_ptr<Connection> conn, bool reusable) noexcept;
    // Gives a closed connection's slot to the first waiter, or frees it. The
    // caller holds mu_.
    void free_slot_locked();
    bool expired(const Connection& c, Clock::time_point now) const;
    void reap_loop();
    // What one connection changed in its open transaction (see
    // commit_stamp); SQLite's hooks on that connection get it.
    struct CommitWatch;
    static void on_row_change(void* watch, int op, const char* schema, const char* table, sqlite3_int64 rowid);
    static void on_rollback(void* watch);
    static int on_authorize(void* watch, int action, const char* a, const char* b, const char* schema,
                            const char* trigger);
    // Called by SQLite after each commit with the pages in the log.
    static int on_wal_commit(void* watch, sqlite3* db, const char* schema, int pages);
    void count_commit(const std::vector<std::string>& tables);
    void checkpoint_loop();
    void checkpoint_now(sqlite3* db);
    // Wakes the checkpoint thread (once, however many ask before it runs).
    void ask_for_checkpoint();
    // Called by the writer each time its last batch has ended and no member
    // waits: a restart left for later is tried then.
    void on_writer_idle();
    // Called by the writer before it takes the lock for a batch: while the
    // log is within a checkpoint's step (1,000 pages) of its bound (twice
    // insist_log_pages), the batch waits for the checkpoint thread's round
    // under way or the next one, so that writes faster than the disk syncs
    // do not outrun the restarts.
    void hold_writes_at_log_bound();
    void stop_checkpointer();

    const std::filesystem::path path_;
    const PoolOptions options_;
    const std::uint64_t serial_;
    FifoMutex writer_lock_;
    std::unique_ptr<GroupWriter> writer_;

    mutable std::mutex mu_;
    std::deque<Waiter*> waiters_;
    std::vector<std::unique_ptr<Connection>> idle_;  // back = most recently returned
    std::size_t open_ = 0;                            // idle + borrowed + being opened
    bool closed_ = false;
    std::function<void()> before_close_;
    std::condition_variable drained_cv_;  // open_ reached 0 after close
    std::condition_variable reaper_cv_;
    Clock::time_point reaper_due_ = Clock::time_point::min();  // when the reaper wakes next
    bool reaper_stop_ = false;
    std::thread reaper_;

    // Commits by table (see commit_stamp), and the count of forget_kept.
    template <class Name>
    std::optional<StampAt> stamp_of(std::span<const Name> tables) const;
    mutable base::ReadMostlyMutex commits_mu_;
    std::unordered_map<std::string, std::uint64_t, detail::TransparentStringHash, std::equal_to<>> commits_;
    std::uint64_t forgotten_ = 0;
    // Raised, under commits_mu_, with every count above.
    std::atomic<std::uint64_t> commit_epoch_{0};
    std::atomic<bool> counts_commits_{true};
    std::atomic<std::uint64_t> commits_since_release_{0};

    std::atomic<int> long_reads_{0};  // LongRead marks alive
    std::atomic<bool> checkpoint_due_{false};
    std::atomic<int> checkpointed_pages_{0};  // the log's size at the last checkpoint
    std::atomic<int> log_pages_{0};           // the log's size at the last commit
    std::atomic<int> restart_tried_at_{0};    // the log's size when a restart was last considered
    std::atomic<bool> restart_owed_{false};   // the log was left long, to start over when the writers stop
    // How much the log must have grown since the last try before a writer
    // going idle brings another.
    static constexpr int kIdleRetryPages = 100;
    int failed_restarts_ = 0;  // insisting restarts foiled in a row (checkpoint thread)
    // Times the log was started over (seen at the commit after it).
    std::atomic<std::uint64_t> log_restarts_{0};
    // The last insisting checkpoint left the log's start to the next writer,
    // when log_restarts_ stood at restarts_when_left_ (checkpoint thread).
    bool left_to_writer_ = false;
    std::uint64_t restarts_when_left_ = 0;
    std::mutex checkpoint_mu_;
    std::condition_variable checkpoint_cv_;
    bool checkpoint_stop_ = false;  // under checkpoint_mu_
    // The checkpoint thread's rounds ended so far, and the one a batch held
    // at the log's bound last waited for in vain (both under
    // checkpoint_mu_): no batch waits twice for a round that does not end.
    std::uint64_t checkpoint_rounds_ = 0;
    std::uint64_t bound_wait_gave_up_ = ~std::uint64_t{0};
    std::condition_variable rounds_cv_;
    // The log's size when an insisting checkpoint last copied all of it,
    // leaving its start to the next commit, which a batch held at the bound
    // would only delay.
    std::atomic<int> copied_whole_at_{-1};
    // Readers foiled the last insisting restarts, several in a row: while
    // they keep the log long, holding the writes back would not shorten it.
    std::atomic<bool> readers_foiled_restart_{false};
    std::atomic<std::uint64_t> batches_held_at_bound_{0};
    std::mutex checkpoint_join_mu_;
    std::thread checkpointer_;

#ifdef PLIVON_PROFILE_WRITER
public:
    // What the checkpoints cost the writers, since the last report (read by
    // GroupWriter::profile_report).
    struct CheckpointProfile {
        std::uint64_t passive = 0;
        std::uint64_t restarts = 0;          // tried with the writer lock held
        std::uint64_t restarts_insisted = 0; // of those, taken in turn among the writers
        std::uint64_t restarts_left_to_writer = 0;  // of those, the log's start left to the next writer
        std::uint64_t restarts_foiled = 0;   // of those, not started over (readers, or a writer came)
        std::uint64_t restarts_skipped = 0;  // left for later: writers queued, or a long read
        std::uint64_t held_ns = 0;           // the writer lock held by the restarts
        std::uint64_t held_max_ns = 0;
        std::uint64_t tail_pages = 0;        // left to copy by the restarts, with the lock held
        std::uint64_t busy_ns = 0;           // of the time held, waiting for readers
        std::uint64_t lock_wait_ns = 0;      // waiting for the writer lock
    };
    CheckpointProfile take_checkpoint_profile();

private:
    std::mutex checkpoint_profile_mu_;
    CheckpointProfile checkpoint_profile_;
#endif
};

// Opens (creating when missing) the database file and returns the pool, after
// opening, setting up and checking one connection; or the error text. On Linux
// a database file this call creates is made private to the user (0600).
std::expected<std::shared_ptr<DbPool>, std::string> open_pool(const std::filesystem::path& path,
                                                              PoolOptions options = {});

}  // namespace plivon::db
