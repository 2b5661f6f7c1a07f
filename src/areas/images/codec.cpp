#include "areas/images/codec.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include <fmt/format.h>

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

// Which file stands at a path: another one after a package is installed or
// upgraded.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The module as loaded for the process: once loaded and set up, it stays
// for the life of the process (the image library keeps threads and type
// registrations). An absent module is looked for again at the next
// picture, and a refused one once another file stands in its place, so
// installing or upgrading plivon-server-images needs no restart. Until
// then each picture fails with the reason, which is logged once. A library
// that fails to set itself up stays loaded and refused.
struct ProcessModule {
    std::mutex mutex;
    std::atomic<const plivon_image_api*> api{nullptr};
    bool setup_failed = false;
    std::optional<FileIdentity> refused_file;
    std::string problem;
    bool absence_logged = false;
};

ProcessModule& process_module() {
    static ProcessModule module;
    return module;
}

std::string module_error_text(const plivon_image_error& error) {
    return std::string(error.text, ::strnlen(error.text, sizeof(error.text)));
}

// The loaded table; a Picture exists only once the module is loaded.
const plivon_image_api& loaded_api() { return *process_module().api.load(std::memory_order_acquire); }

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
Picture adopt(const plivon_image_api& api, plivon_picture* pixels) {
    const std::uint32_t w = api.width(pixels);
    const std::uint32_t h = api.height(pixels);
    auto release = api.release;
    return Picture(std::shared_ptr<const plivon_picture>(
                       pixels, [release](const plivon_picture* p) { release(const_cast<plivon_picture*>(p)); }),
                   w, h);
}

// Hands a buffer the module allocated back to it.
struct ModuleBuffer {
    const plivon_image_api* api = nullptr;
    void* data = nullptr;
    ModuleBuffer() = default;
    ModuleBuffer(const ModuleBuffer&) = delete;
    ModuleBuffer& operator=(const ModuleBuffer&) = delete;
    ~ModuleBuffer() {
        if (data) api->free_buffer(data);
    }
};

}  // namespace

std::expected<OpenedImageModule, std::string> open_image_module(const std::filesystem::path& path) {
    const std::string shown = base::utf8_lossy(path.string());
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        std::string problem = "the image module could not be loaded: " + (error ? std::string(error) : shown);
        log::error(kCodecTarget, "{}", problem);
        return std::unexpected(std::move(problem));
    }
    std::string problem;
    const plivon_image_api* table = nullptr;
    if (auto entry = reinterpret_cast<plivon_image_module_entry>(::dlsym(handle, kImageModuleSymbol)); !entry) {
        problem = fmt::format("{} is not an image module of this program: it has no {}", shown, kImageModuleSymbol);
    } else if (table = entry(); !table) {
        problem = fmt::format("{} is not an image module of this program: it gives no table", shown);
    } else if (table->abi != kImageModuleAbi) {
        // Every table so far begins with its interface's number (the first
        // one too), so reading it is safe whatever follows.
        problem = fmt::format(
            "{} is not an image module of this program: it speaks interface {}, this program {} (install the "
            "plivon-server-images package of this program's version, {})",
            shown, table->abi, kImageModuleAbi, PLIVON_VERSION);
    } else if (table->size != sizeof(plivon_image_api)) {
        problem = fmt::format("{} is not an image module of this program: its table has {} bytes, this program's {}",
                              shown, table->size, sizeof(plivon_image_api));
    }
    if (!problem.empty()) {
        // Nothing of the module ran but its entry point: it goes again.
        ::dlclose(handle);
        log::error(kCodecTarget, "Refused the image module: {}", problem);
        return std::unexpected(std::move(problem));
    }
    return OpenedImageModule{handle, table};
}

