// The bulk import and the picture pipeline.
//
//   build/bench_images [rounds]
//
// Import: POST /api/v1/import of 10,000 items in 50 categories into an empty
// business, as rows per second, next to the same rows and outbox rows written
// straight into SQLite in one immediate transaction. Target: over 5,000 rows/s.
//
// Pictures: a 4000 x 3000 JPEG through the upload's work (decode, original.jpg
// at quality 90, both thumbnails at 85), each step timed, and the whole
// upload over HTTP. Prints p50 and the slowest round in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ratio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "access/claims.hpp"
#include "access/tokens.hpp"
#include "areas/images/codec.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/guarded_main.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace plivon;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 10'000;
// With 10,000 items this gives 200 items in each category.
constexpr int kCategories = 50;

// Times in milliseconds.
struct Stats {
    double p50 = 0, max = 0;
};

// Calls f with the round's index and times the whole call, including whatever f prepares for
// itself. There must be at least one round, since the result reads the middle and the last sample;
// run() sees to that by raising smaller arguments to 1.
template <typename F>
Stats measure(int rounds, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        f(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // After sorting, the middle index is the median: index 2 of 5 samples. With an even count it
    // is the upper of the two middle ones, also index 2 of 4.
    return {ms[ms.size() / 2], ms.back()};
}

// Builds the request for the route. Items refer to their category by name, so the names made in
// the two loops have to match. Item 57, for example, goes to Category 7 at a price of 67 with
// barcode 890000000057.
std::string import_body() {
    nlohmann::json body;
    body["categories"] = nlohmann::json::array();
    for (int c = 0; c < kCategories; ++c) body["categories"].push_back({{"name", fmt::format("Category {}", c)}});
    body["items"] = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) {
        body["items"].push_back({{"category_name", fmt::format("Category {}", i % kCategories)},
                                 {"name", fmt::format("Item {}", i)},
                                 {"base_price", 10.0 + i % 500},
                                 {"barcode", fmt::format("89{:010}", i)},
                                 {"tax_rate", 5.0}});
    }
    return body.dump();
}

// The same rows without the route: categories, items and their outbox rows.
void raw_import(db::DbPool& pool, const std::string& business) {
    // Takes the write lock at the start and keeps every row in one transaction, so the raw figure
    // pays for a single commit.
    auto tx = db::begin_immediate(pool);
    auto& c = tx->conn();
    for (int k = 0; k < kCategories; ++k) {
        // Ids start with the business id, which keeps the rounds apart: each round writes to its
        // own business, and the same ids would otherwise collide. The item loop rebuilds this id
        // from i % kCategories, so both formats must stay alike.
        const std::string id = fmt::format("{}-c{}", business, k);
        (void)c.execute("INSERT INTO categories (id, business_id, name, display_order, active) VALUES (?, ?, ?, 0, 1)",
                        id, business, fmt::format("Category {}", k));
        (void)c.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES ('category', ?, 'upsert', datetime('now'))",
            id);
    }
    for (int i = 0; i < kItems; ++i) {
        const std::string id = fmt::format("{}-i{}", business, i);
        (void)c.execute(
            "INSERT INTO items (id, business_id, category_id, name, description, base_price, barcode, tax_rate, "
            "tax_category, tax_inclusive, active) VALUES (?, ?, ?, ?, '', ?, ?, 5, 'Food', 1, 1)",
            id, business, fmt::format("{}-c{}", business, i % kCategories), fmt::format("Item {}", i), 10.0 + i % 500,
            fmt::format("89{:010}", i));
        (void)c.execute(
            "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
            "VALUES ('item', ?, 'upsert', datetime('now'))",
            id);
    }
    (void)tx->commit();
}

