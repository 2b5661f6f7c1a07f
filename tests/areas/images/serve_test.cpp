// The picture files route: cached files, freshness against t and v, the
// cloud's direct file, the rebuild from the cloud's full-size picture, and
// request paths that must name no file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "areas/images/images_fixture.hpp"
#include "base/time_format.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace plivon::images_test {
namespace {

using std::chrono::system_clock;

void set_mtime(const fs::path& path, const char* rfc3339) {
    // The parse result is dereferenced unchecked, so the text must be a valid timestamp.
    const auto when = *base::parse_timestamp(rfc3339);
    // File times count on a clock of their own, hence the conversion from system time.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// Starts each test with a picture for item-1 stored through the real upload route and dated to the
// first instant of 2024. The cloud holds plain text under the same path, so a reply's body shows
// whether it came from disk or from the cloud.
class ImageServing : public ImagesFixture {
protected:
    void SetUp() override {
        ImagesFixture::SetUp();
        ASSERT_EQ(upload_picture("items/item-1", picture(40, 30)).status, 200);
        original_ = images_dir() / "biz-1/items/item-1/original.jpg";
        set_mtime(original_, "2024-01-01T00:00:00Z");
        cloud_->on("GET", "/images/biz-1/items/item-1/original.jpg",
                   [](const test::FakeRequest&) { return test::FakeResponse::text(200, "FROM-CLOUD", "image/jpeg"); });
    }
    fs::path original_;
};

// Every query here leaves the local file fresh. "abc" is no time at all, the v equal to the file's
// own time still counts as fresh, and t=1700000000000 is 2023-11-14T22:13:20Z, before the file's
// date. The last one, with its offset applied, is 2023-05-31T18:30:00Z, and the unknown `other` is
// ignored.
TEST_F(ImageServing, AFreshLocalFileIsServedWithoutAskingTheCloud) {
    const std::string stored = read_file(original_);
    // %20 is a space and %2B a plus sign; a bare plus in a query would be read as a space.
    for (const char* query : {"", "?v=abc", "?v=2024-01-01T00:00:00Z", "?t=1700000000000", "?v=2023-12-31%2023:59:59",
                              "?t=2023-06-01T00:00:00%2B05:30&other=1"}) {
        auto r = fetch(std::string("biz-1/items/item-1/original.jpg") + query);
        EXPECT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.body, stored) << query;
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << query;
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300, must-revalidate") << query;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << query;
    }
    // The cloud does have an answer for this path, so an empty list proves that it was not
    // consulted.
    EXPECT_TRUE(cloud_->requests().empty());
    // A repeated parameter is refused while the query is parsed, even though the file on disk is
    // fresh.
    auto twice = fetch("biz-1/items/item-1/original.jpg?v=1&v=2");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
}

// The file is dated 2024-01-01T00:00:00Z. Here t falls in November 2023 and would accept it, while
// v is one millisecond past it and does not, so the cloud is asked only if the later of the two
// decides.
TEST_F(ImageServing, AFileOlderThanTheClientAsksIsFetchedAgain) {
    // t in milliseconds and v as text: the later one counts.
    auto r = fetch("biz-1/items/item-1/original.jpg?t=1700000000000&v=2024-01-01T00:00:00.001Z");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "FROM-CLOUD");
    EXPECT_EQ(read_file(original_), "FROM-CLOUD");
    ASSERT_EQ(cloud_->requests().size(), 1u);
    // Now written after the target: served from disk.
    EXPECT_EQ(fetch("biz-1/items/item-1/original.jpg?v=2024-01-01T00:00:00.001Z").body, "FROM-CLOUD");
    // The count stays at one: the replaced file carries the time of its writing, which is later
    // than the v asked for.
    EXPECT_EQ(cloud_->requests().size(), 1u);
}

