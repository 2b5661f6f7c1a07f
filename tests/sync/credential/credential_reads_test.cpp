// The cloud credential of a sync run, against a fake cloud on loopback: the
// run reads it once, by one statement, and every step takes it from there;
// a key another thread changes during the run counts from the next run.
//
// The statement log takes over the step counters of every statement of the
// process, hence an executable of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/builders.hpp"
#include "support/cloud_tokens.hpp"
#include "support/fake_cloud.hpp"
#include "support/statement_log.hpp"
#include "support/test_server.hpp"
#include "sync/worker.hpp"

namespace plivon::sync {
namespace {

using test::FakeCloud;
using test::FakeRequest;
using test::FakeResponse;
namespace keys = runtime::keys;

constexpr std::int64_t kDay = 86400;
const std::string kTokenPath = "/api/v1/devices/token";
const std::string kPushPath = "/api/v1/sync/push";

class CredentialRun : public ::testing::Test {
protected:
    CredentialRun() : server_(options()) {
        server_.clock().pin(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
        test::Seed(pool()).two_businesses().outlet({});
        runtime::cloud_state_set(pool(), keys::kSelectedOutletId, "out-1");
        runtime::cloud_state_set(pool(), keys::kSelectedBusinessId, "biz-1");
        state().set_app_mode("cloud");
        test::Seed(pool()).paired_terminal("out-1");
        EXPECT_TRUE(pool().execute("INSERT INTO categories (id, business_id, name) VALUES ('c', 'biz-1', 'Drinks')"));
    }
    test::TestServer::Options options() {
        test::TestServer::Options o;
        o.cloud_url = cloud_.url();
        return o;
    }
    db::DbPool& pool() { return server_.pool(); }
    runtime::AppState& state() { return *server_.state(); }
    std::int64_t now() { return base::unix_seconds(server_.clock().now()); }
    std::optional<std::string> key(std::string_view k) { return runtime::cloud_state_get(pool(), k); }
    void store(const std::string& token) { ASSERT_TRUE(device::store_cloud_token(state(), token)); }
    void queue_row() {
        ASSERT_TRUE(pool().execute(
            "INSERT INTO pending_sync (entity_type, entity_id, operation, updated_at) VALUES ('category', 'c', "
            "'upsert', '2026-01-01')"));
    }

    // Before the server: its connections are traced from their opening.
    test::StatementLog& statements_ = test::StatementLog::install();
    FakeCloud cloud_;
    test::TestServer server_;
};

// What one run read of the credential: the runs of the one-statement read of
// the whole record, and the reads of one of its keys on its own.
struct CredentialReads {
    std::int64_t whole = 0;
    std::map<std::string, std::int64_t> single;
    std::int64_t other_keys = 0;  // single reads of keys outside the record
};

CredentialReads credential_reads(const std::map<std::string, test::StatementFigures>& seen) {
    static const std::set<std::string> kCredentialKeys{std::string(keys::kCloudAuthToken),
                                                       std::string(keys::kDeviceId),
                                                       std::string(keys::kDeviceSecret),
                                                       std::string(keys::kDeviceBusinessId),
                                                       std::string(keys::kQueueBusinessId),
                                                       std::string(keys::kSwitchDrainToken),
                                                       std::string(keys::kDeviceRetiring),
                                                       std::string(keys::kDeviceReapprovalNeeded),
                                                       std::string(keys::kDeviceTokenRetryAfter),
                                                       std::string(keys::kDeviceTokenExpiredRetryAfter),
                                                       std::string(keys::kDeviceMigrationRetryAfter)};
    const std::string single_prefix = "SELECT value FROM cloud_sync_state WHERE key = '";
    CredentialReads out;
    for (const auto& [sql, figures] : seen) {
        if (sql.starts_with("SELECT key, value FROM cloud_sync_state WHERE key IN") &&
            sql.find(std::string(keys::kDeviceSecret)) != std::string::npos) {
            out.whole += figures.runs;
        } else if (sql.starts_with(single_prefix)) {
            const auto end = sql.find('\'', single_prefix.size());
            const std::string key = sql.substr(single_prefix.size(), end - single_prefix.size());
            if (kCredentialKeys.contains(key)) {
                out.single[key] += figures.runs;
            } else {
                out.other_keys += figures.runs;
            }
        }
    }
    return out;
}

struct RunCase {
    std::string name;
    // Runs the worker, recording in the log what the run to look at does;
    // the callback queues a row again.
    std::function<void(SyncWorker&, test::StatementLog&, const std::function<void()>&)> run;
    std::size_t pushes = 1;  // the pushes the runs send together
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class CredentialPerRun : public CredentialRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(CredentialPerRun, IsReadOnceAsOneRecord) {
    store(test::mint_device_token("biz-1", now(), kDay));
    cloud_.on("POST", kPushPath, [](const FakeRequest&) { return FakeResponse::json(200, {{"success", true}}); });
    SyncWorker worker(state());
    queue_row();
    statements_.start(true);
    GetParam().run(worker, statements_, [this] { queue_row(); });
    const CredentialReads reads = credential_reads(statements_.stop());
    // The run did reach the cloud with the stored token.
    const auto pushes = cloud_.requests_to(kPushPath);
    ASSERT_EQ(pushes.size(), GetParam().pushes);
    EXPECT_EQ(pushes.back().header("Authorization"), "Bearer " + *key(keys::kCloudAuthToken));
    // The log does see single-key reads (the selected outlet's, say).
    EXPECT_GT(reads.other_keys, 0);
    EXPECT_EQ(reads.whole, 1);
    EXPECT_TRUE(reads.single.empty()) << "read one key at a time: " << testing::PrintToString(reads.single);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CredentialPerRun,
    ::testing::Values(RunCase{.name = "PeriodicFull",
                              .run = [](SyncWorker& w, test::StatementLog&, const auto&) { w.periodic_run(); }},
                      RunCase{.name = "PeriodicPushOnly",
                              .run =
                                  [](SyncWorker& w, test::StatementLog& log, const std::function<void()>& queue) {
                                      // The first run is the full one; the log records the second, which
                                      // only pushes what was queued since.
                                      (void)log.stop();
                                      w.periodic_run();
                                      queue();
                                      log.start(true);
                                      w.periodic_run();
                                  },
                              .pushes = 2},
                      RunCase{.name = "Manual",
                              .run = [](SyncWorker& w, test::StatementLog&, const auto&) { w.manual_run(); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(CredentialRun, AKeyChangedDuringARunCountsFromTheNextRun) {
    store(test::mint_device_token("biz-1", now(), kDay));
    cloud_.on("POST", kPushPath, [this](const FakeRequest&) {
        // Another thread's token request refused while this run waits on
        // the cloud.
        runtime::cloud_state_set(pool(), keys::kDeviceReapprovalNeeded, "device_revoked");
        return FakeResponse::json(200, {{"success", true}});
    });
    SyncWorker worker(state());
    queue_row();
    worker.manual_run();
    ASSERT_EQ(cloud_.requests_to(kPushPath).size(), 1u);

    // The next run reads the mark and pauses: nothing more is sent.
    queue_row();
    const std::size_t before = cloud_.requests().size();
    worker.manual_run();
    EXPECT_EQ(cloud_.requests().size(), before);
    const auto row = pool().query_one<std::string>(
        "SELECT status || '|' || error_message FROM sync_history ORDER BY started_at DESC, rowid DESC LIMIT 1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, "failed|This terminal needs to be approved again before it can sync");
}

}  // namespace
}  // namespace plivon::sync
