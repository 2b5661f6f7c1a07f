// Picture upload and removal: the stored files and their sizes, the path on
// the entity, and every refusal leaving the images folder as it was.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "areas/images/images_fixture.hpp"

namespace plivon::images_test {
namespace {

// The PNG with its header's width and height replaced (checksum mended), so
// that the decoder sees the claimed size.
std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height) {
    // Writes four bytes, highest first, as PNG stores its numbers: 60000 is 00 00 ea 60.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    // The 8-byte signature, the 4-byte chunk length and the 4-byte chunk type come first, so the
    // width sits at 16 and the height at 20.
    put(16, width);
    put(20, height);
    std::uint32_t crc = 0xffffffffu;
    // The checksum covers the chunk's type and its 13 data bytes, 17 in all, from 12 up to 28; the
    // checksum itself follows at 29.
    for (std::size_t i = 12; i < 29; ++i) {
        // Without the cast, a char of 0x80 or more could be sign-extended and disturb the upper
        // bits.
        crc ^= static_cast<unsigned char>(png[i]);
        // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // PNG stores the complement of the running value. With a stale checksum the picture could be
    // refused for that, and the size would go untested.
    put(29, ~crc);
    return png;
}

class ImageUpload : public ImagesFixture {};

TEST_F(ImageUpload, StoresTheOriginalAndFittedThumbnailsAndRecordsThePath) {
    auto r = upload_picture("items/item-1", picture(1000, 333));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), nlohmann::json({{"path", "/biz-1/items/item-1"}}));