// Makes the test picture in memory and returns it as JPEG bytes, the form in which both the decode
// step and the HTTP upload take it.
std::string big_jpeg() {
    // Softened noise: a photo-like load for the coder (a flat picture would
    // compress to nothing), yet within the 10 MiB upload limit.
    vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 40)).gaussblur(1.2);
    // One noise plane serves as all three bands. Turning and mirroring it makes the bands differ,
    // so the picture has colour without generating noise three times. The cast brings the values
    // to the 8 bits per band that JPEG stores.
    vips::VImage rgb = vips::VImage::bandjoin({noise, noise.rot180().copy(), noise.flip(VIPS_DIRECTION_HORIZONTAL)})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* data = nullptr;
    std::size_t size = 0;
    // libvips allocates the output buffer and hands it to the caller, so the bytes are copied into
    // a string and the buffer is released with g_free.
    rgb.write_to_buffer(".jpg", &data, &size, vips::VImage::option()->set("Q", 90));
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Has to come before any other libvips call, and so before big_jpeg() and the codec steps
    // below.
    if (vips_init(argv[0]) != 0) return 1;
    test::TestServer server;
    (void)server.pool().execute("INSERT INTO organizations (id, name) VALUES ('org-1', 'Org')");
    // Gives every import round an empty business of its own. With 5 rounds this creates biz-0 to
    // biz-10: the route uses 0 to 4, the raw import 5 to 9, and the last one stays unused.
    for (int r = 0; r <= 2 * rounds; ++r) {
        (void)server.pool().execute(
            "INSERT INTO businesses (id, organization_id, name, business_type) VALUES (?, 'org-1', 'B', 'cafe')",
            fmt::format("biz-{}", r));
    }
    test::HttpClient client(server.port());
    // Puts a token for the given business on the client, and later requests act for that business.
    // The import calls it inside the timed step, so signing is part of the route's time.
    const auto sign_in = [&](const std::string& business) {
        access::Claims claims = access::new_claims("u-1", "org-1", business, std::nullopt, "owner", std::nullopt, 1,
                                                   server.clock().now());
        client.set_bearer(*access::sign_token(claims, server.state()->jwt_secret));
    };

    // Built once and outside the measurement, so the route's figure covers sending and handling
    // the body but not composing it.
    const std::string body = import_body();
    const int rows = kItems + kCategories;
    const Stats route = measure(rounds, [&](int r) {
        sign_in(fmt::format("biz-{}", r));
        auto reply = client.post_json("/api/v1/import", body);
        // A wrong answer is only reported; the round's time still enters the statistics, so read
        // the figures together with stderr.
        if (reply.status != 200 || reply.json()["items_created"] != kItems)
            std::fprintf(stderr, "import answered %u: %.200s\n", reply.status, reply.body.c_str());
    });
    // The offset skips the businesses already filled by the route, so the raw import also starts
    // from empty ones.
    const Stats raw = measure(rounds, [&](int r) { raw_import(server.pool(), fmt::format("biz-{}", rounds + r)); });
    // Rates come from the median: 10,050 rows at a p50 of 2,000 ms print as 5,025 rows/s.
    std::printf(
        "import of %d rows (%zu bytes): route p50 %.1f ms = %.0f rows/s (slowest %.1f ms); "
        "raw SQL p50 %.1f ms = %.0f rows/s; route/raw %.2fx\n",
        rows, body.size(), route.p50, rows / (route.p50 / 1000), route.max, raw.p50, rows / (raw.p50 / 1000),
        route.p50 / raw.p50);

    const std::string jpeg = big_jpeg();
    test::TempDir dir;
    // Filled inside the timed decode. Each round replaces the picture, and the last one remains as
    // the input of the two save steps, so decode has to run first.
    std::optional<images::Picture> picture;
    const Stats decode = measure(rounds, [&](int) { picture.emplace(*images::decode_picture(jpeg)); });
    const Stats original = measure(rounds,
                                   [&](int) { (void)images::save_jpeg(dir.path() / "original.jpg", *picture, 90); });
    // One sample covers all thumbnail sizes, with both the scaling and the saving of each.
    const Stats thumbs = measure(rounds, [&](int) {
        for (const auto& [w, h] : images::kThumbnailSizes) {
            (void)images::save_jpeg(dir.path() / fmt::format("{}x{}.jpg", w, h), images::fit_within(*picture, w, h),
                                    85);
        }
    });
    (void)server.pool().execute("INSERT INTO items (id, business_id, name) VALUES ('item-1', 'biz-0', 'Tea')");
    // The client still carries the token of the last import round, biz-4 with 5 rounds, while
    // item-1 was just added to biz-0.
    sign_in("biz-0");
    const std::string boundary = "bench-boundary";
    // A multipart body with a single part. The empty line separates the part's headers from the
    // picture, and the two dashes after the last boundary close the form. Strings carry their
    // length, so zero bytes inside the JPEG survive the joining.
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.jpg\"\r\n\r\n" + jpeg +
                             "\r\n--" + boundary + "--\r\n";
    const Stats upload = measure(rounds, [&](int) {
        auto reply = client.request("POST", "/api/v1/images/items/item-1", form,
                                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
        if (reply.status != 200) std::fprintf(stderr, "upload answered %u: %s\n", reply.status, reply.body.c_str());
    });
    std::printf(
        "4000x3000 JPEG (%zu bytes), p50 (slowest) ms: decode %.1f (%.1f), original.jpg %.1f (%.1f), "
        "two thumbnails %.1f (%.1f); whole upload over HTTP %.1f (%.1f)\n",
        jpeg.size(), decode.p50, decode.max, original.p50, original.max, thumbs.p50, thumbs.max, upload.p50,
        upload.max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return plivon::bench::guarded_main("bench_images", run, argc, argv); }
