// The cloud credential read as one record: each field as the one-key reader
// would read it, the cached token before the stored one, and the writes that
// keep the record in step only when the store took them.

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/credential.hpp"
#include "device/device_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "support/test_db.hpp"

namespace plivon::device {
namespace {

namespace keys = runtime::keys;

class Credential : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<runtime::AppState>();
        state_->pool = db_.shared();
    }
    db::DbPool& pool() { return db_.pool(); }
    void put(std::string_view key, std::string_view value) { runtime::cloud_state_set(pool(), key, value); }

    test::TestDatabase db_;
    runtime::AppStatePtr state_;
};

TEST_F(Credential, EachFieldReadsAsItsOwnKeyWould) {
    const std::string_view record_keys[] = {keys::kDeviceId,
                                            keys::kDeviceSecret,
                                            keys::kDeviceBusinessId,
                                            keys::kQueueBusinessId,
                                            keys::kSwitchDrainToken,
                                            keys::kDeviceRetiring,
                                            keys::kDeviceReapprovalNeeded,
                                            keys::kDeviceTokenRetryAfter,
                                            keys::kDeviceTokenExpiredRetryAfter,
                                            keys::kDeviceMigrationRetryAfter};
    // Stored as typed (spaces kept), blank, or missing, by turns.
    for (std::size_t i = 0; i < std::size(record_keys); ++i) {
        if (i % 3 == 0) put(record_keys[i], " value-" + std::to_string(i));
        if (i % 3 == 1) put(record_keys[i], " \t ");
    }
    put(keys::kSelectedOutletId, "out-1");  // not part of the record

    const CloudCredential read = read_cloud_credential(*state_);
    for (const std::string_view key : record_keys) {
        SCOPED_TRACE(std::string(key));
        const std::optional<std::string>* field = read.field(key);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(*field, device_state_get(pool(), key));
    }
    EXPECT_EQ(read.field(keys::kSelectedOutletId), nullptr);
    EXPECT_EQ(read.device_id, " value-0");
    EXPECT_FALSE(read.device_secret);  // blank
    EXPECT_FALSE(read.device_credential());
}

TEST_F(Credential, TheCachedTokenComesBeforeTheStoredOne) {
    put(keys::kCloudAuthToken, "stored");
    EXPECT_EQ(read_cloud_credential(*state_).token, "stored");
    EXPECT_EQ(state_->cloud_token(), "stored");  // the read filled the cache

    state_->set_cloud_token("held");
    EXPECT_EQ(read_cloud_credential(*state_).token, "held");

    state_->set_cloud_token(std::nullopt);
    ASSERT_TRUE(runtime::cloud_state_delete(pool(), keys::kCloudAuthToken));
    EXPECT_FALSE(read_cloud_credential(*state_).token);
}

TEST_F(Credential, WritesKeepTheRecordInStepOnlyWhenStored) {
    put(keys::kDeviceId, "dev-1");
    CloudCredential read = read_cloud_credential(*state_);
    EXPECT_FALSE(read.device_credential());

    ASSERT_TRUE(credential_set(pool(), read, keys::kDeviceSecret, "s3cret"));
    ASSERT_TRUE(read.device_credential());
    EXPECT_EQ(read.device_credential()->device_secret, "s3cret");
    EXPECT_EQ(device_state_get(pool(), keys::kDeviceSecret), "s3cret");

    ASSERT_TRUE(credential_delete(pool(), read, keys::kDeviceId));
    EXPECT_FALSE(read.device_id);
    EXPECT_FALSE(device_state_get(pool(), keys::kDeviceId));

    // A store the database refuses is not remembered either.
    ASSERT_TRUE(
        pool().execute("CREATE TRIGGER refuse_retiring BEFORE INSERT ON cloud_sync_state "
                       "WHEN NEW.key = 'device_retiring' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const auto refused = credential_set(pool(), read, keys::kDeviceRetiring, "2026-06-01T00:00:00Z");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("write cloud_sync_state.device_retiring"), std::string::npos) << refused.error();
    EXPECT_FALSE(read.retiring);
}

}  // namespace
}  // namespace plivon::device
