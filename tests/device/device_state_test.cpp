// The device store in cloud_sync_state, the cloud token cache, the business
// the queue belongs to, and the record of a change of business.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "device/cloud_token.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/test_db.hpp"

namespace plivon::device {
namespace {

std::string jwt(const nlohmann::json& claims) {
    return base::base64url_encode(R"({"alg":"HS256"})") + "." + base::base64url_encode(claims.dump()) + ".x";
}

class DeviceState : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<runtime::AppState>();
        state_->pool = db_.shared();
    }
    db::DbPool& pool() { return db_.pool(); }
    void put(std::string_view key, std::string_view value) { runtime::cloud_state_set(pool(), key, value); }
    void sql(std::string_view text) {
        auto r = pool().execute(text);
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }

    test::TestDatabase db_;
    runtime::AppStatePtr state_;
};

TEST_F(DeviceState, BlankValuesAreAbsentAndWritersNameTheKey) {
    put(runtime::keys::kDeviceId, "   ");
    put(runtime::keys::kDeviceSecret, "s3cret");
    EXPECT_FALSE(device::device_state_get(pool(), runtime::keys::kDeviceId));
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kDeviceId), "   ");
    EXPECT_FALSE(device::load_device_credential(pool()));

    ASSERT_TRUE(device::device_state_set(pool(), runtime::keys::kDeviceId, " dev-1 "));
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kDeviceId), " dev-1 ");
    auto credential = device::load_device_credential(pool());
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->device_secret, "s3cret");

    ASSERT_TRUE(device::device_state_delete(pool(), runtime::keys::kDeviceSecret));
    ASSERT_TRUE(device::device_state_delete(pool(), runtime::keys::kDeviceSecret));  // missing: still fine
    EXPECT_FALSE(device::load_device_credential(pool()));

    sql("CREATE TRIGGER ro BEFORE INSERT ON cloud_sync_state BEGIN SELECT RAISE(ABORT, 'read only'); END");
    auto failed = device::device_state_set(pool(), runtime::keys::kDeviceId, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("write cloud_sync_state.device_id: ", 0), 0u) << failed.error();
}

TEST_F(DeviceState, InstallIdIsMadeOnceAndAdoptsAnEarlierUuid) {
    auto adopted = device::ensure_device_install_id(pool(),
                                                    std::string_view("  {6F9619FF-8B86-D011-B42D-00C04FC964FF} "));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(*adopted, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    EXPECT_EQ(*device::ensure_device_install_id(pool(), std::nullopt), *adopted);

    sql("DELETE FROM cloud_sync_state");
    EXPECT_EQ(*device::ensure_device_install_id(pool(), std::string_view("6f9619ff8b86d011b42d00c04fc964ff")),
              "6f9619ff8b86d011b42d00c04fc964ff");
    sql("DELETE FROM cloud_sync_state");
    auto fresh = device::ensure_device_install_id(pool(), std::string_view("not-a-uuid"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 36u);
    EXPECT_EQ(fresh->at(14), '4');

    sql("DELETE FROM cloud_sync_state");
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    threads.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back(
            [&, i] { ids[i] = device::ensure_device_install_id(pool(), std::nullopt).value_or("error"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(DeviceState, WorkspaceIdComesFromTheTypedTextTheStoreOrAnOrganisation) {
    EXPECT_FALSE(device::stored_workspace_id(pool(), std::nullopt));
    sql("INSERT INTO organizations (id, name, slug) VALUES ('o1', 'n', '')");
    EXPECT_FALSE(device::stored_workspace_id(pool(), std::string_view("   ")));
    sql("INSERT INTO organizations (id, name, slug) VALUES ('o2', 'n', 'org-slug')");
    EXPECT_EQ(device::stored_workspace_id(pool(), std::string_view("  ")), "org-slug");
    put(runtime::keys::kWorkspaceId, "stored-ws");
    EXPECT_EQ(device::stored_workspace_id(pool(), std::nullopt), "stored-ws");
    EXPECT_EQ(device::stored_workspace_id(pool(), std::string_view(" my_shop ")), "my-shop");
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kWorkspaceId), "stored-ws");
}

TEST_F(DeviceState, CloudTokenIsCachedAndAnOlderReadNeverReplacesIt) {
    EXPECT_FALSE(device::get_cloud_token(*state_));
    put(runtime::keys::kCloudAuthToken, "stored");
    EXPECT_EQ(device::get_cloud_token(*state_), "stored");
    put(runtime::keys::kCloudAuthToken, "changed behind the cache");
    EXPECT_EQ(device::get_cloud_token(*state_), "stored");
    ASSERT_TRUE(device::store_cloud_token(*state_, "fresh"));
    EXPECT_EQ(device::get_cloud_token(*state_), "fresh");
    EXPECT_EQ(runtime::cloud_state_get(pool(), runtime::keys::kCloudAuthToken), "fresh");
}

TEST_F(DeviceState, QueueBusinessPrefersTheDeviceThenTheKeyThenTheOutlet) {
    sql("INSERT INTO organizations (id, name) VALUES ('o', 'n')");
    sql("INSERT INTO businesses (id, organization_id, name, business_type) VALUES ('b-out', 'o', 'n', 't')");
    sql("INSERT INTO outlets (id, business_id, name) VALUES ('out-1', 'b-out', 'n')");
    EXPECT_FALSE(device::queue_business_id(*state_));
    put(runtime::keys::kSelectedOutletId, "out-1");
    EXPECT_EQ(device::queue_business_id(*state_), "b-out");
    put(runtime::keys::kQueueBusinessId, "b-key");
    EXPECT_EQ(device::queue_business_id(*state_), "b-key");

    // A device credential answers from the device's business and remembers
    // what it derived.
    put(runtime::keys::kDeviceId, "d");
    put(runtime::keys::kDeviceSecret, "s");
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"typ", "device"}, {"business_id", "b-dev"}})));
    EXPECT_EQ(device::queue_business_id(*state_), "b-dev");
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kDeviceBusinessId), "b-dev");
    put(runtime::keys::kDeviceBusinessId, "b-third");
    EXPECT_EQ(device::queue_business_id(*state_), "b-third");
}