    const fs::path folder = images_dir() / "biz-1/items/item-1";
    // The height is cut to whole pixels first and the width then follows from it. For the 100 box,
    // 333 x 100 / 1000 = 33.3 gives 33, and 33 x 1000 / 333 = 99.1 gives 99. For the 300 box, 99.9
    // drops to 99 and the width comes to 297.
    const struct {
        const char* file;
        int width, height;
    } expected[] = {{"original.jpg", 1000, 333}, {"thumbs/100x100.jpg", 99, 33}, {"thumbs/300x300.jpg", 297, 99}};
    for (const auto& e : expected) {
        auto stored = read_stored(folder / e.file);
        ASSERT_TRUE(stored) << e.file;
        EXPECT_TRUE(stored->is_jpeg) << e.file;
        EXPECT_EQ(stored->bands, 3) << e.file;
        EXPECT_EQ(stored->width, e.width) << e.file;
        EXPECT_EQ(stored->height, e.height) << e.file;
    }
    EXPECT_EQ(scalar("SELECT image_path FROM items WHERE id = 'item-1'"), "/biz-1/items/item-1");
    const auto updated = scalar("SELECT updated_at FROM items WHERE id = 'item-1'").value_or("");
    // The time itself varies from run to run, so only its form is checked: UTC with three digits
    // of milliseconds. The seeded 'old' would not match.
    EXPECT_TRUE(std::regex_match(updated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << updated;

    // "item" is a folder of its own but the same table.
    auto singular = upload_picture("item/item-1", picture(50, 50));
    ASSERT_EQ(singular.status, 200) << singular.body;
    EXPECT_EQ(singular.json()["path"], "/biz-1/item/item-1");
    EXPECT_EQ(scalar("SELECT image_path FROM items WHERE id = 'item-1'"), "/biz-1/item/item-1");
    // Small pictures are scaled up into the boxes.
    EXPECT_EQ(read_stored(images_dir() / "biz-1/item/item-1/thumbs/300x300.jpg")->width, 300);
    // The second upload writes under "item" and moves the row's path there, but the files under
    // "items" stay.
    EXPECT_TRUE(fs::exists(folder / "original.jpg"));
}

TEST_F(ImageUpload, TheLastImageFieldWinsAndOtherFieldsChangeNothing) {
    // The two image fields differ in size, so the stored size shows which one was used. The name
    // "second.txt" must not matter, nor may the field after it.
    auto r = upload("items/item-1", multipart({{"note", "hello"},
                                               {"image", picture(10, 10)},
                                               {"caption", "ignored"},
                                               {"image", picture(40, 20), "second.txt"},
                                               {"trailer", "x"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = read_stored(images_dir() / "biz-1/items/item-1/original.jpg");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 40);
    EXPECT_EQ(stored->height, 20);
}

TEST_F(ImageUpload, FormatsAreToldByContentAndTransparencyKeepsItsColour) {
    // Each format is sent as "a.txt", so neither an extension nor the declared type, which is the
    // same for all, can reveal it.
    for (const char* format : {"png", "jpg", "gif", "webp"}) {
        auto r = upload("items/item-1", multipart({{"image", picture(30, 20, {10, 200, 10}, format), "a.txt"}}));
        EXPECT_EQ(r.status, 200) << format << ": " << r.body;
        auto stored = read_stored(images_dir() / "biz-1/items/item-1/original.jpg");
        ASSERT_TRUE(stored) << format;
        EXPECT_EQ(stored->width, 30) << format;
        // A bound and not an equality, because lossy encoding may shift the green of 200 a little.
        EXPECT_GT(stored->first_pixel[1], 150) << format;
    }
    // Blue under full transparency stays blue: no matte is blended in.
    ASSERT_EQ(upload_picture("items/item-1", picture(20, 20, {0, 0, 255, 0})).status, 200);
    auto stored = read_stored(images_dir() / "biz-1/items/item-1/original.jpg");
    ASSERT_TRUE(stored);
    // Blending onto white would push red up to about 255, and onto black would pull blue down to
    // about 0; the two bounds together rule out both.
    EXPECT_LT(stored->first_pixel[0], 40);
    EXPECT_GT(stored->first_pixel[2], 210);
}

TEST_F(ImageUpload, BadPicturesAndBodiesAreRefusedAndNothingIsWritten) {
    const std::string png = picture(64, 64);
    // A picture of its own format is needed here, as a decoder can treat a cut JPEG differently
    // from a cut PNG.
    const std::string jpeg = picture(64, 64, {1, 2, 3}, "jpg");
    const std::string multipart_type = "multipart/form-data; boundary=" + std::string(kBoundary);
    // Three layers can refuse: the content type, the multipart parser and the decoder, each with
    // its own text. In "image content cut short" the part's headers take 138 bytes, so a cut at
    // 200 falls inside the picture and the failure comes while its content is read. The 60000 x
    // 60000 case claims 3.6 billion pixels from a small file, so the file's length says nothing
    // about the cost. In "50 MB" the content alone is 50 x 1024 x 1024 bytes, and the framing
    // comes on top.
    const struct {
        const char* name;
        std::string body;
        std::string content_type;
        unsigned status;
        std::string reply;  // the "error" text, or the plain-text body
    } cases[] = {
        {"text named .jpg", multipart({{"image", "just some words, not a picture"}}), multipart_type, 400,
         "Invalid or unsupported image"},
        {"zero bytes", multipart({{"image", ""}}), multipart_type, 400, "Invalid or unsupported image"},
        {"truncated png", multipart({{"image", png.substr(0, png.size() / 2)}}), multipart_type, 400,
         "Invalid or unsupported image"},
        {"truncated jpeg", multipart({{"image", jpeg.substr(0, jpeg.size() * 6 / 10)}}), multipart_type, 400,
         "Invalid or unsupported image"},
        {"zero width", multipart({{"image", with_png_size(png, 0, 64)}}), multipart_type, 400,
         "Invalid or unsupported image"},
        {"60000 x 60000 pixels", multipart({{"image", with_png_size(png, 60000, 60000)}}), multipart_type, 400,
         "Invalid or unsupported image"},
        {"no image field", multipart({{"picture", png}}), multipart_type, 400, "image field required"},
        {"image content cut short", multipart({{"image", png}}).substr(0, 200), multipart_type, 400,
         "Failed to read file: Error parsing `multipart/form-data` request"},
        {"no first boundary", "garbage", multipart_type, 400,
         "Multipart error: Error parsing `multipart/form-data` request"},
        {"not multipart", png, "image/png", 400, "Invalid `boundary` for `multipart/form-data` request"},
        {"no boundary", multipart({{"image", png}}), "multipart/form-data", 400,
         "Invalid `boundary` for `multipart/form-data` request"},
        {"50 MB", multipart({{"image", std::string(std::size_t{50} * 1024 * 1024, 'x')}}), multipart_type, 400,
         "Multipart error: Error parsing `multipart/form-data` request"},
    };
    for (const auto& c : cases) {
        auto r = upload("items/item-1", c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Boundary errors are answered as plain text, while the other refusals carry an "error"
        // field, so the body is read in one of two ways.
        const bool plain = c.reply.starts_with("Invalid `boundary`");
        EXPECT_EQ(plain ? r.body : error_of(r), c.reply) << c.name;
        // The cases share one item without cleaning up between them, which works because a refusal
        // leaves neither a file nor a path.
        EXPECT_EQ(stored_files(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt) << c.name;
    }
}

// A header that says the picture has no width or no height makes it broken,
// whatever size the decoder would make up for it.
TEST_F(ImageUpload, APictureWhoseHeaderDeclaresNoPixelsIsRefused) {
    // The baseline frame's size: lines at +5, samples per line at +7.
    const auto jpeg_with = [](std::uint16_t width, std::uint16_t height) {
        // The picture is encoded at its real size and only the frame header is patched, so the
        // compressed data stays as the encoder made it.
        std::string jpeg = picture(64, 48, {1, 2, 3}, "jpg");
        const auto sof = jpeg.find("\xff\xc0");
        // An encoder that writes no baseline frame gives no match; the empty string is then
        // reported by the check on `wholes`.
        if (sof == std::string::npos) return std::string();
        // JPEG puts the height before the width, each high byte first: 48 lines are 00 30. The
        // marker, the length and the precision take the five bytes before them.
        jpeg[sof + 5] = static_cast<char>(height >> 8);
        jpeg[sof + 6] = static_cast<char>(height & 0xff);
        jpeg[sof + 7] = static_cast<char>(width >> 8);
        jpeg[sof + 8] = static_cast<char>(width & 0xff);
        return jpeg;
    };
    // A lossy WebP in the simple layout (the encoder's key frame alone, out
    // of its extended layout): 14 bits of width at 26, of height at 28.
    const auto webp_with = [](std::uint16_t width, std::uint16_t height) {
        const std::string extended = picture(64, 48, {1, 2, 3}, "webp");
        // The search starts past the 12 bytes of "RIFF", size and "WEBP". The blank in "VP8 "
        // matters: it keeps the extended header chunk, "VP8X", from matching.
        const auto frame = extended.find("VP8 ", 12);
        if (frame == std::string::npos) return std::string();
        const std::string chunk = extended.substr(frame);
        // The RIFF size leaves out its own 8-byte header but counts the four letters "WEBP", hence
        // the 4.
        const auto riff_size = static_cast<std::uint32_t>(4 + chunk.size());
        std::string webp = "RIFF";
        for (int i = 0; i < 4; ++i) webp.push_back(static_cast<char>((riff_size >> (8 * i)) & 0xff));
        webp += "WEBP" + chunk;
        // The file header takes 12 bytes, the chunk header 8 and the frame tag 3, so the key
        // frame's start code is at 23. The length is tested first because `substr` throws when it
        // starts past the end, and the last byte patched below is 29.
        if (webp.size() < 30 || webp.substr(23, 3) != "\x9d\x01\x2a") return std::string();
        // Low byte first, unlike JPEG. Sizes below 16384 leave the top two bits of each pair,
        // which hold a scaling mode, at zero.
        webp[26] = static_cast<char>(width & 0xff);
        webp[27] = static_cast<char>(width >> 8);
        webp[28] = static_cast<char>(height & 0xff);
        webp[29] = static_cast<char>(height >> 8);
        return webp;
    };
    // The pictures as made are whole: only the declared size differs.
    const std::pair<const char*, std::string> wholes[] = {{"gif", gif_of_size(1, 1, 1, 1)},
                                                          {"jpeg", jpeg_with(64, 48)},
                                                          {"webp", webp_with(64, 48)}};
    // Proves the builders before they are used for refusals: with true sizes the same bytes are
    // accepted, so a 400 further down can only come from the declared size.
    for (const auto& [format, whole] : wholes) {
        ASSERT_FALSE(whole.empty()) << format << ": the encoder's layout changed";
        auto r = upload_picture("items/item-1", whole);
        ASSERT_EQ(r.status, 200) << format << ": " << r.body;
    }
    // The accepted pictures left files and a path behind; the cases below expect no files and a
    // NULL path, so both are cleared first.
    ASSERT_EQ(remove("items/item-1").status, 200);

    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"gif: no screen, no frame", gif_of_size(0, 0, 0, 0)},
        {"gif: no screen, a frame", gif_of_size(0, 0, 1, 1)},
        {"gif: a screen of no height", gif_of_size(1, 0, 1, 1)},
        {"jpeg: no lines", jpeg_with(64, 0)},
        {"jpeg: no samples per line", jpeg_with(0, 48)},
        {"webp: no width", webp_with(0, 48)},
        {"webp: no height", webp_with(64, 0)},
    };
    // A zero in just one dimension has to be enough, and for the GIF a zero screen counts even
    // when the frame itself has a size.
    for (const auto& c : cases) {
        auto r = upload_picture("items/item-1", c.bytes);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(error_of(r), "Invalid or unsupported image") << c.name;
        EXPECT_EQ(stored_files(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt) << c.name;
    }
}

TEST_F(ImageUpload, EveryKindOfEntityRecordsItsPathOnlyOnTheCallersRow) {
    // The table is not always the word in the target: "outlet" and "business" stand for plural
    // tables, yet the recorded path keeps the word as it was sent.
    const struct {
        const char* target;
        const char* table;
        const char* id;
    } kinds[] = {{"categories/cat-1", "categories", "cat-1"},
                 {"outlet/out-1", "outlets", "out-1"},
                 {"business/biz-1", "businesses", "biz-1"}};
    for (const auto& k : kinds) {
        auto r = upload_picture(k.target, picture(20, 20));
        ASSERT_EQ(r.status, 200) << k.target << ": " << r.body;
        // The table name can only be joined into the text, and it comes from the fixed list above;
        // the id is bound as a parameter.
        EXPECT_EQ(scalar(std::string("SELECT image_path FROM ") + k.table + " WHERE id = ?", std::string(k.id)),
                  "/biz-1/" + std::string(k.target))
            << k.target;
    }
    // Another business's row, a missing row, another business: refused
    // before any file is written.
    const auto before = stored_files();
    // A row of another business gets the same answer as one that does not exist, so the reply does
    // not tell whether the id is in use.
    for (const char* target : {"items/item-x", "items/no-such-item", "business/biz-2"}) {
        auto r = upload_picture(target, picture(20, 20));
        EXPECT_EQ(r.status, 404) << target << ": " << r.body;
        EXPECT_EQ(error_of(r), "Not found") << target;
    }
    // Compared with a snapshot and not with an empty list, since the accepted uploads above have
    // left their files.
    EXPECT_EQ(stored_files(), before);
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-x'"), std::nullopt);

    // A kind without a table keeps its files and touches no row.
    auto banner = upload_picture("banners/b-1", picture(20, 20));
    ASSERT_EQ(banner.status, 200) << banner.body;
    EXPECT_EQ(banner.json()["path"], "/biz-1/banners/b-1");
    // Thumbnails are made for such a kind as well; only the database step falls away.
    EXPECT_TRUE(fs::exists(images_dir() / "biz-1/banners/b-1/thumbs/100x100.jpg"));
}

TEST_F(ImageUpload, NamesThatWouldLeaveTheEntityFolderAreRefusedBeforeAnyFileIsTouched) {
    // Files that a ".." would reach: the business folder and a sibling.
    fs::create_directories(images_dir() / "biz-1/keep");
    std::ofstream(images_dir() / "biz-1/keep/original.jpg") << "keep";
    const auto before = stored_files();
    // Percent codes are sent to see that names are judged after decoding: %2E is a dot, %2F a
    // slash, %5C a backslash, %3A a colon and %00 a zero byte. Both the kind and the id are tried.
    const char* targets[] = {"items/..",    "items/%2E%2E", "items/.",       "items/a%2Fb",  "items/a%5Cb",
                             "items/c%3Ad", "items/a%00",   "%2E%2E/item-1", "..%2F..%2Fx/y"};
    for (const char* target : targets) {
        auto up = upload_picture(target, picture(10, 10));
        EXPECT_EQ(up.status, 400) << "POST " << target << ": " << up.body;
        // Removal is where such a name would do most harm: "items/.." under biz-1 resolves to the
        // business folder itself, with `keep` inside it.
        auto del = remove(target);
        EXPECT_EQ(del.status, 400) << "DELETE " << target << ": " << del.body;
        EXPECT_EQ(stored_files(), before) << target;
    }
    EXPECT_TRUE(fs::exists(images_dir() / "biz-1/keep/original.jpg"));
}

class ImageRemoval : public ImagesFixture {};

TEST_F(ImageRemoval, RemovesTheFilesAndClearsThePath) {
    ASSERT_EQ(upload_picture("items/item-1", picture(20, 20)).status, 200);
    // The upload has already stamped the row, so the marker is put back; otherwise the check below
    // could not tell whether the removal stamps it too.
    run("UPDATE items SET updated_at = 'old' WHERE id = 'item-1'");
    auto r = remove("items/item-1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The whole entity folder goes, with the thumbnails, and not only the original.
    EXPECT_FALSE(fs::exists(images_dir() / "biz-1/items/item-1"));
    EXPECT_EQ(nullable("SELECT image_path FROM items WHERE id = 'item-1'"), std::nullopt);
    EXPECT_NE(scalar("SELECT updated_at FROM items WHERE id = 'item-1'"), "old");

    // Never had a picture: still answered and cleared.
    run("UPDATE categories SET image_path = '/stale', updated_at = 'old' WHERE id = 'cat-1'");
    // There is no folder for this category, and that must not count as a failure. "category" in
    // the singular reaches the same table as "categories".
    EXPECT_EQ(remove("category/cat-1").status, 200);
    EXPECT_EQ(nullable("SELECT image_path FROM categories WHERE id = 'cat-1'"), std::nullopt);

    // A kind without a table: files gone, no row looked at.
    ASSERT_EQ(upload_picture("banners/b-1", picture(20, 20)).status, 200);
    EXPECT_EQ(remove("banners/b-1").status, 200);
    EXPECT_FALSE(fs::exists(images_dir() / "biz-1/banners/b-1"));
}

TEST_F(ImageRemoval, AnotherBusinesssRowIsNotFoundAndKeepsItsFiles) {
    // The upload has to be made as biz-2, the owner of item-x, so that there are files and a path
    // to lose before biz-1 tries to remove them.
    sign_in("biz-2");
    ASSERT_EQ(upload_picture("items/item-x", picture(20, 20)).status, 200);
    sign_in("biz-1");
    auto r = remove("items/item-x");
    EXPECT_EQ(r.status, 404) << r.body;
    // Looks under biz-2, where the owner's files are. The 404 alone would not show whether files
    // had been deleted before the row was checked.
    EXPECT_TRUE(fs::exists(images_dir() / "biz-2/items/item-x/original.jpg"));
    EXPECT_EQ(scalar("SELECT image_path FROM items WHERE id = 'item-x'"), "/biz-2/items/item-x");
}

}  // namespace
}  // namespace plivon::images_test
