// The export of unsynced rows as the till runs it: the file names the
// business the queue belongs to and the selected outlet.

#include "outbox/export.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "areas/sync_admin/service.hpp"
#include "db/connection.hpp"
#include "sync_admin_fixture.hpp"

namespace plivon::sync_admin_test {
namespace {

outbox::FetchOutcome nothing(db::Connection&, std::string_view, std::string_view) {
    return std::optional<nlohmann::json>();
}

class ExportOnTheTill : public SyncAdminFixture {
protected:
    nlohmann::json export_file() {
        const auto path = server_->data_dir() / "unsynced-exports" / "e.json";
        auto r = sync_admin::export_unsynced_operations(*server_->state(), path, nothing);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        std::ifstream in(path);
        return nlohmann::json::parse(in);
    }
};

TEST_F(ExportOnTheTill, NamesTheQueuesBusinessAndTheSelectedOutlet) {
    queued("order", "o1");
    auto file = export_file();
    EXPECT_EQ(file["business_id"], "biz-1");  // the selected outlet's
    EXPECT_EQ(file["outlet_id"], "out-1");
    EXPECT_EQ(file["count"], 1);

    // A switch being drained: the business being left.
    run("INSERT INTO cloud_sync_state (key, value) VALUES ('queue_business_id', 'biz-2')");
    EXPECT_EQ(export_file()["business_id"], "biz-2");

    run("DELETE FROM cloud_sync_state WHERE key IN ('queue_business_id', 'selected_outlet_id')");
    file = export_file();
    EXPECT_EQ(file["business_id"], nullptr);
    EXPECT_EQ(file["outlet_id"], nullptr);
}

}  // namespace
}  // namespace plivon::sync_admin_test
