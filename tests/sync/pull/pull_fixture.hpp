#pragma once
// The real server with biz-1 (outlet out-1) and biz-2 (outlet out-b), this
// till working for biz-1, and the pull's arms run on one of its pooled
// connections, as the pull runs them on its transaction.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "device/cloud_token.hpp"
#include "support/fake_cloud.hpp"
#include "support/staff_fixture.hpp"
#include "sync/cloud_rows/registry.hpp"
#include "sync/pull/frame.hpp"

namespace plivon::pull_test {

using nlohmann::json;
using sync::pull::ArmResult;

// A bearer token with these claims (unsigned: the cloud's tokens are only
// decoded here).
inline std::string cloud_token(const json& claims) {
    auto b64 = [](std::string_view text) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < text.size(); i += 3) {
            const auto n = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
            out += kAlphabet[(n >> 18) & 63];
            out += kAlphabet[(n >> 12) & 63];
            out += kAlphabet[(n >> 6) & 63];
            out += kAlphabet[n & 63];
        }
        if (i + 1 == text.size()) {
            const auto n = static_cast<unsigned char>(text[i]) << 16;
            out += kAlphabet[(n >> 18) & 63];
            out += kAlphabet[(n >> 12) & 63];
        } else if (i + 2 == text.size()) {
            const auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
            out += kAlphabet[(n >> 18) & 63];
            out += kAlphabet[(n >> 12) & 63];
            out += kAlphabet[(n >> 6) & 63];
        }
        return out;
    };
    return b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(claims.dump()) + ".c2lnbmF0dXJl";
}

inline std::string owner_cloud_token() {
    return cloud_token({{"sub", "u-owner"}, {"business_id", "biz-1"}, {"exp", 4102444800}});
}
inline std::string device_cloud_token() {
    return cloud_token({{"typ", "device"}, {"business_id", "biz-1"}, {"exp", 4102444800}});
}

class PullFixture : public staff_test::ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        test::TestServer::Options options;
        options.cloud_url = cloud_.url();
        return options;
    }

    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets({{.id = "out-1"}, {.id = "out-b", .business = "biz-2"}});
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_business_id', 'biz-1')");
        run("INSERT OR REPLACE INTO cloud_sync_state (key, value) VALUES ('selected_outlet_id', 'out-1')");
    }

    void store_token(const std::string& token) {
        auto stored = device::store_cloud_token(*server_->state(), token);
        ASSERT_TRUE(stored.has_value());
    }

    // The row with the creation and change times every table requires, when
    // it has none.
    static json stamped(json row) {
        for (const char* key : {"created_at", "updated_at"}) {
            if (!row.contains(key)) row[key] = "2030-01-01T00:00:00Z";
        }
        return row;
    }

    // The keys of the outlet's own configuration, its tables, counters,
    // printers and scanners, roles and staff, customers, business days and
    // the cloud's petty cash decisions.
    static constexpr std::string_view kPeopleKeys[] = {
        "outlets",     "settings",      "tables",    "counters",          "outlet_printers",        "barcode_scanners",
        "staff_roles", "staff_members", "customers", "business_sessions", "petty_cash_transactions"};

    // One row of those keys through its arm, on a pooled connection; none
    // for another key.
    static std::optional<ArmResult> people_arm(db::Connection& conn, std::string_view key, const json& row) {
        for (const std::string_view k : kPeopleKeys) {
            if (k == key) return sync::cloud_rows::apply_pulled_row(conn, key, row);
        }
        return std::nullopt;
    }

    // One row through the outlet and people arms, on a pooled connection.
    ArmResult people(std::string_view key, const json& row) {
        auto conn = server_->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto applied = people_arm(**conn, key, row);
        if (!applied) return std::unexpected(std::string("key not handled"));
        return *applied;
    }

    template <class F>
    ArmResult on_conn(F&& f) {
        auto conn = server_->pool().acquire();
        if (!conn) return std::unexpected(conn.error().text());
        return f(**conn);
    }

    test::FakeCloud cloud_;
};

}  // namespace plivon::pull_test
