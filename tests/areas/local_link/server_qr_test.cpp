// GET /api/v1/server/qr: the address other devices reach this server at, and
// the caller's outlet name.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mdns.hpp"
#include "support/builders.hpp"
#include "support/staff_fixture.hpp"

namespace plivon {
namespace {

class ServerQr : public staff_test::ServerFixture {};

TEST_F(ServerQr, TheAddressAndTheOutletNameOfTheToken) {
    seed().outlet({.id = "out-1", .business = "biz-1", .name = "Main Street"});
    const std::string url = "http://" + platform::local_ip_address().value_or("127.0.0.1") + ":9388";
    struct Case {
        const char* name;
        test::Caller caller;
        const char* outlet_name;
    };
    const Case cases[] = {
        {"its outlet", {.outlet = std::string("out-1")}, "Main Street"},
        {"no outlet in the token", {.outlet = std::nullopt}, "Plivon POS"},
        {"an outlet not here", {.outlet = std::string("out-elsewhere")}, "Plivon POS"},
    };
    for (const auto& c : cases) {
        as(c.caller);
        auto r = get("/server/qr");
        ASSERT_EQ(r.status, 200u) << c.name;
        // Both keys, url first.
        EXPECT_EQ(r.body, nlohmann::ordered_json({{"url", url}, {"outlet_name", c.outlet_name}}).dump()) << c.name;
    }
    http().set_bearer(std::nullopt);
    EXPECT_EQ(get("/server/qr").status, 401u);
}

}  // namespace
}  // namespace plivon
