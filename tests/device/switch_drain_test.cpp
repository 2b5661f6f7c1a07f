// The switch-drain checks, case by case: whose rows the outbox holds, and
// whether the stored token is a person's sign-in for another business.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "device/cloud_token.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/test_db.hpp"

namespace plivon::device {
namespace {

// Builds the three dot-separated parts of a JWT. The signature is a fixed filler, so the cases
// differ in nothing but their claims.
std::string token_with(const nlohmann::json& claims) {
    return base::base64url_encode(R"({"alg":"HS256"})") + "." + base::base64url_encode(claims.dump()) + ".sig";
}

// What is stored beforehand, then the two expected results. An input left out is not stored at
// all, and a left-out `queue_business` means that no business may be found.
struct DrainCase {
    std::string name;
    std::optional<nlohmann::json> token_claims;  // none: no stored token
    // Stores the device id and the secret together, since a credential needs both.
    bool device_credential = false;
    // Kept apart from `device_credential` so that a row can have a credential without a known
    // business.
    std::optional<std::string> device_business;
    std::optional<std::string> queue_key;
    std::optional<std::string> selected_outlet;  // out-a (biz-a) or out-b (biz-b)
    std::optional<std::string> queue_business;   // what queue_business_id finds
    bool draining = false;                       // queue_token_business_check
};
// Listed by its name, not as the bytes gtest would print.
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; the test body builds a new database for every case, so no key leaks
// from one row into another.
class SwitchDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(SwitchDrain, FindsTheQueuesBusinessAndWhetherASwitchIsDraining) {
    const DrainCase& c = GetParam();
    test::TestDatabase db;
    auto state = std::make_shared<runtime::AppState>();
    state->pool = db.shared();
    // A failed assertion leaves only this lambda, which has to return void for `ASSERT_TRUE` to
    // compile.
    auto sql = [&](std::string_view text) {
        auto r = db.pool().execute(text);
        ASSERT_TRUE(r.has_value()) << r.error().text();
    };
    // Organisation, businesses and outlets are inserted in this order because each row names its
    // parent by id. `biz-c` from the table has no row, so it can be found only as a stored key.
    sql("INSERT INTO organizations (id, name) VALUES ('o', 'n')");
    sql("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('biz-a', 'o', 'A', 't'), "
        "('biz-b', 'o', 'B', 't')");
    sql("INSERT INTO outlets (id, business_id, name) VALUES ('out-a', 'biz-a', 'n'), ('out-b', 'biz-b', 'n')");
    if (c.token_claims) {
        ASSERT_TRUE(store_cloud_token(*state, token_with(*c.token_claims)));
    }
    if (c.device_credential) {
        runtime::cloud_state_set(db.pool(), runtime::keys::kDeviceId, "dev-1");
        runtime::cloud_state_set(db.pool(), runtime::keys::kDeviceSecret, "secret");
    }
    if (c.device_business) runtime::cloud_state_set(db.pool(), runtime::keys::kDeviceBusinessId, *c.device_business);
    if (c.queue_key) runtime::cloud_state_set(db.pool(), runtime::keys::kQueueBusinessId, *c.queue_key);
    if (c.selected_outlet) runtime::cloud_state_set(db.pool(), runtime::keys::kSelectedOutletId, *c.selected_outlet);

    // The two answers are checked separately: a queue business can be found while nothing is
    // draining, as with a device token.
    EXPECT_EQ(queue_business_id(*state), c.queue_business);
    EXPECT_EQ(queue_token_business_check(*state), c.draining);
}

// The two claim sets name the same business. The `typ` claim marks the second as a device's token,
// which never counts as a person's sign-in.
const nlohmann::json kSignInA = {{"sub", "u"}, {"business_id", "biz-a"}};
const nlohmann::json kDeviceA = {{"typ", "device"}, {"business_id", "biz-a"}};

// The rows fix the order of lookup: the device's business when there is a credential, then the
// queue key, then the business of the selected outlet. With `biz-c` on the device and `biz-b` as
// the key, the answer is `biz-c`, and a sign-in for `biz-a` is then draining. Draining needs a
// sign-in with a non-empty business and a known, different queue business, so an outlet without a
// row gives neither result.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchDrain,
    ::testing::Values(
        DrainCase{.name = "NothingStored"},
        DrainCase{.name = "NoTokenWhateverTheQueue", .queue_key = "biz-b", .queue_business = "biz-b"},
        DrainCase{.name = "DeviceTokenNeverCounts",
                  .token_claims = kDeviceA,
                  .queue_key = "biz-b",
                  .queue_business = "biz-b"},
        DrainCase{.name = "SignInForAnotherBusinessThanTheKey",
                  .token_claims = kSignInA,
                  .queue_key = "biz-b",
                  .queue_business = "biz-b",
                  .draining = true},
        DrainCase{.name = "SignInForTheKeysBusiness",
                  .token_claims = kSignInA,
                  .queue_key = "biz-a",
                  .queue_business = "biz-a"},
        DrainCase{.name = "NoKeyTheSelectedOutletsBusiness",
                  .token_claims = kSignInA,
                  .selected_outlet = "out-b",
                  .queue_business = "biz-b",
                  .draining = true},
        DrainCase{.name = "SignInWithoutABusinessClaim",
                  .token_claims = nlohmann::json{{"sub", "u"}},
                  .queue_key = "biz-b",
                  .queue_business = "biz-b"},
        DrainCase{.name = "SignInWithAnEmptyBusinessClaim",
                  .token_claims = nlohmann::json{{"sub", "u"}, {"business_id", ""}},
                  .queue_key = "biz-b",
                  .queue_business = "biz-b"},
        DrainCase{.name = "DeviceBusinessWinsOverTheKey",
                  .token_claims = kSignInA,
                  .device_credential = true,
                  .device_business = "biz-c",
                  .queue_key = "biz-b",
                  .queue_business = "biz-c",
                  .draining = true},
        DrainCase{.name = "CredentialWithoutADeviceBusinessFallsToTheKey",
                  .token_claims = kSignInA,
                  .device_credential = true,
                  .queue_key = "biz-b",
                  .queue_business = "biz-b",
                  .draining = true},
        DrainCase{.name = "SelectedOutletWithoutARow", .token_claims = kSignInA, .selected_outlet = "out-missing"}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

}  // namespace
}  // namespace plivon::device