TEST_F(ImageServing, AMissingThumbnailIsRebuiltFromTheCloudOriginal) {
    const std::string full = picture(600, 300, {20, 20, 220});
    // Both handlers hold `full` by reference, so it must stay alive while the fetches below run.
    cloud_->on("GET", "/images/biz-9/items/e-1/original.jpg",
               [&](const test::FakeRequest&) { return test::FakeResponse::text(200, full, "image/png"); });
    cloud_->on("GET", "/images/biz-9/items/e-2/original.jpg",
               [&](const test::FakeRequest&) { return test::FakeResponse::text(200, full, "image/png"); });

    auto r = fetch("biz-9/items/e-1/thumbs/100x100.jpg");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    const fs::path folder = images_dir() / "biz-9/items/e-1";
    EXPECT_EQ(r.body, read_file(folder / "thumbs/100x100.jpg"));
    // 600 x 300 in a 100 box gives 100 x 50, since 300 x 100 / 600 = 50; in the 300 box the height
    // is 150.
    EXPECT_EQ(read_stored(folder / "thumbs/100x100.jpg")->width, 100);
    EXPECT_EQ(read_stored(folder / "thumbs/100x100.jpg")->height, 50);
    EXPECT_EQ(read_stored(folder / "thumbs/300x300.jpg")->height, 150);
    EXPECT_EQ(read_stored(folder / "original.jpg")->width, 600);
    // The order matters: the thumbnail itself is asked for first, and as no handler is set for it,
    // the full-size picture follows.
    ASSERT_EQ(cloud_->requests().size(), 2u);
    EXPECT_EQ(cloud_->requests()[0].path, "/images/biz-9/items/e-1/thumbs/100x100.jpg");
    EXPECT_EQ(cloud_->requests()[1].path, "/images/biz-9/items/e-1/original.jpg");

    // A size that the rebuild does not make: both standard ones are written.
    auto odd = fetch("biz-9/items/e-2/thumbs/50x50.jpg");
    // The rebuild succeeds but makes no 50x50 file, so reading the requested name afterwards fails
    // and the reply is a server error, not a 404.
    EXPECT_EQ(odd.status, 500);
    EXPECT_TRUE(odd.body.starts_with("Read error: ")) << odd.body;
    EXPECT_TRUE(fs::exists(images_dir() / "biz-9/items/e-2/thumbs/100x100.jpg"));
    EXPECT_TRUE(fs::exists(images_dir() / "biz-9/items/e-2/thumbs/300x300.jpg"));
}

TEST_F(ImageServing, CloudAnswersBecomeTheirReplies) {
    cloud_->on("GET", "/images/biz-9/items/bad/original.jpg",
               [](const test::FakeRequest&) { return test::FakeResponse::text(200, "not a picture"); });
    cloud_->on("GET", "/images/biz-9/docs/d-1/menu.pdf",
               [](const test::FakeRequest&) { return test::FakeResponse::text(200, "%PDF-1.4 as sent"); });

    // Neither the thumbnail nor the original has a handler, so both sources come up empty.
    auto nothing = fetch("biz-9/items/none/thumbs/300x300.jpg");
    EXPECT_EQ(nothing.status, 404);
    EXPECT_EQ(nothing.body, "Image not found on cloud");
    EXPECT_EQ(nothing.header("Content-Type"), "text/plain; charset=utf-8");

    // Here the original does arrive but cannot be decoded, which is told apart from a missing one
    // by the 400.
    auto bad = fetch("biz-9/items/bad/thumbs/300x300.jpg");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid image");
    // Checks the folder and not just the file: a failed rebuild must not leave empty directories
    // behind either.
    EXPECT_FALSE(fs::exists(images_dir() / "biz-9/items/bad"));

    // A picture whose header declares no pixels is no picture either.
    cloud_->on("GET", "/images/biz-9/items/empty/original.jpg",
               [](const test::FakeRequest&) { return test::FakeResponse::text(200, gif_of_size(0, 0, 0, 0)); });
    auto empty = fetch("biz-9/items/empty/thumbs/300x300.jpg");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "Invalid image");
    EXPECT_FALSE(fs::exists(images_dir() / "biz-9/items/empty"));

    // A direct file is kept and served as it came, typed by its name.
    auto direct = fetch("biz-9/docs/d-1/menu.pdf");
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "%PDF-1.4 as sent");
    EXPECT_EQ(direct.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(read_file(images_dir() / "biz-9/docs/d-1/menu.pdf"), "%PDF-1.4 as sent");

    // No cloud at all.
    cloud_.reset();
    // The server still has the old address, where nothing answers now. An unreachable cloud gives
    // 502, unlike the 404 for a cloud that lacks the picture.
    auto down = fetch("biz-9/items/none/original.jpg");
    EXPECT_EQ(down.status, 502);
    EXPECT_TRUE(down.body.starts_with("Failed to fetch from cloud: ")) << down.body;
}

