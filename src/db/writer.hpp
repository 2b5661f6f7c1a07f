#pragma once
// The pool's one writer connection, and the batches its writes are committed
// in (group commit).
//
// Every write transaction of the pool is one member of a batch on the writer
// connection. A member is either the code between begin_immediate and its
// commit or rollback, run by the requesting thread when its turn comes, or a
// closure handed over (run_in_transaction), run by whichever thread holds the
// connection then. The thread that finds no batch running opens one
// ("BEGIN IMMEDIATE") and runs its own member first, so a lone writer pays
// no hop to another thread; members that arrive meanwhile queue, and run
// back to back in the same transaction, each inside its own savepoint: a
// member that fails or rolls back undoes only its own writes. The last member
// of the batch commits it, and only then is any member of the batch answered,
// so an acknowledged write is exactly as durable as one committed alone; a
// failed commit fails every member of the batch. A member that undid its own
// writes is answered then too: it may have seen (and decided by) the writes of
// the members before it, and what it reads next on a pooled connection must
// find them committed, as it would after a transaction of its own. The first
// member to come while a batch commits leads the next one: it is running
// already, and takes the connection as the commit ends, instead of a thread
// woken after the commit.
//
// The pooled connections stay the readers. While a thread is inside a write
// (its own member, or running others'), borrowing from the same pool is a
// nested borrow (see set_nested_borrow_check) and starting another write on
// it fails at once with DbError::nested_borrow() instead of waiting for
// itself.
//
// A large write (a bootstrap, a pulled page) runs alone instead: it waits
// for its turn like any member, but the batch before it commits first, and
// its writes are a transaction of their own, committed as soon as it ends,
// with no savepoint around them. Inside a savepoint SQLite keeps every page a
// statement changes in the statement journal until the savepoint ends, and
// with temp_store = MEMORY reaching into that journal gets slower as it
// grows, so a write of many thousands of rows there slows down quadratically;
// outside one the journal is emptied after every statement.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::db {

class DbPool;

// One write of a batch. Owned by the transaction or the call that wrote it;
// the writer keeps only its address while the batch runs.
struct WriteMember {
    // The work of a closure member; null for a member run by its own thread.
    // Returns true to keep what it wrote, false to undo it.
    bool (*run)(void* context, Connection& conn) = nullptr;
    void* context = nullptr;
    // Runs as a transaction of its own, never in a batch with others.
    bool alone = false;

    // Under the writer's mutex.
    bool turn = false;  // a member run by its own thread: the connection is its now
    bool lead = false;  // opens the next batch, starting with itself
    bool done = false;  // the outcome is known
    bool kept = false;  // its writes stay in the batch (else it undid them)
    std::optional<DbError> error;
    // Disk-full failures its statements met on the thread that ran them,
    // counted again on the member's own thread when it is answered.
    std::uint64_t disk_full_failures = 0;
    std::condition_variable cv;
};

class GroupWriter {
public:
    explicit GroupWriter(DbPool& pool);
    ~GroupWriter();
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;

    // A member run by the calling thread: waits for its turn and returns the
    // writer connection, inside the member's savepoint. The connection is
    // the caller's until leave().
    std::expected<Connection*, DbError> enter(WriteMember& m);
    // Ends the caller's member: keeps (`keep`) or undoes its writes, hands
    // the connection on, and returns the outcome once it is known: after the
    // batch's commit for kept writes.
    std::expected<void, DbError> leave(WriteMember& m, bool keep);
    // Runs a closure member (m.run) and returns its outcome after the commit.
    std::expected<void, DbError> submit(WriteMember& m);

    // New members fail with DbError::pool_closed(); waits for the running
    // batch, then closes the connection.
    void close();

    // Members waiting for their turn or for a batch to start.
    std::size_t queued();

    // True while the calling thread holds the writer connection: inside a
    // transaction of its own, or running the batch's members.
    bool held_by_this_thread() const noexcept;

    // Frees what the connection's page cache holds. Only with the pool's
    // writer lock held (no batch runs then).
    void release_memory() noexcept;

private:
    enum class Wake : std::uint8_t { lead, turn, done };

    std::optional<DbError> refuse_nested() const;
    void hold() noexcept;
    Wake join(WriteMember& m);
    std::optional<DbError> open_batch();
    bool start_member(WriteMember& m);
    bool end_member(WriteMember& m, bool keep);
    void run_member(WriteMember& m);
    void drive();
    void finish_batch();
    void hand_on_locked();
    void settle(WriteMember& m, std::optional<DbError> error);
    std::expected<void, DbError> wait_outcome(WriteMember& m);

    DbPool& pool_;

    std::mutex mu_;
    std::deque<WriteMember*> queue_;  // members waiting, oldest first
    bool busy_ = false;  // a batch is open, or being opened
    // The thread that holds the writer connection, if any (for the nested
    // write and borrow checks).
    std::atomic<std::thread::id> holder_{};
    bool closed_ = false;
    // The open batch is committing: the first member to come meanwhile leads
    // the next batch at once, without waiting to be woken.
    bool committing_ = false;
    bool next_lead_named_ = false;  // a member leads the batch after the one committing
    std::condition_variable idle_cv_;

    // Only the thread that holds the connection touches these.
    std::unique_ptr<Connection> conn_;
    std::vector<WriteMember*> batch_;  // members ended, waiting for the commit
    std::size_t batch_size_ = 0;       // members run in the open batch
    std::optional<DbError> lost_;      // the open batch's transaction ended early
    bool alone_batch_ = false;         // the open batch is one member's own transaction

#ifdef PLIVON_PROFILE_WRITER
public:
    struct Profile {
        std::uint64_t batches = 0;
        std::uint64_t members = 0;
        std::uint64_t kept = 0;
        std::uint64_t hops = 0;           // members handed to their own thread
        std::uint64_t held_ns = 0;        // writer lock held (BEGIN to after COMMIT)
        std::uint64_t lock_wait_ns = 0;   // waiting for the writer lock
        std::uint64_t commit_ns = 0;      // in COMMIT
        std::uint64_t commit_max_ns = 0;
        std::uint64_t member_wait_ns = 0; // members waiting for their turn or their batch's start
        // The connection idle between threads: from a hand-over to the woken
        // thread running (a member's turn), and from a batch's end to the
        // next batch's leader holding the writer lock.
        std::uint64_t turn_hop_ns = 0;
        std::uint64_t lead_hops = 0;
        std::uint64_t lead_hop_ns = 0;
    };
    Profile profile() const;
    // The figures since the last report (or the start) as one line, and a new
    // start.
    std::string profile_report();

private:
    void count_lead_hop();

    std::int64_t batch_start_ns_ = 0;
    std::int64_t handed_ns_ = 0;  // when the connection was last handed to a member's own thread (under mu_)
    std::int64_t released_ns_ = 0;  // when the last batch released the writer lock (under that lock)
    std::int64_t profile_since_ns_ = 0;
    Profile profile_;
    mutable std::mutex profile_mu_;
#endif
};

}  // namespace plivon::db
