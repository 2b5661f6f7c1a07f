#pragma once
// Pictures in memory: decoding of an uploaded or downloaded picture, fitting
// it into a thumbnail box, and writing it as a JPEG file. The image library
// is loaded (image_module.hpp) when the first picture is decoded.
//
// A Picture is always 8-bit RGB: an alpha channel is dropped (not blended),
// so the colours stored under transparent pixels are kept.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct plivon_image_api;
struct plivon_picture;

namespace plivon::images {

// The thumbnail boxes (width, height), smallest first.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 2> kThumbnailSizes{{{100, 100}, {300, 300}}};

// Decoded pixels may take at most this much memory.
inline constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{512} * 1024 * 1024;

class Picture {
public:
    Picture(std::shared_ptr<const plivon_picture> pixels, std::uint32_t width, std::uint32_t height)
        : pixels_(std::move(pixels)), width_(width), height_(height) {}
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The image module's pixels.
    const plivon_picture* pixels() const { return pixels_.get(); }

private:
    std::shared_ptr<const plivon_picture> pixels_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// What a picture needs is the image module, in the Debian package of its
// own: a headless box may go without it.
inline constexpr std::string_view kImageSupportNotInstalled =
    "image support is not installed (install the plivon-server-images package)";

struct ImageSupport {
    enum class State {
        ready,
        not_installed,  // no module file: kImageSupportNotInstalled
        broken,         // a module file that cannot be used: `problem` says why
    };
    State state = State::ready;
    std::string problem;
};
// Loads the module on the first call that finds it (and sets the library
// up). An absent module is looked for again at the next call, and a refused
// one once another file stands in its place, so installing or upgrading the
// package needs no restart; each reason is logged once.
ImageSupport image_support();

// A module file opened and its table checked: the interface's number and
// the table's size are this program's. Nothing of it is set up yet.
struct OpenedImageModule {
    void* handle = nullptr;
    const plivon_image_api* table = nullptr;
};
// Refuses (with the reason, naming the file, also logged) a file that does
// not load, has no entry point, or speaks another interface; a refused
// module is closed again.
std::expected<OpenedImageModule, std::string> open_image_module(const std::filesystem::path& path);

// Decodes PNG, JPEG, WebP or GIF (the first frame), the format told by the
// leading bytes alone. Fails (with the decoder's text) on another format, a
// broken or truncated file, a picture with no pixels, or one whose pixels
// would pass kMaxPixelBytes; also when the image module cannot be loaded.
std::expected<Picture, std::string> decode_picture(std::string_view bytes);

// The picture scaled to fit the box, keeping its aspect ratio; smaller
// pictures are scaled up. Resampled with a triangle (bilinear) filter.
Picture fit_within(const Picture& picture, std::uint32_t box_width, std::uint32_t box_height);

// Encodes a baseline JPEG at `quality` (1 to 100) and puts it at `path`,
// replacing any file there. The file appears whole or not at all, so a
// reader never sees half a picture. Fails with "Failed to create file: ..."
// or "JPEG encode error: ...".
std::expected<void, std::string> save_jpeg(const std::filesystem::path& path, const Picture& picture, int quality);

// Puts `bytes` at `path` the same way (whole or not at all); fails with the
// file system's text.
std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace plivon::images