// All files hold the same single letter, so only the name can decide the type. The match is
// case-sensitive, and "jpg" without a dot has no extension.
TEST_F(ImageServing, TheContentTypeComesFromTheRequestedName) {
    const fs::path folder = images_dir() / "biz-1/misc/m-1";
    fs::create_directories(folder);
    const struct {
        const char* name;
        const char* type;
    } cases[] = {{"a.jpg", "image/jpeg"},
                 {"a.jpeg", "image/jpeg"},
                 {"a.png", "image/png"},
                 {"a.gif", "image/gif"},
                 {"a.webp", "image/webp"},
                 {"photo.JPG", "application/octet-stream"},
                 {"jpg", "application/octet-stream"},
                 {"a.bmp", "application/octet-stream"}};
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is fetched.
        std::ofstream(folder / c.name) << "x";
        auto r = fetch(std::string("biz-1/misc/m-1/") + c.name);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    }
}

TEST_F(ImageServing, PathsThatLeaveTheImagesFolderNameNoFile) {
    // A file outside the images folder that a bad path would reach, and a
    // link inside the folder that points at it.
    test::TempDir outside;
    // Two levels deep on purpose: biz-1/linked/x/y/secret.jpg then has five segments, like a
    // thumbnail's path, and cannot be refused for its segment count.
    fs::create_directories(outside.path() / "x/y");
    std::ofstream(outside.path() / "x/y/secret.jpg") << "secret";
    fs::create_directories(images_dir() / "biz-1");
    fs::create_directory_symlink(outside.path(), images_dir() / "biz-1/linked");

    const char* targets[] = {
        "biz-1/items/item-1",                       // three segments
        "biz-1/items/../items/item-1/original.jpg",  // a ".." segment
        "biz-1/items/%2E%2E/item-1/original.jpg",    // the same, encoded
        "biz-1/items/item-1/..%2F..%2F..%2Fx.jpg",   // encoded separators
        "biz-1//items/item-1/original.jpg",          // an empty segment
        "//biz-1/items/item-1/original.jpg",         // rooted
        "biz-1/items/item-1/a%5Cb.jpg",              // a backslash
        "c:/items/item-1/original.jpg",              // a drive colon
        "biz-1/items/./item-1/original.jpg",         // a "." segment
        "biz-1/linked/x/y/secret.jpg",               // through a link to outside
    };
    for (const char* target : targets) {
        auto r = fetch(target);
        EXPECT_EQ(r.status, 404) << target << ": " << r.body;
        // The body matters as much as the status: a path that passed the check but had no file
        // would also give 404, with another text.
        EXPECT_EQ(r.body, "Invalid image path") << target;
    }
    // Refusal comes before the cloud is asked, so a bad path is not passed on.
    EXPECT_TRUE(cloud_->requests().empty());
    EXPECT_EQ(read_file(outside.path() / "x/y/secret.jpg"), "secret");
}

}  // namespace
}  // namespace plivon::images_test
