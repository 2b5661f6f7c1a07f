#include "areas/images/codec.hpp"

#include <dlfcn.h>
#include <fcntl.h>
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

#include "areas/images/image_module.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace plivon::images {
namespace {

constexpr std::string_view kCodecTarget = log::target::kImages;

// The decoder's own warnings (a damaged file, say) go to the server's log,
// escaped like any outside text.
void log_from_module(const char* text) { log::debug(kCodecTarget, "decoder: {}", log::untrusted(text ? text : "")); }

struct LoadedModule {
    const ImageModuleApi* api = nullptr;
    std::string problem;
};

// Loaded and set up once, on the first picture; never unloaded (the image
// library keeps threads and type registrations for the life of the
// process). A module that cannot be loaded fails every picture with the
// reason, which is logged once.
const LoadedModule& image_module() {
    static std::once_flag once;
    static LoadedModule loaded;
    std::call_once(once, [] {
        const std::string path = platform::module_path(kImageModuleFile).string();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            loaded.problem = "the image module could not be loaded: " + std::string(error ? error : path);
        } else {
            using Entry = const ImageModuleApi* (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, kImageModuleSymbol));
            const ImageModuleApi* api = entry ? entry() : nullptr;
            if (!api || api->version != kImageModuleVersion) {
                loaded.problem = path + " is not an image module of this program";
            } else if (!api->init(log_from_module)) {
                loaded.problem = "the image library could not be set up";
            } else {
                loaded.api = api;
                log::debug(kCodecTarget, "Image library loaded from {}", base::utf8_lossy(path));
            }
        }
        if (!loaded.api) log::error(kCodecTarget, "{}", loaded.problem);
    });
    return loaded;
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

// The module's pixels, given back to it when the last picture holding them
// goes.
Picture adopt(const ImageModuleApi& api, ModulePicture* pixels) {
    const std::uint32_t w = api.width(pixels);
    const std::uint32_t h = api.height(pixels);
    auto release = api.release;
    return Picture(std::shared_ptr<const ModulePicture>(
                       pixels, [release](const ModulePicture* p) { release(const_cast<ModulePicture*>(p)); }),
                   w, h);
}

}  // namespace

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
    const Format format = sniff(bytes);
    if (format == Format::unknown) return std::unexpected(std::string("unrecognised image format"));
    // A picture whose header says it has no width or no height is broken,
    // whatever size the decoder would make up for it.
    if (const auto declared = declared_size(format, bytes); declared && (declared->width == 0 || declared->height == 0))
        return std::unexpected(std::string("image header declares no pixels"));
    const LoadedModule& module = image_module();
    if (!module.api) return std::unexpected(module.problem);
    ModuleFormat as = ModuleFormat::png;
    switch (format) {
        case Format::png: as = ModuleFormat::png; break;
        case Format::jpeg: as = ModuleFormat::jpeg; break;
        case Format::gif: as = ModuleFormat::gif; break;
        case Format::webp: as = ModuleFormat::webp; break;
        case Format::unknown: break;
    }
    auto decoded = module.api->decode(as, bytes, kMaxPixelBytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return adopt(*module.api, *decoded);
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
    // A picture exists only once the module is loaded.
    const ImageModuleApi& api = *image_module().api;
    ModulePicture* resized = api.resize(picture.pixels(), static_cast<std::uint32_t>(nw),
                                        static_cast<std::uint32_t>(nh));
    // Resizing an in-memory 8-bit picture has no failure of its own; keep
    // the original rather than lose the thumbnail.
    if (!resized) return picture;
    return adopt(api, resized);
}

std::expected<void, std::string> save_jpeg(const std::filesystem::path& path, const Picture& picture, int quality) {
    const ImageModuleApi& api = *image_module().api;
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected("Failed to create file: " + file.error());
    auto encoded = api.encode_jpeg(picture.pixels(), std::clamp(quality, 1, 100));
    if (!encoded) return std::unexpected("JPEG encode error: " + encoded.error());
    if (auto placed = file->write_and_place(encoded->data(), encoded->size()); !placed)
        return std::unexpected("JPEG encode error: " + placed.error());
    return {};
}

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected(file.error());
    return file->write_and_place(bytes.data(), bytes.size());
}

}  // namespace plivon::images
