#include "db/writer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/no_wait.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

#ifdef PLIVON_PROFILE_WRITER
#include <algorithm>
#include <string>

#include <fmt/format.h>
#endif

namespace plivon::db {
namespace {
constexpr std::string_view kWriterTarget = log::target::kDatabase;

// The most members one batch runs before it commits, so a steady stream of
// writers cannot keep the first of them waiting for ever.
constexpr std::size_t kMaxBatch = 64;

#ifdef PLIVON_PROFILE_WRITER
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
#endif

}  // namespace

bool GroupWriter::held_by_this_thread() const noexcept {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void GroupWriter::hold() noexcept { holder_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

std::optional<DbError> GroupWriter::refuse_nested() const {
    // A thread that must not wait (an I/O thread answering from memory)
    // takes no turn among the writers.
    if (base::must_not_wait()) return DbError::would_wait();
    // Inside a write of this pool, another one would wait for itself; and a
    // thread holding a pooled connection gives it back before it writes, as
    // for any second borrow.
    if (!held_by_this_thread() && !pool_.holds_connection_on_this_thread()) return std::nullopt;
    log::error(kWriterTarget, "{} (a write begun inside a write, or while a pooled connection is held)",
               DbError::nested_borrow().text());
    return DbError::nested_borrow();
}

GroupWriter::GroupWriter(DbPool& pool) : pool_(pool) {
#ifdef PLIVON_PROFILE_WRITER
    profile_since_ns_ = now_ns();
#endif
}

GroupWriter::~GroupWriter() { close(); }

std::size_t GroupWriter::queued() {
    std::lock_guard lk(mu_);
    return queue_.size();
}

void GroupWriter::close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    idle_cv_.wait(lk, [&] { return !busy_; });
    lk.unlock();
    // No batch is running and none can start: the connection is nobody's.
    conn_.reset();
}

GroupWriter::Wake GroupWriter::join(WriteMember& m) {
#ifdef PLIVON_PROFILE_WRITER
    const auto start = now_ns();
#endif
    std::unique_lock lk(mu_);
    if (closed_) {
        m.error = DbError::pool_closed();
        m.done = true;
        return Wake::done;
    }
    if (!busy_) {
        busy_ = true;
        return Wake::lead;
    }
    if (committing_ && !next_lead_named_) {
        // This thread is running already: it waits for the writer lock
        // (awake, see FifoMutex), which passes to it as the commit ends.
        next_lead_named_ = true;
        m.lead = true;
        return Wake::lead;
    }
    queue_.push_back(&m);
    m.cv.wait(lk, [&] { return m.turn || m.lead || m.done; });
#ifdef PLIVON_PROFILE_WRITER
    if (!m.done) {
        const auto woken = now_ns();
        std::lock_guard p(profile_mu_);
        profile_.member_wait_ns += static_cast<std::uint64_t>(woken - start);
        if (m.turn) profile_.turn_hop_ns += static_cast<std::uint64_t>(woken - handed_ns_);
    }
#endif
    if (m.lead) return Wake::lead;
    return m.turn ? Wake::turn : Wake::done;
}

std::optional<DbError> GroupWriter::open_batch() {
    // Other writers on pooled connections (start-up work, tools) and the
    // checkpoint's restart take the same lock.
#ifdef PLIVON_PROFILE_WRITER
    const auto asked = now_ns();
#endif
    pool_.hold_writes_at_log_bound();
    pool_.writer_lock().lock();
#ifdef PLIVON_PROFILE_WRITER
    batch_start_ns_ = now_ns();
    {
        std::lock_guard p(profile_mu_);
        profile_.lock_wait_ns += static_cast<std::uint64_t>(batch_start_ns_ - asked);
    }
#endif
    if (!conn_) {
        auto opened = pool_.connect(DbPool::Role::writer);
        if (!opened) {
            pool_.writer_lock().unlock();
            return std::move(opened.error());
        }
        conn_ = std::move(*opened);
    }
    if (auto began = conn_->execute_batch("BEGIN IMMEDIATE"); !began) {
        pool_.writer_lock().unlock();
        return std::move(began.error());
    }
    batch_size_ = 0;
    return std::nullopt;
}

#ifdef PLIVON_PROFILE_WRITER
void GroupWriter::count_lead_hop() {
    // From the batch before releasing the writer lock to this one holding it.
    std::lock_guard p(profile_mu_);
    ++profile_.lead_hops;
    profile_.lead_hop_ns += static_cast<std::uint64_t>(batch_start_ns_ - released_ns_);
}
#endif

bool GroupWriter::start_member(WriteMember& m) {
    ++batch_size_;
    if (m.alone) {
        // Only ever the first of its batch (see drive): the transaction is
        // its own, and its writes need no savepoint.
        alone_batch_ = true;
        return true;
    }
    // From the connection's statement cache: every write takes a savepoint
    // and releases it, and kept prepared neither is parsed again.
    if (auto sp = conn_->execute("SAVEPOINT member"); !sp) {
        m.error = std::move(sp.error());
        return false;
    }
    return true;
}

bool GroupWriter::end_member(WriteMember& m, bool keep) {
    if (alone_batch_) {
        if (!conn_->in_transaction()) {
            // A statement's error ended the transaction; nothing is left to
            // commit or to undo.
            if (keep) m.error = conn_->last_error();
            return false;
        }
        if (!keep) (void)conn_->execute_batch("ROLLBACK");
        return keep;
    }
    if (!conn_->in_transaction() && !lost_) {
        // A statement's error (a full disk, an I/O error) ended the whole
        // transaction: what the earlier members kept went with it.
        lost_ = conn_->last_error();
        log::error(kWriterTarget, "a write batch was rolled back by SQLite: {}", lost_->text());
    }
    if (lost_) {
        if (keep) m.error = lost_;
        return false;
    }
    if (keep) {
        if (auto released = conn_->execute("RELEASE member"); !released) {
            m.error = std::move(released.error());
            keep = false;
        }
    }
    if (!keep) (void)conn_->execute_batch("ROLLBACK TO member; RELEASE member");
    return keep;
}

void GroupWriter::settle(WriteMember& m, std::optional<DbError> error) {
    std::lock_guard lk(mu_);
    if (error) m.error = std::move(error);
    m.done = true;
    m.cv.notify_one();
}

void GroupWriter::run_member(WriteMember& m) {
    if (!start_member(m)) {
        settle(m, std::nullopt);
        return;
    }
    const std::uint64_t full_before = disk_full_failures_on_this_thread();
    const bool keep = m.run(m.context, *conn_);
    m.disk_full_failures = disk_full_failures_on_this_thread() - full_before;
    m.kept = end_member(m, keep);
    batch_.push_back(&m);
}

void GroupWriter::hand_on_locked() {
    holder_.store(std::thread::id{}, std::memory_order_relaxed);
    if (!queue_.empty()) {
        WriteMember* next = queue_.front();
        queue_.pop_front();
        next->lead = true;
        next->cv.notify_one();
        return;
    }
    busy_ = false;
    idle_cv_.notify_all();
    // No writer waits: the moment for a restart of the log left for later.
    pool_.on_writer_idle();
}

void GroupWriter::drive() {
    hold();
    for (;;) {
        WriteMember* next = nullptr;
        {
            std::lock_guard lk(mu_);
            // A member that runs alone waits for this batch's commit and
            // then leads the next one.
            if (!lost_ && !alone_batch_ && batch_size_ < kMaxBatch && !queue_.empty() && !queue_.front()->alone) {
                next = queue_.front();
                queue_.pop_front();
                if (next->run == nullptr) {
                    // Its own thread runs it: the connection passes there.
#ifdef PLIVON_PROFILE_WRITER
                    {
                        std::lock_guard p(profile_mu_);
                        ++profile_.hops;
                    }
#endif
                    holder_.store(std::thread::id{}, std::memory_order_relaxed);
#ifdef PLIVON_PROFILE_WRITER
                    handed_ns_ = now_ns();
#endif
                    next->turn = true;
                    next->cv.notify_one();
                    return;
                }
            }
        }
        if (next == nullptr) {
            finish_batch();
            return;
        }
        run_member(*next);
    }
}

void GroupWriter::finish_batch() {
    std::optional<DbError> error = lost_;
    // The next batch's leader is named before the commit rather than after
    // it: a member waiting now (the batch was full) is woken at once, and the
    // first to come during the commit leads without waiting (see join). It
    // takes the writer lock as this batch lets it go, instead of the
    // connection idling until a woken thread runs (tens of microseconds, and
    // more on a busy machine). Nothing of this batch is the next leader's
    // until then.
    {
        std::lock_guard lk(mu_);
        committing_ = true;
        if (!queue_.empty()) {
            WriteMember* next = queue_.front();
            queue_.pop_front();
            next->lead = true;
            next->cv.notify_one();
            next_lead_named_ = true;
        }
    }
#ifdef PLIVON_PROFILE_WRITER
    const auto commit_start = now_ns();
#endif
    // A member that ran alone and undid its writes ended the transaction
    // already.
    if (!error && (!alone_batch_ || conn_->in_transaction())) {
        if (auto committed = conn_->execute_batch("COMMIT"); !committed) {
            error = std::move(committed.error());
            log::error(kWriterTarget, "a write batch failed to commit: {}", error->text());
        }
    }
    // A failed COMMIT leaves the transaction open: undo it before the next
    // batch begins.
    if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
#ifdef PLIVON_PROFILE_WRITER
    {
        const auto end = now_ns();
        std::lock_guard p(profile_mu_);
        ++profile_.batches;
        profile_.members += batch_size_;
        profile_.kept += static_cast<std::uint64_t>(
            std::count_if(batch_.begin(), batch_.end(), [](const WriteMember* m) { return m->kept; }));
        profile_.commit_ns += static_cast<std::uint64_t>(end - commit_start);
        profile_.commit_max_ns = std::max(profile_.commit_max_ns, static_cast<std::uint64_t>(end - commit_start));
        profile_.held_ns += static_cast<std::uint64_t>(end - batch_start_ns_);
    }
#endif
    lost_.reset();
    alone_batch_ = false;
    batch_size_ = 0;
    std::vector<WriteMember*> members;
    members.swap(batch_);
    bool next_named = false;
    {
        // Settled before the writer lock goes: a leader named now may run
        // its whole batch before this thread runs again.
        std::lock_guard lk(mu_);
        committing_ = false;
        next_named = std::exchange(next_lead_named_, false);
    }
    holder_.store(std::thread::id{}, std::memory_order_relaxed);
#ifdef PLIVON_PROFILE_WRITER
    released_ns_ = now_ns();
#endif
    pool_.writer_lock().unlock();

    std::lock_guard lk(mu_);
    for (WriteMember* m : members) {
        if (error) m->error = error;
        m->done = true;
        m->cv.notify_one();
    }
    // Members that came since, with nobody leading them yet.
    if (!next_named) hand_on_locked();
}

void GroupWriter::release_memory() noexcept {
    if (conn_) (void)sqlite3_db_release_memory(conn_->raw());
}

std::expected<void, DbError> GroupWriter::wait_outcome(WriteMember& m) {
    std::unique_lock lk(mu_);
    m.cv.wait(lk, [&] { return m.done; });
    // A reply tells a full disk by this thread's count, whichever thread ran
    // the statements or the commit that met it (counting twice is harmless).
    add_disk_full_failures_on_this_thread(m.disk_full_failures + (m.error && m.error->is_disk_full() ? 1 : 0));
    if (m.error) return std::unexpected(std::move(*m.error));
    return {};
}

std::expected<Connection*, DbError> GroupWriter::enter(WriteMember& m) {
    if (auto refused = refuse_nested()) return std::unexpected(std::move(*refused));
    switch (join(m)) {
        case Wake::done: return std::unexpected(m.error.value_or(DbError::pool_closed()));
        case Wake::lead:
            if (auto failed = open_batch()) {
                std::lock_guard lk(mu_);
                hand_on_locked();
                return std::unexpected(std::move(*failed));
            }
#ifdef PLIVON_PROFILE_WRITER
            if (m.lead) count_lead_hop();
#endif
            break;
        case Wake::turn: break;
    }
    hold();
    if (!start_member(m)) {
        DbError error = std::move(*m.error);
        drive();
        return std::unexpected(std::move(error));
    }
    return conn_.get();
}

std::expected<void, DbError> GroupWriter::leave(WriteMember& m, bool keep) {
    // The transaction may end on another thread than the one it began on.
    hold();
    m.kept = end_member(m, keep);
    batch_.push_back(&m);
    // After this the connection and the batch are someone else's, unless
    // this thread goes on to run the queued members or the commit.
    drive();
    return wait_outcome(m);
}

std::expected<void, DbError> GroupWriter::submit(WriteMember& m) {
    if (auto refused = refuse_nested()) return std::unexpected(std::move(*refused));
    switch (join(m)) {
        case Wake::done: return wait_outcome(m);
        case Wake::turn: break;  // never given to a closure member
        case Wake::lead:
            if (auto failed = open_batch()) {
                std::lock_guard lk(mu_);
                m.error = std::move(*failed);
                m.done = true;
                hand_on_locked();
                break;
            }
#ifdef PLIVON_PROFILE_WRITER
            if (m.lead) count_lead_hop();
#endif
            hold();
            run_member(m);
            drive();
            break;
    }
    return wait_outcome(m);
}

#ifdef PLIVON_PROFILE_WRITER
GroupWriter::Profile GroupWriter::profile() const {
    std::lock_guard p(profile_mu_);
    return profile_;
}

std::string GroupWriter::profile_report() {
    Profile p;
    std::int64_t wall_ns = 0;
    {
        std::lock_guard lk(profile_mu_);
        p = profile_;
        profile_ = {};
        const auto now = now_ns();
        wall_ns = now - profile_since_ns_;
        profile_since_ns_ = now;
    }
    const DbPool::CheckpointProfile c = pool_.take_checkpoint_profile();
    const double batches = p.batches > 0 ? static_cast<double>(p.batches) : 1.0;
    const double members = p.members > 0 ? static_cast<double>(p.members) : 1.0;
    return fmt::format(
        "writer: {} batches, {:.2f} writes per batch ({} kept), {} handed to their own thread; writer lock held "
        "{:.1f}% of {:.1f} s, {:.3f} ms per batch (commit {:.3f} ms, at most {:.2f} ms), waited for {:.3f} ms "
        "per batch; a write waited {:.3f} ms for its turn; the connection idle in hand-overs {:.1f}% of the time "
        "held ({:.3f} ms per turn, {:.3f} ms per next batch's leader); checkpoints: {} passive, {} restarts left "
        "for later, {} run ({} in turn among the writers, {} of those leaving the log's start to the next writer, {} "
        "foiled) holding the writer lock {:.1f}% of the "
        "time, {:.2f} ms each, {:.2f} ms at most, {:.0f} pages left to copy under it per restart, {:.2f} ms of each "
        "waiting for readers, {:.2f} ms waiting "
        "for the lock",
        p.batches, static_cast<double>(p.members) / batches, p.kept, p.hops,
        wall_ns > 0 ? 100.0 * static_cast<double>(p.held_ns) / static_cast<double>(wall_ns) : 0.0,
        static_cast<double>(wall_ns) / 1e9, static_cast<double>(p.held_ns) / batches / 1e6,
        static_cast<double>(p.commit_ns) / batches / 1e6, static_cast<double>(p.commit_max_ns) / 1e6,
        static_cast<double>(p.lock_wait_ns) / batches / 1e6, static_cast<double>(p.member_wait_ns) / members / 1e6,
        p.held_ns > 0 ? 100.0 * static_cast<double>(p.turn_hop_ns) / static_cast<double>(p.held_ns) : 0.0,
        p.hops > 0 ? static_cast<double>(p.turn_hop_ns) / static_cast<double>(p.hops) / 1e6 : 0.0,
        p.lead_hops > 0 ? static_cast<double>(p.lead_hop_ns) / static_cast<double>(p.lead_hops) / 1e6 : 0.0, c.passive,
        c.restarts_skipped, c.restarts, c.restarts_insisted, c.restarts_left_to_writer, c.restarts_foiled,
        wall_ns > 0 ? 100.0 * static_cast<double>(c.held_ns) / static_cast<double>(wall_ns) : 0.0,
        c.restarts > 0 ? static_cast<double>(c.held_ns) / static_cast<double>(c.restarts) / 1e6 : 0.0,
        static_cast<double>(c.held_max_ns) / 1e6,
        c.restarts > 0 ? static_cast<double>(c.tail_pages) / static_cast<double>(c.restarts) : 0.0,
        c.restarts > 0 ? static_cast<double>(c.busy_ns) / static_cast<double>(c.restarts) / 1e6 : 0.0,
        c.restarts > 0 ? static_cast<double>(c.lock_wait_ns) / static_cast<double>(c.restarts) / 1e6 : 0.0);
}
#endif

}  // namespace plivon::db
