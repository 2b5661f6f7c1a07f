#pragma once
// Small builders for what nearly every test stands on: an organisation, a
// business, its outlets, staff members and roles, a terminal paired to an
// outlet, and a token (or a signed-in client) for a caller with a role.
// Rows go straight into the database; a column a builder is not given keeps
// the schema's default. A failed write fails the test that asked for it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace plivon::test {

// Who a token speaks for. The defaults: the owner of biz-1 (org-1) at
// out-1, on no device, for one day from the server's clock.
struct Caller {
    std::string role = "owner";
    std::vector<std::string> permissions = {};
    std::string business = "biz-1";
    std::optional<std::string> outlet = std::string("out-1");
    // Empty: "user-<role>".
    std::string sub = {};
    std::optional<std::string> device = std::nullopt;
    std::string organization = "org-1";
    std::int64_t days = 1;
};

// A token the server accepts for the caller, issued at the server's clock
// (empty, with a test failure, when signing fails).
std::string token_for(const TestServer& server, const Caller& caller = {});
// A new client of the server whose requests carry the caller's token.
HttpClient client_as(const TestServer& server, const Caller& caller = {});

struct Business {
    std::string id = "biz-1";
    std::string name = "One";
    std::string organization = "org-1";
    std::string type = "cafe";
    std::optional<std::string> created_at = std::nullopt;
};

struct Outlet {
    std::string id = "out-1";
    std::string business = "biz-1";
    std::string name = "Main";
    std::optional<std::string> timezone = std::nullopt;
    std::optional<std::string> created_at = std::nullopt;
    std::optional<std::string> updated_at = std::nullopt;
};

struct StaffMember {
    std::string id;
    std::string name;
    std::string code;
    std::string business = "biz-1";
    std::optional<std::string> pin_hash = std::nullopt;
    std::optional<std::string> role_id = std::nullopt;
    std::optional<std::string> outlet = std::nullopt;
    std::optional<std::string> user_id = std::nullopt;
};

struct Role {
    std::string id;
    std::string name;
    std::string slug;
    std::string business = "biz-1";
    // The stored JSON list, as text; none leaves the column NULL.
    std::optional<std::string> permissions = std::nullopt;
    std::optional<std::string> landing_page = std::nullopt;
};

// Writes the rows into one database: `Seed(pool).organization().business({})`.
class Seed {
public:
    explicit Seed(db::DbPool& pool) : pool_(pool) {}

    Seed& organization(const std::string& id = "org-1", const std::string& name = "Org",
                       const std::optional<std::string>& created_at = std::nullopt);
    Seed& business(const Business& b);
    // org-1 with biz-1 "One" and biz-2 "Two", cafes both.
    Seed& two_businesses();
    Seed& outlet(const Outlet& o);
    Seed& outlets(const std::vector<Outlet>& list);
    Seed& staff(const StaffMember& s);
    Seed& role(const Role& r);
    // Pairs this terminal with the cloud (a device id and secret) and binds
    // it to the outlet.
    Seed& paired_terminal(const std::string& outlet, const std::string& device_id = "dev-1",
                          const std::string& secret = "secret");

private:
    template <class... A>
    void run(std::string_view sql, const A&... args);

    db::DbPool& pool_;
};

}  // namespace plivon::test