TEST_F(DeviceState, ResolveDeviceBusinessIgnoresAnOwnersToken) {
    put(runtime::keys::kSelectedOutletId, "missing-outlet");
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"business_id", "b-owner"}})));
    EXPECT_FALSE(device::resolve_device_business_id(*state_));
    EXPECT_FALSE(device::device_state_get(pool(), runtime::keys::kDeviceBusinessId));
}

TEST_F(DeviceState, QueueTokenCheckIsTrueOnlyForAPersonsSignInToAnotherBusiness) {
    EXPECT_FALSE(device::queue_token_business_check(*state_));
    put(runtime::keys::kQueueBusinessId, "B");
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"business_id", "A"}})));
    EXPECT_TRUE(device::queue_token_business_check(*state_));
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"business_id", "B"}})));
    EXPECT_FALSE(device::queue_token_business_check(*state_));
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"typ", "device"}, {"business_id", "A"}})));
    EXPECT_FALSE(device::queue_token_business_check(*state_));
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"business_id", ""}})));
    EXPECT_FALSE(device::queue_token_business_check(*state_));
}

TEST_F(DeviceState, BusinessSwitchRecordsTheBusinessLeftAndItsSignIn) {
    // Nothing known about the business being left: nothing written.
    ASSERT_TRUE(device::prepare_business_switch(*state_, "new"));
    EXPECT_FALSE(device::device_state_get(pool(), runtime::keys::kQueueBusinessId));

    const auto old_token = jwt({{"business_id", "old"}});
    ASSERT_TRUE(device::store_cloud_token(*state_, old_token));
    ASSERT_TRUE(device::prepare_business_switch(*state_, "new"));
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kQueueBusinessId), "old");
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kSwitchDrainToken), old_token);

    // A token of another business than the one left is not kept; the earlier
    // kept token stays.
    ASSERT_TRUE(device::store_cloud_token(*state_, jwt({{"business_id", "new"}})));
    ASSERT_TRUE(device::prepare_business_switch(*state_, "third"));
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kQueueBusinessId), "old");
    EXPECT_EQ(device::device_state_get(pool(), runtime::keys::kSwitchDrainToken), old_token);

    ASSERT_TRUE(device::prepare_business_switch(*state_, "old"));
    EXPECT_FALSE(device::device_state_get(pool(), runtime::keys::kSwitchDrainToken));
}

TEST_F(DeviceState, AFailedSwitchRecordIsForgivenOnlyWithAnEmptyQueue) {
    put(runtime::keys::kSelectedBusinessId, "old");
    sql("CREATE TRIGGER ro BEFORE INSERT ON cloud_sync_state WHEN NEW.key = 'queue_business_id' BEGIN SELECT "
        "RAISE(ABORT, 'nope'); END");
    EXPECT_TRUE(device::prepare_business_switch(*state_, "new"));
    sql("INSERT INTO pending_sync (entity_type, entity_id, operation) VALUES ('order', '1', 'upsert')");
    auto failed = device::prepare_business_switch(*state_, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("record the business being left: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace plivon::device
