#include "areas/images/codec.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <vips/vips8>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace plivon::images {
namespace {

constexpr std::string_view kCodecTarget = log::target::kImages;

// The decoder's own warnings (a damaged file, say) go to the server's log,
// escaped like any outside text, instead of the bare standard error.
void forward_decoder_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    log::debug(kCodecTarget, "decoder: {}", log::untrusted(message ? message : ""));
}

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (vips_init("plivon-server") != 0) return;
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                      G_LOG_LEVEL_DEBUG),
                          forward_decoder_log, nullptr);
        // Every picture is decoded once and dropped; a cache of operations
        // would only keep their pixels alive.
        vips_cache_set_max(0);
        // One worker per picture. With several, a file that breaks off
        // part-way is sometimes decoded as whole (the worker that hit the
        // break is not the one whose result is kept), and now and then the
        // decoder's pool trips its own assertion and aborts the process.
        // Pictures are small and uploads rare: the requests already run
        // side by side, and none of them needs a pool of its own.
        vips_concurrency_set(1);
    });
}

enum class Format { unknown, png, jpeg, gif, webp };

Format sniff(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
    if (b.starts_with("\xff\xd8\xff")) return Format::jpeg;
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
    return Format::unknown;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

struct Declared {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The JPEG frame size: the first start-of-frame marker's lines and samples.
std::optional<Declared> jpeg_frame(std::string_view b) {
    std::size_t at = 2;  // after SOI
    while (at + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // Markers without a length: TEM, RSTn, SOI, EOI.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
            at += 2;
            continue;
        }
        const std::uint32_t length = be16(b, at + 2);
        // SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (length < 7 || at + 9 > b.size()) return std::nullopt;
            return Declared{be16(b, at + 7), be16(b, at + 5)};
        }
        if (marker == 0xDA) return std::nullopt;  // scan data before any frame
        at += 2 + length;
    }
    return std::nullopt;
}

// The size the file's own header declares, where the header is whole; the
// decoder judges the rest of the file.
std::optional<Declared> declared_size(Format format, std::string_view b) {
    switch (format) {
        case Format::png:  // IHDR right after the signature
            if (b.size() >= 24 && b.substr(12, 4) == "IHDR") return Declared{be32(b, 16), be32(b, 20)};
            return std::nullopt;
        case Format::gif:  // the logical screen
            if (b.size() >= 10) return Declared{le16(b, 6), le16(b, 8)};
            return std::nullopt;
        case Format::jpeg: return jpeg_frame(b);
        case Format::webp:
            // A lossy picture in the simple layout carries its size in the
            // key frame's header, 14 bits each; the lossless and extended
            // layouts store size minus one and cannot say zero.
            if (b.size() >= 30 && b.substr(12, 4) == "VP8 " && b.substr(23, 3) == "\x9d\x01\x2a")
                return Declared{le16(b, 26) & 0x3FFFU, le16(b, 28) & 0x3FFFU};
            return std::nullopt;
        case Format::unknown: break;
    }
    return std::nullopt;
}

std::string vips_text(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct BlobRef {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

// A file beside the target that becomes the target by rename.
class PendingFile {
public:
    static std::expected<PendingFile, std::string> create(const std::filesystem::path& target) {
        PendingFile f;
        f.target_ = target;
        f.temp_ = target;
        f.temp_ += ".part-" + base::random_hex(6);
        f.fd_ = ::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f.fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
        return f;
    }
    PendingFile(PendingFile&& o) noexcept
        : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)) {}
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
        }
    }

    std::expected<void, std::string> write_and_place(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        if (::close(std::exchange(fd_, -1)) != 0) {
            const std::string text = std::strerror(errno);
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
            return std::unexpected(text);
        }
        std::error_code ec;
        std::filesystem::rename(temp_, target_, ec);
        if (ec) {
            std::error_code ignored;
            std::filesystem::remove(temp_, ignored);
            return std::unexpected(ec.message());
        }
        return {};
    }

private:
    PendingFile() = default;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
};

}  // namespace

