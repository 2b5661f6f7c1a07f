// The server on a box installed without plivon-server-images. This
// executable is built into a folder of its own, where the program looks for
// its image module (beside the running executable, as in the build tree)
// and finds none: what needs the module answers that image support is not
// installed, naming the package; everything else works as before; a module
// of another build is refused; putting the module in place (installing the
// package) needs no restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "areas/images/image_module.hpp"
#include "areas/images/images_fixture.hpp"
#include "base/log.hpp"
#include "platform/paths.hpp"
#include "support/fake_cloud.hpp"

namespace plivon::images_test {
namespace {

constexpr std::string_view kNotInstalled = "image support is not installed (install the plivon-server-images package)";

// The module the build made, in the build tree's top folder.
fs::path built_module() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / images::kImageModuleFile;
}

// A module of the first interface, built for the loader's tests.
fs::path foreign_module() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "foreign-image-modules" / "interface-1.so";
}

class WithoutImageSupport : public ImagesFixture {
protected:
    void SetUp() override {
        // A link an interrupted run of this test left behind (never a file).
        std::error_code ec;
        if (fs::is_symlink(where_the_module_goes(), ec)) fs::remove(where_the_module_goes(), ec);
        ASSERT_FALSE(fs::exists(where_the_module_goes())) << where_the_module_goes();
        ASSERT_TRUE(fs::exists(built_module())) << built_module();
        ImagesFixture::SetUp();
    }
    void TearDown() override {
        ImagesFixture::TearDown();
        std::error_code ec;
        if (fs::is_symlink(where_the_module_goes(), ec)) fs::remove(where_the_module_goes(), ec);
    }
    static fs::path where_the_module_goes() { return platform::module_path(images::kImageModuleFile); }

    void put_file(const std::string& relative, const std::string& bytes) {
        const fs::path path = images_dir() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

TEST_F(WithoutImageSupport, PictureWorkSaysWhatIsMissingAndTheRestServes) {
    log::Capture capture;
    sign_in("biz-1");
    const std::string png = picture(40, 30);

    // An upload, twice: the same answer, nothing stored, no path recorded.
    for (int i = 0; i < 2; ++i) {
        auto r = upload_picture("items/item-1", png);
        EXPECT_EQ(r.status, 501) << r.body;
        EXPECT_EQ(error_of(r), kNotInstalled);
    }
    EXPECT_TRUE(stored_files().empty());
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt);
    // Bytes that are no picture get the same answer: the box cannot judge them.
    EXPECT_EQ(upload_picture("items/item-1", "plain text").status, 501);

    // A thumbnail the cloud has only the full-size picture of cannot be made;
    // the picture is not even fetched.
    cloud_->on("GET", "/images/biz-9/items/e-1/original.jpg",
               [&](const test::FakeRequest&) { return test::FakeResponse::text(200, png, "image/png"); });
    auto thumb = fetch("biz-9/items/e-1/thumbs/100x100.jpg");
    EXPECT_EQ(thumb.status, 501);
    EXPECT_EQ(thumb.body, kNotInstalled);
    for (const auto& request : cloud_->requests()) EXPECT_NE(request.path, "/images/biz-9/items/e-1/original.jpg");

    // What needs no decoding: a stored file, the cloud's own file, a removal
    // and the rest of the API.
    put_file("biz-1/items/item-1/original.jpg", "STORED-JPEG");
    run("UPDATE items SET image_path = '/biz-1/items/item-1' WHERE id = 'item-1'");
    auto stored = fetch("biz-1/items/item-1/original.jpg");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "STORED-JPEG");
    cloud_->on("GET", "/images/biz-1/items/item-2/original.jpg",
               [](const test::FakeRequest&) { return test::FakeResponse::text(200, "FROM-CLOUD", "image/jpeg"); });
    auto direct = fetch("biz-1/items/item-2/original.jpg");
    EXPECT_EQ(direct.status, 200) << direct.body;
    EXPECT_EQ(direct.body, "FROM-CLOUD");
    auto removed = remove("items/item-1");
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(fs::exists(images_dir() / "biz-1/items/item-1/original.jpg"));
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt);
    EXPECT_EQ(get("/items").status, 200);
    EXPECT_EQ(http().get("/health").status, 200);

    // The log says it once, with where the module was looked for.
    EXPECT_EQ(capture.count(std::string(kNotInstalled) + ": there is no " + where_the_module_goes().string()), 1U);

    // A module of another build in its place: refused, once, and the
    // server's fault, not the picture's.
    fs::create_symlink(foreign_module(), where_the_module_goes());
    for (int i = 0; i < 2; ++i) {
        auto r = upload_picture("items/item-1", png);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(error_of(r), "image support could not be loaded (the server's log says why)");
    }
    EXPECT_EQ(capture.count("Refused the image module: " + where_the_module_goes().string() +
                            " is not an image module of this program: it speaks interface 1, this program 2"),
              1U);
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt);

    // The package installed (or upgraded) while the server runs: the next
    // upload works.
    fs::remove(where_the_module_goes());
    fs::create_symlink(built_module(), where_the_module_goes());
    auto after = upload_picture("items/item-1", png);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), "/biz-1/items/item-1");
    EXPECT_TRUE(fs::exists(images_dir() / "biz-1/items/item-1/thumbs/100x100.jpg"));

    // The package removed again while the server runs: the loaded module
    // stays mapped, but picture work answers as on a box without it, and
    // the log says so once.
    fs::remove(where_the_module_goes());
    for (int i = 0; i < 2; ++i) {
        auto r = upload_picture("items/item-1", png);
        EXPECT_EQ(r.status, 501) << r.body;
        EXPECT_EQ(error_of(r), kNotInstalled);
    }
    cloud_->on("GET", "/images/biz-9/items/e-2/original.jpg",
               [&](const test::FakeRequest&) { return test::FakeResponse::text(200, png, "image/png"); });
    auto gone_thumb = fetch("biz-9/items/e-2/thumbs/100x100.jpg");
    EXPECT_EQ(gone_thumb.status, 501);
    EXPECT_EQ(gone_thumb.body, kNotInstalled);
    EXPECT_EQ(capture.count(std::string(kNotInstalled) + ": " + where_the_module_goes().string() + " was removed"), 1U);
    // What was stored stays served.
    EXPECT_EQ(fetch("biz-1/items/item-1/thumbs/100x100.jpg").status, 200);

    // And installed once more: pictures work again.
    fs::create_symlink(built_module(), where_the_module_goes());
    auto again = upload_picture("items/item-1", png);
    EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace plivon::images_test
