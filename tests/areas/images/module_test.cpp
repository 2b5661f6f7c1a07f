// The image module's seam: a module that is not this program's is refused
// before anything of it runs but its entry point, with a reason in the log,
// and is unmapped again; the real module works through its C table.

#include <gtest/gtest.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "areas/images/codec.hpp"
#include "areas/images/image_module.hpp"
#include "areas/images/images_fixture.hpp"
#include "base/log.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace plivon::images_test {
namespace {

std::string maps() { return read_file("/proc/self/maps"); }

fs::path foreign_module(const std::string& name) {
    return fs::read_symlink("/proc/self/exe").parent_path() / "foreign-image-modules" / (name + ".so");
}

TEST(ImageModuleSeam, AModuleOfAnotherBuildIsRefusedAndUnmapped) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"interface-1", "it speaks interface 1, this program 2"},
        {"interface-3", "it speaks interface 3, this program 2"},
        {"short-table", "its table has 8 bytes, this program's"},
        {"no-entry", "it has no plivon_image_module"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = foreign_module(c.name);
        ASSERT_TRUE(fs::exists(path)) << path;
        log::Capture capture;
        auto opened = images::open_image_module(path);
        ASSERT_FALSE(opened) << "a foreign module was taken";
        EXPECT_NE(opened.error().find(path.string() + " is not an image module of this program: "), std::string::npos)
            << opened.error();
        EXPECT_NE(opened.error().find(c.reason), std::string::npos) << opened.error();
        bool logged = false;
        for (const auto& line : capture.lines()) {
            logged |= line.level == log::Level::error && line.message == "Refused the image module: " + opened.error();
        }
        EXPECT_TRUE(logged) << "no error line names the refusal";
        EXPECT_EQ(maps().find(path.string()), std::string::npos) << "the refused module is still mapped";
    }
}

TEST(ImageModuleSeam, AFileThatIsNoLibraryIsRefusedWithTheLoadersReason) {
    test::TempDir dir;
    const fs::path path = dir.path() / "plivon-images.so";
    {
        std::ofstream out(path);
        out << "not a library";
    }
    auto opened = images::open_image_module(path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("the image module could not be loaded: ")) << opened.error();
    EXPECT_NE(opened.error().find(path.string()), std::string::npos) << opened.error();
}

// The module's own table, called directly: errors come back in the caller's
// buffer, cut to fit, and the encoded JPEG in a buffer the module frees.
TEST(ImageModuleSeam, TheRealModuleWorksThroughItsCTable) {
    const fs::path path = platform::module_path(images::kImageModuleFile);
    auto opened = images::open_image_module(path);
    ASSERT_TRUE(opened) << opened.error();
    const plivon_image_api& api = *opened->table;
    EXPECT_EQ(api.abi, images::kImageModuleAbi);
    EXPECT_EQ(api.size, sizeof(plivon_image_api));
    plivon_image_error error{};
    ASSERT_EQ(api.init([](const char*) {}, &error), 0) << error.text;

    const std::string png = picture(40, 30, {10, 200, 30});
    plivon_picture* decoded = api.decode(PLIVON_PICTURE_PNG, png.data(), png.size(), images::kMaxPixelBytes, &error);
    ASSERT_NE(decoded, nullptr) << error.text;
    EXPECT_EQ(api.width(decoded), 40U);
    EXPECT_EQ(api.height(decoded), 30U);

    plivon_picture* resized = api.resize(decoded, 7, 5, &error);
    ASSERT_NE(resized, nullptr) << error.text;
    EXPECT_EQ(api.width(resized), 7U);
    EXPECT_EQ(api.height(resized), 5U);

    void* jpeg = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(api.encode_jpeg(resized, 85, &jpeg, &size, &error), 0) << error.text;
    ASSERT_NE(jpeg, nullptr);
    const std::string encoded(static_cast<const char*>(jpeg), size);
    api.free_buffer(jpeg);
    EXPECT_TRUE(encoded.starts_with("\xff\xd8\xff")) << "not a JPEG";
    plivon_picture* again = api.decode(PLIVON_PICTURE_JPEG, encoded.data(), encoded.size(), images::kMaxPixelBytes,
                                       &error);
    ASSERT_NE(again, nullptr) << error.text;
    EXPECT_EQ(api.width(again), 7U);

    // Failures: the text of the decoder, NUL-terminated inside the buffer,
    // for a broken file, a format the module does not take, and pixels
    // past the limit.
    const struct {
        int format;
        std::string bytes;
        std::uint64_t limit;
        const char* text;  // a part of the reason; empty: the decoder's own
    } failures[] = {
        {PLIVON_PICTURE_PNG, png.substr(0, png.size() / 2), images::kMaxPixelBytes, ""},
        {PLIVON_PICTURE_GIF, png, images::kMaxPixelBytes, ""},
        {99, png, images::kMaxPixelBytes, "unrecognised image format"},
        {PLIVON_PICTURE_PNG, png, 100, "image exceeds the decoder's memory limit"},
    };
    for (const auto& f : failures) {
        std::memset(error.text, 'x', sizeof(error.text));
        EXPECT_EQ(api.decode(f.format, f.bytes.data(), f.bytes.size(), f.limit, &error), nullptr) << f.format;
        const std::size_t length = ::strnlen(error.text, sizeof(error.text));
        ASSERT_LT(length, sizeof(error.text)) << "the reason is not terminated inside the buffer";
        EXPECT_GT(length, 0U) << f.format;
        EXPECT_NE(std::string(error.text).find(f.text), std::string::npos) << error.text;
    }
    api.release(again);
    api.release(resized);
    api.release(decoded);
}

}  // namespace
}  // namespace plivon::images_test
