// The start-up merge of the built-in role templates into the stored roles of
// every business.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access_fixture.hpp"
#include "access/permissions.hpp"
#include "areas/roles/records.hpp"
#include "areas/roles/service.hpp"
#include "outbox/cloud_merge.hpp"

namespace plivon::roles_test {
namespace {

// The migrated database of the access tests: one organisation and the
// businesses "biz-1" and "biz-2".
class TemplateMerge : public ::testing::Test {
protected:
    // The migrations may have seeded roles of their own; start from none.
    TemplateMerge() { db_.exec("DELETE FROM roles"); }
    void add_role(const std::string& id, const std::string& business, const std::string& slug,
                  const std::optional<std::string>& permissions) {
        db_.add_role(id, business, slug, permissions);
    }
    access::PermissionSet stored(const std::string& id) {
        auto text = db_.pool()->query_scalar<std::string>("SELECT permissions FROM roles WHERE id = ?", id);
        EXPECT_TRUE(text) << (text ? "" : text.error().text());
        access::PermissionSet out;
        for (const auto& p : nlohmann::json::parse(*text)) out.insert(p.get<std::string>());
        return out;
    }
    static access::PermissionSet set_of(const std::vector<std::string>& names) {
        return access::PermissionSet(names.begin(), names.end());
    }

    access_test::Database db_;
};

TEST_F(TemplateMerge, OnlyAddsToBuiltInSlugs) {
    add_role("cashier-1", "biz-1", "cashier", std::nullopt);
    add_role("cashier-2", "biz-2", "cashier", R"(["custom:thing"])");
    add_role("manager-1", "biz-1", "manager", R"(["x:extra"])");
    add_role("custom-1", "biz-1", "barista", R"(["menu:view"])");
    add_role("cap-owner", "biz-1", "Owner", "[]");

    ASSERT_TRUE(roles::sync_default_role_templates(*db_.pool()));
    // The base list is merged, not the added names.
    EXPECT_EQ(stored("cashier-1"), set_of(access::cashier_permissions()));
    EXPECT_FALSE(stored("cashier-1").contains("holds:release"));
    access::PermissionSet expected = set_of(access::cashier_permissions());
    expected.insert("custom:thing");
    EXPECT_EQ(stored("cashier-2"), expected);
    access::PermissionSet manager = set_of(access::manager_permissions());
    manager.insert("x:extra");
    EXPECT_EQ(stored("manager-1"), manager);
    EXPECT_EQ(stored("custom-1"), access::PermissionSet{"menu:view"});
    EXPECT_EQ(stored("cap-owner"), access::PermissionSet{});
    // No row is inserted, no updated_at is touched, and a second run changes nothing.
    EXPECT_EQ(*db_.pool()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM roles"), 5);
    EXPECT_EQ(*db_.pool()->query_scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM roles WHERE updated_at = '2020-01-01 00:00:00'"),
              5);
    ASSERT_TRUE(roles::sync_default_role_templates(*db_.pool()));
    EXPECT_EQ(stored("manager-1"), manager);
}

TEST_F(TemplateMerge, StopsAtTheFirstFailure) {
    add_role("owner-1", "biz-1", "owner", "[]");
    add_role("manager-1", "biz-1", "manager", "not json");
    add_role("chef-1", "biz-1", "chef", "[]");
    auto merged = roles::sync_default_role_templates(*db_.pool());
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().text().find("error returned from database"), std::string::npos) << merged.error().text();
    EXPECT_EQ(stored("owner-1").size(), 81u);
    EXPECT_EQ(stored("chef-1"), access::PermissionSet{});
}

// Roles from the cloud are stored with each permission once too; what is
// not a list of texts is stored as it came.
TEST_F(TemplateMerge, PulledAndSnapshotRolesKeepEachPermissionOnce) {
    auto conn = db_.pool()->acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    const auto role = [](const std::string& id, const std::string& permissions) {
        roles::CloudRole r;
        r.id = id;
        r.business_id = "biz-1";
        r.name = id;
        r.slug = "runner";
        r.permissions = permissions;
        r.created_at = "2025-01-01T00:00:00Z";
        r.updated_at = "2025-01-01T00:00:00Z";
        return r;
    };
    ASSERT_TRUE(
        roles::merge_cloud_role(**conn, role("pulled", R"(["b:x","a:y","b:x","b:x"])"), outbox::MergeMode::newer));
    ASSERT_TRUE(
        roles::merge_cloud_role(**conn, role("snapshot", R"(["menu:view","menu:view"])"), outbox::MergeMode::replace));
    ASSERT_TRUE(
        roles::merge_cloud_role(**conn, role("pulled-object", R"({"a":"x","b":"x"})"), outbox::MergeMode::newer));
    const auto text = [&](const char* id) {
        auto t = (*conn)->query_scalar<std::string>("SELECT permissions FROM roles WHERE id = ?", id);
        EXPECT_TRUE(t) << id;
        return t.value_or("");
    };
    EXPECT_EQ(text("pulled"), R"(["b:x","a:y"])");
    EXPECT_EQ(text("snapshot"), R"(["menu:view"])");
    EXPECT_EQ(text("pulled-object"), R"({"a":"x","b":"x"})");
}

}  // namespace
}  // namespace plivon::roles_test
