// The image module (plivon-images.so): decoding, resizing and JPEG
// encoding through libvips. Loaded by codec.cpp on the first picture; it
// links nothing of the program, only the image library.

#include "areas/images/image_module.hpp"

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vips/vips8>

namespace plivon::images {

struct ModulePicture {
    vips::VImage image;
};

namespace {

ImageModuleLog g_log = nullptr;

// The decoder's own warnings (a damaged file, say) go to the server's log
// instead of the bare standard error.
void forward_decoder_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (g_log) g_log(message ? message : "");
}

bool init(ImageModuleLog log) {
    g_log = log;
    if (vips_init("plivon-server") != 0) return false;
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
    return true;
}

std::string vips_text(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct BlobRef {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

std::expected<ModulePicture*, std::string> decode(ModuleFormat format, std::string_view bytes,
                                                  std::uint64_t max_pixel_bytes) {
    if (format != ModuleFormat::png && format != ModuleFormat::jpeg && format != ModuleFormat::gif &&
        format != ModuleFormat::webp)
        return std::unexpected(std::string("unrecognised image format"));
    // The blob borrows the bytes; every pixel is copied out before return.
    std::unique_ptr<VipsBlob, BlobRef> blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
    try {
        // Broken or cut-short data is an error, not a half-grey picture.
        auto* options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
        vips::VImage image;
        switch (format) {
            case ModuleFormat::png: image = vips::VImage::pngload_buffer(blob.get(), options); break;
            case ModuleFormat::jpeg: image = vips::VImage::jpegload_buffer(blob.get(), options); break;
            case ModuleFormat::gif: image = vips::VImage::gifload_buffer(blob.get(), options); break;
            case ModuleFormat::webp: image = vips::VImage::webpload_buffer(blob.get(), options); break;
        }
        const auto w = static_cast<std::uint64_t>(std::max(image.width(), 0));
        const auto h = static_cast<std::uint64_t>(std::max(image.height(), 0));
        if (w == 0 || h == 0) return std::unexpected(std::string("image has no pixels"));
        const std::uint64_t per_pixel = static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
        if (w > max_pixel_bytes / h / std::max<std::uint64_t>(per_pixel, 1))
            return std::unexpected(std::string("image exceeds the decoder's memory limit"));

        if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        // Decodes now, so that a broken file fails here and not while saving.
        image = image.copy_memory();
        if (image.bands() != 3) return std::unexpected(std::string("unsupported colour layout"));
        return new ModulePicture{std::move(image)};
    } catch (const vips::VError& e) {
        return std::unexpected(vips_text(e));
    }
}

void release(ModulePicture* picture) { delete picture; }

std::uint32_t width(const ModulePicture* picture) { return static_cast<std::uint32_t>(picture->image.width()); }
std::uint32_t height(const ModulePicture* picture) { return static_cast<std::uint32_t>(picture->image.height()); }

ModulePicture* resize(const ModulePicture* picture, std::uint32_t nw, std::uint32_t nh) {
    const auto w = static_cast<double>(picture->image.width());
    const auto h = static_cast<double>(picture->image.height());
    try {
        vips::VImage resized = picture->image.resize(
            static_cast<double>(nw) / w,
            vips::VImage::option()->set("vscale", static_cast<double>(nh) / h)->set("kernel", VIPS_KERNEL_LINEAR));
        // The scale is a ratio of whole sizes; rounding inside the resampler
        // may still land one pixel off, which a crop or an edge copy mends.
        if (static_cast<std::uint32_t>(resized.width()) != nw || static_cast<std::uint32_t>(resized.height()) != nh) {
            resized = resized.embed(0, 0, static_cast<int>(nw), static_cast<int>(nh),
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return new ModulePicture{resized.copy_memory()};
    } catch (const vips::VError&) {
        return nullptr;
    }
}

std::expected<std::string, std::string> encode_jpeg(const ModulePicture* picture, int quality) {
    std::unique_ptr<VipsBlob, BlobRef> encoded;
    try {
        encoded.reset(picture->image.jpegsave_buffer(
            vips::VImage::option()->set("Q", quality)->set("interlace", false)->set("strip", true)));
    } catch (const vips::VError& e) {
        return std::unexpected(vips_text(e));
    }
    std::size_t size = 0;
    const void* data = vips_blob_get(encoded.get(), &size);
    return std::string(static_cast<const char*>(data), size);
}

}  // namespace
}  // namespace plivon::images

extern "C" __attribute__((visibility("default"))) const plivon::images::ImageModuleApi* plivon_image_module() {
    static const plivon::images::ImageModuleApi api{plivon::images::kImageModuleVersion,
                                                    plivon::images::init,
                                                    plivon::images::decode,
                                                    plivon::images::release,
                                                    plivon::images::width,
                                                    plivon::images::height,
                                                    plivon::images::resize,
                                                    plivon::images::encode_jpeg};
    return &api;
}
