// A restore on the running server while tills write: what they are told, and
// what the restored database holds of what they were told was saved.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/backups/backup_fixture.hpp"
#include "areas/backups/records.hpp"
#include "areas/backups/service.hpp"
#include "areas/backups/source.hpp"
#include "db/connection.hpp"
#include "platform/startup_status.hpp"
#include "support/http_client.hpp"
#include "support/staff_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace plivon::backups {
namespace {

namespace fs = std::filesystem;
using test_support::write_database_change_86_cannot_take;

class RestoreOnTheServer : public staff_test::ServerFixture {
protected:
    fs::path live() const { return server_->data_dir() / "plivon.db"; }

    std::expected<void, RestoreError> restore(const fs::path& file, bool confirm) {
        return restore_backup(*server_->state(), RestoreRequest{file.string(), std::nullopt, confirm});
    }

    test::HttpResponse add_category(test::HttpClient& client, const std::string& name) {
        return client.post_json("/api/v1/categories", nlohmann::json{{"name", name}}.dump());
    }

    // A copy of the live database as a backup file, with `script` run on it.
    fs::path backup_of_live(const std::string& name, const std::string& script = {}) {
        const fs::path copy = server_->data_dir() / name;
        {
            auto conn = db::Connection::open(live().string(), SQLITE_OPEN_READONLY);
            EXPECT_TRUE(conn.has_value());
            if (conn) {
                EXPECT_TRUE((*conn)->execute("VACUUM INTO ?", copy.string()).has_value());
            }
        }
        if (!script.empty()) {
            auto conn = db::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
            EXPECT_TRUE(conn.has_value());
            if (conn) {
                auto done = (*conn)->execute_batch(script);
                EXPECT_TRUE(done.has_value()) << done.error().text();
            }
        }
        return copy;
    }
};

// The live file itself chosen as the backup, as the backup page allows: its
// last commits are only in its write-ahead log, and tills keep writing
// throughout. Every write a till was answered 201 for is in the database the
// program starts on next; every other write was answered 503 with a retry
// hint, never 500 and never a silent loss.
TEST_F(RestoreOnTheServer, TillWritesAreRefusedFromItsStartAndNoneAcknowledgedIsLost) {
    constexpr int kTills = 8;
    const std::string token = owner_token();
    std::atomic<bool> restored{false};
    std::atomic<int> acknowledged{0};
    struct Seen {
        std::vector<std::string> saved;
        std::map<unsigned, int> statuses;
        int refusals_without_hint = 0;
    };
    std::vector<Seen> seen(kTills);
    std::vector<std::thread> tills;
    tills.reserve(kTills);
    for (int t = 0; t < kTills; ++t) {
        tills.emplace_back([&, t] {
            test::HttpClient client(server_->port());
            client.set_bearer(token);
            int after = 0;
            for (int i = 0; after < 3; ++i) {
                const bool done = restored.load();
                const auto r = add_category(client, fmt::format("till {} #{}", t, i));
                ++seen[t].statuses[r.status];
                if (r.status == 201) {
                    seen[t].saved.push_back(r.json()["id"].get<std::string>());
                    ++acknowledged;
                }
                if (r.status == 503 && r.header("Retry-After") != std::optional<std::string>("5")) {
                    ++seen[t].refusals_without_hint;
                }
                if (done) ++after;
            }
        });
    }
    // The restore starts while the tills are writing.
    ASSERT_TRUE(test::wait_until([&] { return acknowledged.load() >= 40; }));
    const auto result = restore(live(), true);
    restored = true;
    for (auto& t : tills) t.join();
    ASSERT_TRUE(result.has_value()) << result.error().message;

    auto conn = db::Connection::open(live().string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    std::size_t saved = 0, missing = 0;
    for (const auto& till : seen) {
        for (const auto& id : till.saved) {
            ++saved;
            auto row = (*conn)->query_one<std::int64_t>("SELECT 1 FROM categories WHERE id = ?", id);
            if (!row || !*row) ++missing;
        }
        for (const auto& [status, count] : till.statuses) {
            EXPECT_TRUE(status == 201 || status == 503) << count << " writes answered " << status;
        }
        EXPECT_EQ(till.refusals_without_hint, 0);
        EXPECT_GE(till.statuses.count(503), 1u);  // each till wrote after the restore began
    }
    EXPECT_GE(saved, 40u);
    EXPECT_EQ(missing, 0u) << "of " << saved << " acknowledged writes";
    EXPECT_EQ((*conn)->query_one<std::string>("PRAGMA integrity_check").value(), "ok");

    // Until the program starts again every request waits, reads too: the
    // database they would read is closed.
    test::HttpClient reader(server_->port());
    reader.set_bearer(token);
    const auto read = reader.get("/api/v1/categories");
    EXPECT_EQ(read.status, 503u) << read.body;
    EXPECT_EQ(read.header("Retry-After"), std::optional<std::string>("5"));
}

// A restore refused after it began (the chosen file is no database, or its
// bill numbers go back) lets the tills write again at once.
TEST_F(RestoreOnTheServer, ARefusedRestoreLetsTheTillsWriteAgain) {
    const fs::path notes = server_->data_dir() / "notes.db";
    {
        std::ofstream(notes) << std::string(4096, 'n');
    }
    auto refused = restore(notes, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Selected file is not a SQLite database.");
    EXPECT_EQ(add_category(*client_, "after a refusal").status, 201u);

    seed().outlet({.id = "out-9", .name = "Nine"});
    const fs::path older = server_->data_dir() / "older.db";
    {
        auto conn = db::Connection::open(live().string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->execute("VACUUM INTO ?", older.string()).has_value());
    }
    run("INSERT INTO bills (id, business_id, outlet_id, bill_number, business_date) VALUES ('b-1', 'biz-1', "
        "'out-9', 'INV-1', '2025-03-01')");
    auto regression = restore(older, false);
    ASSERT_FALSE(regression.has_value());
    EXPECT_EQ(regression.error().code, "bill_number_regression");
    EXPECT_EQ(add_category(*client_, "after a regression").status, 201u);
    EXPECT_FALSE(server_->pool().is_closed());
}

// A backup whose orders table lost a column, chosen on the running server:
// refused naming the column, and the tills go on taking and reading orders
// on the database as it was (restored, every order would be stored and then
// answered 404, and the order list 500).
TEST_F(RestoreOnTheServer, ABackupOfAnotherShapeIsRefusedAndOrdersGoOn) {
    seed().outlet({.id = "out-1", .name = "One"});
    const nlohmann::json order{{"outlet_id", "out-1"}, {"items", nlohmann::json::array()}};
    ASSERT_EQ(client_->post_json("/api/v1/orders", order.dump()).status, 201u);
    const fs::path reshaped = server_->data_dir() / "reshaped.db";
    {
        auto conn = db::Connection::open(live().string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->execute("VACUUM INTO ?", reshaped.string()).has_value());
    }
    {
        auto conn = db::Connection::open(reshaped.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->execute_batch("ALTER TABLE orders DROP COLUMN notes").has_value());
    }
    auto refused = restore(reshaped, true);
    ASSERT_FALSE(refused.has_value()) << "a backup without orders.notes was restored";
    EXPECT_NE(refused.error().message.find("(table orders: column notes is missing)"), std::string::npos)
        << refused.error().message;
    EXPECT_FALSE(server_->pool().is_closed());
    const auto made = client_->post_json("/api/v1/orders", order.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    const auto listed = client_->get("/api/v1/orders");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 2);
}

// A side file of the chosen backup that is a named pipe or a symbolic link,
// beside a copy SQLite would open it for (a -wal or -shm beside a
// write-ahead-log copy, a -journal beside a rollback-journal one): the open
// of a pipe would wait for a writer that never comes, and every till's write
// with it; a link leads to a file that is not the backup's. Refused at once,
// saying what is wrong with it, before anything opens the copy; the tills
// write on.
TEST_F(RestoreOnTheServer, ASideFileThatIsNoFileIsRefusedBeforeAnythingOpensTheCopy) {
    const fs::path elsewhere = server_->data_dir() / "elsewhere";
    {
        std::ofstream(elsewhere) << "";
    }
    struct Case {
        std::string journal_mode;
        std::string suffix;
        bool link;
        std::string refusal;  // after the side file's path
    };
    const std::string pipe =
        " is not a regular file (it is a named pipe), so the backup beside it cannot be read. "
        "Nothing was changed.";
    const auto link = [](const std::string& what) {
        return " is a symbolic link to another file, not the backup's own " + what +
               ", so the backup beside it cannot be read. Put the file it links to in its place and try again. "
               "Nothing was changed.";
    };
    for (const Case& c : std::vector<Case>{{"WAL", "-wal", false, pipe},
                                           {"WAL", "-shm", false, pipe},
                                           {"DELETE", "-journal", false, pipe},
                                           {"WAL", "-wal", true, link("write-ahead log")},
                                           {"WAL", "-shm", true, link("log index")},
                                           {"DELETE", "-journal", true, link("rollback journal")}}) {
        const fs::path chosen = backup_of_live("side" + c.suffix + (c.link ? "-link" : "") + ".db",
                                               "PRAGMA journal_mode = " + c.journal_mode);
        const fs::path side = chosen.string() + c.suffix;
        if (c.link) {
            fs::create_symlink(elsewhere, side);
        } else {
            ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0) << side;
        }
        auto refused = restore(chosen, true);
        ASSERT_FALSE(refused.has_value()) << side << " was restored past";
        EXPECT_EQ(refused.error().code, "restore_failed");
        EXPECT_EQ(refused.error().message, side.string() + c.refusal);
        EXPECT_FALSE(refused.error().staged);
        EXPECT_FALSE(server_->pool().is_closed());
        EXPECT_EQ(add_category(*client_, "after " + side.filename().string()).status, 201u);
    }
}

// A named pipe renamed onto a side file of the chosen backup after the check
// of the names. The restore opens no name again: it meets the pipe only
// through a descriptor that cannot block, and refuses at once saying what it
// is, where an open by name would have waited for a writer (and the tills
// with it) until the restore gave up on its source. Nothing is left to hold
// the next restore, which begins at once; the tills write on.
std::atomic<bool> g_pipe_armed{false};
fs::path& pipe_to_swap() {
    static fs::path path;
    return path;
}
std::string& pipe_suffix() {
    static std::string suffix;
    return suffix;
}
void pipe_onto_side_file(const fs::path& chosen, SourceMoment moment) {
    if (moment != SourceMoment::checked || !g_pipe_armed.exchange(false)) return;
    fs::rename(pipe_to_swap(), chosen.string() + pipe_suffix());
}
// An open for writing lets a reader blocked in the open of `fifo` go on, so
// that no thread of a restore stays blocked there.
void release_pipe_readers(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

TEST_F(RestoreOnTheServer, APipeSwappedOntoASideFileAfterItsCheckIsRefusedAtOnce) {
    // Short, so that an open that waits on the pipe shows within the test.
    set_source_stall_limit(std::chrono::seconds(3));
    struct Case {
        std::string journal_mode;
        std::string suffix;
    };
    for (const Case& c : std::vector<Case>{{"DELETE", "-journal"}, {"WAL", "-wal"}, {"WAL", "-shm"}}) {
        const fs::path chosen = backup_of_live("swap" + c.suffix + ".db", "PRAGMA journal_mode = " + c.journal_mode);
        const fs::path side = chosen.string() + c.suffix;
        pipe_to_swap() = server_->data_dir() / ("pipe" + c.suffix);
        ASSERT_EQ(::mkfifo(pipe_to_swap().c_str(), 0600), 0);
        pipe_suffix() = c.suffix;
        g_pipe_armed = true;
        set_source_moment_hook(&pipe_onto_side_file);
        auto r = restore(chosen, true);
        set_source_moment_hook(nullptr);
        release_pipe_readers(side);
        EXPECT_FALSE(g_pipe_armed.load()) << "the pipe was not swapped in";
        ASSERT_FALSE(r.has_value()) << side << " was restored past";
        EXPECT_EQ(r.error().code, "restore_failed");
        EXPECT_EQ(r.error().message, side.string() +
                                         " is not a regular file (it is a named pipe), so the backup beside it cannot "
                                         "be read. Nothing was changed.");
        EXPECT_FALSE(fs::exists(server_->data_dir() / "restore-staging.db"));
        EXPECT_FALSE(server_->pool().is_closed());
        EXPECT_EQ(add_category(*client_, "after " + c.suffix).status, 201u);
    }
    const fs::path notes = server_->data_dir() / "notes.db";
    {
        std::ofstream(notes) << std::string(4096, 'n');
    }
    auto next = restore(notes, true);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message, "Selected file is not a SQLite database.");
    set_source_stall_limit(std::chrono::seconds(30));
}

// Another file put in the place of the chosen one between a check of it and a
// later open by name (after the checks of the path; after the copy took hold
// of the file): what would be read is not what was checked, so the restore is
// refused and the live database stays as it was.
std::atomic<bool> g_swap_armed{false};
std::atomic<SourceMoment> g_swap_at{SourceMoment::checked};
fs::path& swapped_in() {
    static fs::path path;
    return path;
}
void swap_source(const fs::path& chosen, SourceMoment moment) {
    if (moment != g_swap_at.load() || !g_swap_armed.exchange(false)) return;
    fs::rename(swapped_in(), chosen);
}
struct SwapScope {
    SwapScope(SourceMoment at, fs::path other) {
        swapped_in() = std::move(other);
        g_swap_at = at;
        g_swap_armed = true;
        set_source_moment_hook(&swap_source);
    }
    ~SwapScope() {
        set_source_moment_hook(nullptr);
        g_swap_armed = false;
    }
    SwapScope(const SwapScope&) = delete;
    SwapScope& operator=(const SwapScope&) = delete;
};

TEST_F(RestoreOnTheServer, AFileSwappedInAfterItsCheckIsNotRestored) {
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('marker', 'live')");
    struct Case {
        SourceMoment at;
        std::string message;
    };
    const std::vector<Case> cases = {
        {SourceMoment::checked,
         "The backup file was replaced while it was being checked, so it was not read. Nothing was changed."},
        {SourceMoment::held,
         "The backup file was replaced while it was being copied, so it was not used. Nothing was changed."},
    };
    for (const auto& c : cases) {
        const fs::path chosen = backup_of_live("chosen.db");
        const fs::path other = backup_of_live("other.db",
                                              "UPDATE cloud_sync_state SET value = 'swapped in' WHERE key = 'marker'");
        std::expected<void, RestoreError> r;
        {
            const SwapScope swap(c.at, other);
            r = restore(chosen, true);
            EXPECT_FALSE(g_swap_armed.load()) << "the file was not swapped";
        }
        ASSERT_FALSE(r.has_value()) << "the file swapped in was restored";
        EXPECT_EQ(r.error().code, "restore_failed");
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(server_->pool().is_closed());
        EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'marker'"), "live");
        fs::remove(chosen);
    }
}

// The server on a data folder of the test's own, so that it can be started
// again on it.
class RestoreThenStartAgain : public RestoreOnTheServer {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options options;
        options.data_dir = data_.path();
        return options;
    }
    void start_again() {
        client_.reset();
        server_.reset();
        server_ = std::make_unique<test::TestServer>(server_options());
        client_.emplace(server_->port());
        as("owner");
    }
    nlohmann::json startup_status() { return nlohmann::json::parse(platform::get_startup_status(server_->shell())); }

    test::TempDir data_;
};

std::optional<std::uint64_t> fifty_two_megabytes(const fs::path&) { return 52'000'000; }

// A backup of an older database whose data a later database change cannot
// take: the restore passes every check, and the start after it puts back the
// database it replaced. The tills read that where they read the
// start's state, and in a notification for every business: why, where the
// restored copy went, and that what it takes leaves less free than the tills'
// reserve. A start after that tells nothing more; the notification stays.
TEST_F(RestoreThenStartAgain, TheStartThatPutsBackTheReplacedDatabaseTellsTheTillsWhy) {
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('marker', 'live')");
    const fs::path older = data_.path() / "older";
    fs::create_directories(older);
    write_database_change_86_cannot_take(older);
    ASSERT_TRUE(restore(older / "plivon.db", true).has_value());

    {
        const struct Probe {
            Probe() { set_free_space_probe(&fifty_two_megabytes); }
            ~Probe() { set_free_space_probe(nullptr); }
        } probe;
        start_again();
    }
    EXPECT_EQ(scalar("SELECT value FROM cloud_sync_state WHERE key = 'marker'"), "live");
    const fs::path kept = data_.path() / "plivon.db.bak";
    ASSERT_TRUE(fs::exists(kept));

    const nlohmann::json status = startup_status();
    ASSERT_EQ(status.value("status", ""), "Ready") << status.dump();
    ASSERT_TRUE(status.contains("notice")) << status.dump();
    const nlohmann::json& notice = status["notice"];
    EXPECT_EQ(notice.value("code", ""), "restore_undone");
    const std::string reason = notice.value("reason", "");
    EXPECT_TRUE(reason.starts_with("while executing migration 86: ")) << reason;
    EXPECT_EQ(notice.value("kept_as", ""), kept.string());
    EXPECT_EQ(notice.value("kept_bytes", std::uint64_t{0}), fs::file_size(kept));
    EXPECT_EQ(notice.value("free_bytes", std::uint64_t{0}), 52'000'000u);
    EXPECT_EQ(notice.value("low_space", false), true);
    const std::string message = notice.value("message", "");
    EXPECT_EQ(message, fmt::format("The restore was undone: the restored database could not be opened ({}), so the "
                                   "database from before the restore was put back, and the tills carry on with it. "
                                   "The restored copy is kept as {} ({:.1f} MB). Only 52.0 MB is left free in {}, "
                                   "less than the 67.1 MB kept free for the tills: move the restored copy to other "
                                   "storage, or delete it once it is no longer needed.",
                                   reason, kept.string(), static_cast<double>(fs::file_size(kept)) / 1e6,
                                   data_.path().string()));

    // The notification, for the owner of either business.
    for (const std::string business : {"biz-1", "biz-2"}) {
        as("owner", {}, business);
        const auto listed = client_->get("/api/v1/notifications");
        ASSERT_EQ(listed.status, 200u) << listed.body;
        const auto rows = listed.json();
        const auto found = std::find_if(rows.begin(), rows.end(), [](const nlohmann::json& row) {
            return row.value("type", "") == "system.restore_undone";
        });
        ASSERT_NE(found, rows.end()) << business << ": " << listed.body;
        EXPECT_EQ((*found)["business_id"], business);
        EXPECT_EQ((*found)["severity"], "critical");
        EXPECT_EQ((*found)["params"].value("message", ""), message);
        EXPECT_EQ((*found)["params"].value("reason", ""), reason);
    }

    start_again();
    EXPECT_EQ(startup_status(), nlohmann::json::parse(R"({"status":"Ready"})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'system.restore_undone'"), 2);
}

}  // namespace
}  // namespace plivon::backups
