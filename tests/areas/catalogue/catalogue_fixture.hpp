/*
 * Starts the server fixture with three outlets, two of them in the default business and out-x in
 * biz-2, so that tests can check that one business cannot reach another's rows. The make_ helpers
 * post through the API as whoever is signed in at that moment, so rows land in that user's
 * business. To count live events, a test subscribes first, acts, and then drains the receiver with
 * entity_changes.
 */
#pragma once
// The real server with two businesses, outlets for both, and helpers that
// create catalogue rows through the API.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/live_events.hpp"
#include "support/staff_fixture.hpp"

namespace plivon::catalogue_test {

using staff_test::error_of;

class CatalogueFixture : public staff_test::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        seed().outlets(
            {{.id = "out-1"}, {.id = "out-2", .name = "Annex"}, {.id = "out-x", .business = "biz-2", .name = "Other"}});
    }

    // Creates an item through the API and returns its id.
    std::string make_item(const std::string& name, double price = 100.0, const std::string& extra = "") {
        // The extra text is pasted in before the closing brace, so it must start with a comma. The
        // name is not escaped.
        auto r = post("/items", R"({"name":")" + name + R"(","base_price":)" + std::to_string(price) + extra + "}");
        // EXPECT is used because ASSERT cannot return from a function with a result; on failure
        // the caller gets an empty id.
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? r.json()["id"].get<std::string>() : std::string();
    }
    std::string make_category(const std::string& name, const std::string& extra = "") {
        auto r = post("/categories", R"({"name":")" + name + "\"" + extra + "}");
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? r.json()["id"].get<std::string>() : std::string();
    }
    std::string make_variant(const std::string& item, const std::string& name, const std::string& extra = "") {
        auto r = post("/items/" + item + "/variants", R"({"name":")" + name + "\"" + extra + "}");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json()["id"].get<std::string>() : std::string();
    }

    std::int64_t pending_rows() { return count("SELECT COUNT(*) FROM pending_sync"); }

    // Events published since `receiver` subscribed.
    static int entity_changes(runtime::LiveEventChannel::Receiver& receiver) {
        // Counting empties the receiver, so a second call sees only what came after the first. The
        // first result that is not an event ends the loop.
        int n = 0;
        for (;;) {
            auto got = receiver.try_recv();
            if (auto* e = std::get_if<runtime::LiveEvent>(&got)) {
                if (e->kind == runtime::LiveEvent::Kind::entities_changed) ++n;
                continue;
            }
            return n;
        }
    }
    runtime::LiveEventChannel::Receiver subscribe() {
        return runtime::LiveEventChannel::subscribe(server_->state()->live_events);
    }
};

}  // namespace plivon::catalogue_test
