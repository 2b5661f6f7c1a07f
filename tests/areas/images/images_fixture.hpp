/*
 * Gives the picture tests their server, input bytes and ways to look at the outcome. Encoded
 * pictures, or GIF headers with made-up sizes, are wrapped in a multipart body and posted; tests
 * then read the stored files and the database rows back. The fake cloud is created while the
 * server's options are put together, because they carry its address, and it is dropped only after
 * the server's own teardown. libvips has to be initialised before an image is built or decoded:
 * `picture` checks this itself, while `read_stored` relies on `SetUp` having done so.
 */
#pragma once
// The real server with a fake cloud on 127.0.0.1, two businesses with an
// item each, pictures made in memory, and a multipart body builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "access/tokens.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "support/fake_cloud.hpp"
#include "support/staff_fixture.hpp"
#include "support/test_server.hpp"

namespace plivon::images_test {

using staff_test::error_of;
namespace fs = std::filesystem;

// The local static runs vips_init once per process, on the first call; later calls return the
// remembered outcome, a failure included.
inline bool vips_ready() {
    static const bool ok = vips_init("images-test") == 0;
    return ok;
}

// A picture of one colour, encoded as `format` ("png", "jpg", "gif" or
// "webp"). Four bands give an alpha channel.
inline std::string picture(int width, int height, const std::vector<double>& colour = {200, 40, 10},
                           const std::string& format = "png") {
    if (!vips_ready()) return {};
    // The black image supplies only the size. `new_from_image` makes as many bands as `colour` has
    // entries, so {0, 0, 255, 0} becomes a four-band picture of blue with zero alpha.
    vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 1))
                             .new_from_image(colour)
                             .cast(VIPS_FORMAT_UCHAR);
    // The copy changes the label and not the pixels: three or more bands are to be read as colour.
    if (colour.size() >= 3) image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* data = nullptr;
    std::size_t size = 0;
    // The suffix picks the encoder, so "png" is passed as ".png". libvips allocates the buffer,
    // which is why it is copied into a string and then released with `g_free`.
    image.write_to_buffer(("." + format).c_str(), &data, &size);
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

// A GIF of one two-colour frame, written byte by byte so that its header
// may declare any size: the logical screen, then the frame (one pixel's
// worth of data whatever the frame says).
inline std::string gif_of_size(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_width,
                               std::uint16_t frame_height) {
    // GIF stores numbers low byte first: 300 (0x012c) is written as 2c 01.
    auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    std::string gif = "GIF89a" + le16(screen_width) + le16(screen_height);
    // The explicit lengths here and below are needed because the literals hold zero bytes, at
    // which a string built from a plain pointer would end.
    gif += std::string("\x80\x00\x00", 3);                  // a global table of 2 colours
    gif += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
    gif += std::string("\x2c\x00\x00\x00\x00", 5) + le16(frame_width) + le16(frame_height) + std::string(1, '\0');
    gif += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, colour 0, end
    gif += ";";
    return gif;
}

// Width, height and the first pixel's colour of a stored JPEG.
struct StoredPicture {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<double> first_pixel;
    bool is_jpeg = false;
};
// Empty only when the file cannot be opened; bytes that libvips cannot decode raise its exception
// instead.
inline std::optional<StoredPicture> read_stored(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image reads from `bytes` without copying it, so the string must outlive the image;
    // declaring it first ensures that.
    vips::VImage image = vips::VImage::new_from_buffer(bytes, "");
    StoredPicture p;
    p.width = image.width();
    p.height = image.height();
    p.bands = image.bands();
    p.first_pixel = image.getpoint(0, 0);
    // Checked on the raw bytes, since the loader accepts other formats too.
    p.is_jpeg = bytes.starts_with("\xff\xd8\xff");
    return p;
}

// A missing file and an empty one both give "". Reading to the end of the stream also suits /proc
// files, which report no size.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Part {
    std::string name;
    std::string content;
    std::string file_name = "photo.jpg";
};
inline constexpr std::string_view kBoundary = "----plivon-test-boundary";
// Content goes in raw, so it must not contain the boundary. An empty list gives just the closing
// delimiter.
inline std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + std::string(kBoundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"; filename=\"" + p.file_name + "\"\r\n";
        body += "Content-Type: application/octet-stream\r\n\r\n";
        body += p.content + "\r\n";
    }
    body += "--" + std::string(kBoundary) + "--\r\n";
    return body;
}

class ImagesFixture : public staff_test::ServerFixture {
protected:
    test::TestServer::Options server_options() override {
        cloud_ = std::make_unique<test::FakeCloud>();
        test::TestServer::Options options;
        options.cloud_url = cloud_->url();
        return options;
    }

    void SetUp() override {
        ASSERT_TRUE(vips_ready());
        ServerFixture::SetUp();
        seed().outlet({.created_at = "2025-01-01", .updated_at = "2025-01-01"});
        run("INSERT INTO categories (id, business_id, name) VALUES ('cat-1', 'biz-1', 'Drinks')");
        // 'old' is a marker: any write that stamps the row replaces it.
        run("INSERT INTO items (id, business_id, name, updated_at) VALUES ('item-1', 'biz-1', 'Tea', 'old')");
        run("INSERT INTO items (id, business_id, name) VALUES ('item-x', 'biz-2', 'Theirs')");
    }
    void TearDown() override {
        ServerFixture::TearDown();
        cloud_.reset();
    }

    void sign_in(const std::string& business) { as("owner", {}, business); }

    // A text column that may be NULL.
    std::optional<std::string> nullable(std::string_view sql) {
        // Folds two levels of optional into one, so a NULL and a query that yields no value look
        // alike to the caller.
        return scalar<std::optional<std::string>>(sql).value_or(std::nullopt);
    }

    test::HttpResponse upload(const std::string& target, const std::string& body,
                              const std::string& content_type = "multipart/form-data; boundary=" +
                                                                std::string(kBoundary)) {
        return client_->request("POST", "/api/v1/images/" + target, body, {{"Content-Type", content_type}});
    }
    test::HttpResponse upload_picture(const std::string& target, const std::string& bytes) {
        return upload(target, multipart({{"image", bytes}}));
    }
    test::HttpResponse remove(const std::string& target) {
        return client_->request("DELETE", "/api/v1/images/" + target);
    }
    test::HttpResponse fetch(const std::string& target) { return client_->get("/images/" + target); }

    // Taken from the running server's state, so it is usable only while `server_` exists.
    fs::path images_dir() const { return server_->state()->images_dir; }
    // Every file under the images folder, relative to it.
    std::vector<std::string> stored_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(images_dir(), ec)) return out;
        for (const auto& e : fs::recursive_directory_iterator(images_dir())) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), images_dir()).string());
        }
        // Directory iteration has no fixed order; sorting lets two listings be compared with ==.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A test may reset this early to take the cloud away; the reset in `TearDown` then does
    // nothing.
    std::unique_ptr<test::FakeCloud> cloud_;
};

}  // namespace plivon::images_test