std::uint32_t Picture::width() const { return static_cast<std::uint32_t>(image_->width()); }
std::uint32_t Picture::height() const { return static_cast<std::uint32_t>(image_->height()); }

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
    ensure_vips();
    const Format format = sniff(bytes);
    if (format == Format::unknown) return std::unexpected(std::string("unrecognised image format"));
    // A picture whose header says it has no width or no height is broken,
    // whatever size the decoder would make up for it.
    if (const auto declared = declared_size(format, bytes); declared && (declared->width == 0 || declared->height == 0))
        return std::unexpected(std::string("image header declares no pixels"));
    // The blob borrows the bytes; every pixel is copied out before return.
    std::unique_ptr<VipsBlob, BlobRef> blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
    try {
        // Broken or cut-short data is an error, not a half-grey picture.
        auto* options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
        vips::VImage image;
        switch (format) {
            case Format::png: image = vips::VImage::pngload_buffer(blob.get(), options); break;
            case Format::jpeg: image = vips::VImage::jpegload_buffer(blob.get(), options); break;
            case Format::gif: image = vips::VImage::gifload_buffer(blob.get(), options); break;
            case Format::webp: image = vips::VImage::webpload_buffer(blob.get(), options); break;
            case Format::unknown: break;
        }
        const auto w = static_cast<std::uint64_t>(std::max(image.width(), 0));
        const auto h = static_cast<std::uint64_t>(std::max(image.height(), 0));
        if (w == 0 || h == 0) return std::unexpected(std::string("image has no pixels"));
        const std::uint64_t per_pixel = static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
        if (w > kMaxPixelBytes / h / std::max<std::uint64_t>(per_pixel, 1))
            return std::unexpected(std::string("image exceeds the decoder's memory limit"));

        if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        // Decodes now, so that a broken file fails here and not while saving.
        image = image.copy_memory();
        if (image.bands() != 3) return std::unexpected(std::string("unsupported colour layout"));
        return Picture(std::make_shared<vips::VImage>(std::move(image)));
    } catch (const vips::VError& e) {
        return std::unexpected(vips_text(e));
    }
}

Picture fit_within(const Picture& picture, std::uint32_t box_width, std::uint32_t box_height) {
    const std::uint64_t w = picture.width();
    const std::uint64_t h = picture.height();
    // In 64 bits: the products of a very wide picture would wrap in 32.
    std::uint64_t tw = 0;
    std::uint64_t th = 0;
    if (w * box_height > h * box_width) {
        tw = box_width;
        th = h * box_width / w;
    } else {
        tw = w * box_height / h;
        th = box_height;
    }
    tw = std::max<std::uint64_t>(tw, 1);
    th = std::max<std::uint64_t>(th, 1);
    if (tw == w && th == h) return picture;

    const double ratio = std::min(static_cast<double>(tw) / static_cast<double>(w),
                                  static_cast<double>(th) / static_cast<double>(h));
    const auto nw = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(static_cast<double>(w) * ratio)),
                                            1);
    const auto nh = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::llround(static_cast<double>(h) * ratio)),
                                            1);
    try {
        vips::VImage resized = picture.image().resize(static_cast<double>(nw) / static_cast<double>(w),
                                                      vips::VImage::option()
                                                          ->set("vscale",
                                                                static_cast<double>(nh) / static_cast<double>(h))
                                                          ->set("kernel", VIPS_KERNEL_LINEAR));
        // The scale is a ratio of whole sizes; rounding inside the resampler
        // may still land one pixel off, which a crop or an edge copy mends.
        if (static_cast<std::uint64_t>(resized.width()) != nw || static_cast<std::uint64_t>(resized.height()) != nh) {
            resized = resized.embed(0, 0, static_cast<int>(nw), static_cast<int>(nh),
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return Picture(std::make_shared<vips::VImage>(resized.copy_memory()));
    } catch (const vips::VError&) {
        // Resizing an in-memory 8-bit picture has no failure of its own; keep
        // the original rather than lose the thumbnail.
        return picture;
    }
}

std::expected<void, std::string> save_jpeg(const std::filesystem::path& path, const Picture& picture, int quality) {
    ensure_vips();
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected("Failed to create file: " + file.error());
    std::unique_ptr<VipsBlob, BlobRef> encoded;
    try {
        encoded.reset(picture.image().jpegsave_buffer(vips::VImage::option()
                                                          ->set("Q", std::clamp(quality, 1, 100))
                                                          ->set("interlace", false)
                                                          ->set("strip", true)));
    } catch (const vips::VError& e) {
        return std::unexpected("JPEG encode error: " + vips_text(e));
    }
    std::size_t size = 0;
    const void* data = vips_blob_get(encoded.get(), &size);
    if (auto placed = file->write_and_place(data, size); !placed)
        return std::unexpected("JPEG encode error: " + placed.error());
    return {};
}

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected(file.error());
    return file->write_and_place(bytes.data(), bytes.size());
}

}  // namespace plivon::images
