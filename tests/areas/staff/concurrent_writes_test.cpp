// Many writers on roles and staff at once: every request is answered and
// /health keeps answering meanwhile. A request that held two pooled
// connections deadlocked the pool once five writers ran at once; database
// work on the I/O threads stalled /health with it.

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "db/pool.hpp"
#include "support/builders.hpp"
#include "support/test_server.hpp"
#include "support/write_load.hpp"

namespace plivon {
namespace {

TEST(Writers, SixteenRoleAndStaffWritersAreAllAnsweredAndHealthStaysUp) {
    // As many I/O threads as writers, so nothing but the server's own rules
    // keeps the writers from running at once.
    // Every write holds one pooled connection at a time: a second borrow fails.
    test::TestServer server(test::TestServer::Options{.io_threads = 16, .nested_borrow_check = true});
    auto count = [&](std::string_view sql) { return server.pool().query_scalar<std::int64_t>(sql).value_or(-1); };
    test::Seed(server.pool())
        .organization()
        .business({})
        .role({.id = "r", .name = "Waiter", .slug = "waiter", .permissions = R"(["orders:create"])"});
    test::WriteLoadOptions load;
    load.port = server.port();
    load.token = test::token_for(server);
    load.role_id = "r";
    load.writers = 16;
    load.duration = std::chrono::seconds(3);
    const auto r = test::run_write_load(load);

    for (const auto& [status, n] : r.failures) {
        ADD_FAILURE() << n << " writes answered " << status << ", e.g. " << r.failure_bodies.at(status);
    }
    EXPECT_GT(r.role_writes, 0);
    EXPECT_GT(r.staff_writes, 0);
    EXPECT_EQ(r.health_failures, 0);
    ASSERT_FALSE(r.health_ms.empty());
    // Generous: the stall this guards against lasted the pool's 30 s wait.
    EXPECT_LT(test::quantile(r.health_ms, 1.0), 5000.0);
    // Every round cleaned up after itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM roles WHERE id <> 'r'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staff_members"), 0);
}

}  // namespace
}  // namespace plivon