ImageSupport image_support() {
    ProcessModule& module = process_module();
    const std::filesystem::path path = platform::module_path(kImageModuleFile);
    if (module.api.load(std::memory_order_acquire)) {
        // The package removed while the server runs: the module stays mapped,
        // but the libraries it uses are gone or going, so the box has no
        // image support until it is installed again.
        struct stat st{};
        const bool gone = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
        std::lock_guard lock(module.mutex);
        if (!gone) {
            module.absence_logged = false;
            return {ImageSupport::State::ready, {}};
        }
        if (!std::exchange(module.absence_logged, true)) {
            log::warn(kCodecTarget, "{}: {} was removed", kImageSupportNotInstalled, base::utf8_lossy(path.string()));
        }
        return {ImageSupport::State::not_installed, std::string(kImageSupportNotInstalled)};
    }
    std::lock_guard lock(module.mutex);
    if (module.api.load(std::memory_order_relaxed)) return {ImageSupport::State::ready, {}};
    if (module.setup_failed) return {ImageSupport::State::broken, module.problem};

    struct stat st{};
    FileIdentity file;  // all zero when the file cannot be looked at: dlopen says why
    if (::stat(path.c_str(), &st) == 0) {
        file = identity_of(st);
    } else if (errno == ENOENT) {
        if (!std::exchange(module.absence_logged, true)) {
            log::warn(kCodecTarget, "{}: there is no {}", kImageSupportNotInstalled, base::utf8_lossy(path.string()));
        }
        return {ImageSupport::State::not_installed, std::string(kImageSupportNotInstalled)};
    }
    if (module.refused_file == file) return {ImageSupport::State::broken, module.problem};
    auto opened = open_image_module(path);
    if (!opened) {
        module.refused_file = file;
        module.problem = std::move(opened.error());
        return {ImageSupport::State::broken, module.problem};
    }
    plivon_image_error error{};
    if (opened->table->init(log_from_module, &error) != 0) {
        // The library may have started threads or registered types before
        // it failed: the module stays mapped.
        module.setup_failed = true;
        module.problem = "the image library could not be set up: " + module_error_text(error);
        log::error(kCodecTarget, "{}", module.problem);
        return {ImageSupport::State::broken, module.problem};
    }
    module.absence_logged = false;
    module.api.store(opened->table, std::memory_order_release);
    log::debug(kCodecTarget, "Image library loaded from {}", base::utf8_lossy(path.string()));
    return {ImageSupport::State::ready, {}};
}

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
    const Format format = sniff(bytes);
    if (format == Format::unknown) return std::unexpected(std::string("unrecognised image format"));
    // A picture whose header says it has no width or no height is broken,
    // whatever size the decoder would make up for it.
    if (const auto declared = declared_size(format, bytes); declared && (declared->width == 0 || declared->height == 0))
        return std::unexpected(std::string("image header declares no pixels"));
    if (ImageSupport support = image_support(); support.state != ImageSupport::State::ready)
        return std::unexpected(std::move(support.problem));
    int as = PLIVON_PICTURE_PNG;
    switch (format) {
        case Format::png: as = PLIVON_PICTURE_PNG; break;
        case Format::jpeg: as = PLIVON_PICTURE_JPEG; break;
        case Format::gif: as = PLIVON_PICTURE_GIF; break;
        case Format::webp: as = PLIVON_PICTURE_WEBP; break;
        case Format::unknown: break;
    }
    const plivon_image_api& api = loaded_api();
    plivon_image_error error{};
    plivon_picture* decoded = api.decode(as, bytes.data(), bytes.size(), kMaxPixelBytes, &error);
    if (!decoded) return std::unexpected(module_error_text(error));
    return adopt(api, decoded);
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
    const plivon_image_api& api = loaded_api();
    plivon_image_error error{};
    plivon_picture* resized = api.resize(picture.pixels(), static_cast<std::uint32_t>(nw),
                                         static_cast<std::uint32_t>(nh), &error);
    // Resizing an in-memory 8-bit picture has no failure of its own; keep
    // the original rather than lose the thumbnail.
    if (!resized) {
        log::warn(kCodecTarget, "Resizing failed: {}", log::untrusted(module_error_text(error)));
        return picture;
    }
    return adopt(api, resized);
}

std::expected<void, std::string> save_jpeg(const std::filesystem::path& path, const Picture& picture, int quality) {
    const plivon_image_api& api = loaded_api();
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected("Failed to create file: " + file.error());
    ModuleBuffer encoded;
    encoded.api = &api;
    std::size_t size = 0;
    plivon_image_error error{};
    if (api.encode_jpeg(picture.pixels(), std::clamp(quality, 1, 100), &encoded.data, &size, &error) != 0)
        return std::unexpected("JPEG encode error: " + module_error_text(error));
    if (auto placed = file->write_and_place(encoded.data, size); !placed)
        return std::unexpected("JPEG encode error: " + placed.error());
    return {};
}

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto file = PendingFile::create(path);
    if (!file) return std::unexpected(file.error());
    return file->write_and_place(bytes.data(), bytes.size());
}

}  // namespace plivon::images
