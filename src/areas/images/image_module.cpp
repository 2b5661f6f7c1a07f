// The image module (plivon-images.so): decoding, resizing and JPEG
// encoding through libvips. Loaded by codec.cpp on the first picture; it
// links nothing of the program, only the image library, and speaks to it
// through the C table of image_module.hpp alone.

#include "areas/images/image_module.hpp"

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vips/vips8>

struct plivon_picture {
    vips::VImage image;
};

namespace plivon::images {
namespace {

plivon_image_log_fn g_log = nullptr;

// A reason for the program, cut to the error buffer.
void put_error(plivon_image_error* error, std::string_view text) {
    if (!error) return;
    const std::size_t n = std::min(text.size(), sizeof(error->text) - 1);
    std::memcpy(error->text, text.data(), n);
    error->text[n] = '\0';
}

// The decoder's own warnings (a damaged file, say) go to the server's log
// instead of the bare standard error.
void forward_decoder_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (g_log) g_log(message ? message : "");
}

int init(plivon_image_log_fn log, plivon_image_error* error) {
    g_log = log;
    if (vips_init("plivon-server") != 0) {
        put_error(error, vips_error_buffer());
        return -1;
    }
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
    return 0;
}

std::string vips_text(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Some failures (a file that breaks off while its pixels are read) come
    // without a text of their own.
    if (text.empty()) text = "the image library could not read the data";
    return text;
}

struct BlobRef {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

// No exception leaves the module: each entry catches what the library
// throws and hands back its text.
plivon_picture* decode(int format, const void* bytes, std::size_t size, std::uint64_t max_pixel_bytes,
                       plivon_image_error* error) {
    if (format != PLIVON_PICTURE_PNG && format != PLIVON_PICTURE_JPEG && format != PLIVON_PICTURE_GIF &&
        format != PLIVON_PICTURE_WEBP) {
        put_error(error, "unrecognised image format");
        return nullptr;
    }
    try {
        // The blob borrows the bytes; every pixel is copied out before return.
        std::unique_ptr<VipsBlob, BlobRef> blob(vips_blob_new(nullptr, bytes, size));
        // Broken or cut-short data is an error, not a half-grey picture.
        auto* options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
        vips::VImage image;
        switch (format) {
            case PLIVON_PICTURE_PNG: image = vips::VImage::pngload_buffer(blob.get(), options); break;
            case PLIVON_PICTURE_JPEG: image = vips::VImage::jpegload_buffer(blob.get(), options); break;
            case PLIVON_PICTURE_GIF: image = vips::VImage::gifload_buffer(blob.get(), options); break;
            default: image = vips::VImage::webpload_buffer(blob.get(), options); break;
        }
        const auto w = static_cast<std::uint64_t>(std::max(image.width(), 0));
        const auto h = static_cast<std::uint64_t>(std::max(image.height(), 0));
        if (w == 0 || h == 0) {
            put_error(error, "image has no pixels");
            return nullptr;
        }
        const std::uint64_t per_pixel = static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
        if (w > max_pixel_bytes / h / std::max<std::uint64_t>(per_pixel, 1)) {
            put_error(error, "image exceeds the decoder's memory limit");
            return nullptr;
        }

        if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        // Decodes now, so that a broken file fails here and not while saving.
        image = image.copy_memory();
        if (image.bands() != 3) {
            put_error(error, "unsupported colour layout");
            return nullptr;
        }
        return new plivon_picture{std::move(image)};
    } catch (const vips::VError& e) {
        put_error(error, vips_text(e));
    } catch (const std::exception& e) {
        put_error(error, e.what());
    }
    return nullptr;
}

void release(plivon_picture* picture) { delete picture; }

std::uint32_t width(const plivon_picture* picture) { return static_cast<std::uint32_t>(picture->image.width()); }
std::uint32_t height(const plivon_picture* picture) { return static_cast<std::uint32_t>(picture->image.height()); }

plivon_picture* resize(const plivon_picture* picture, std::uint32_t nw, std::uint32_t nh, plivon_image_error* error) {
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
        return new plivon_picture{resized.copy_memory()};
    } catch (const vips::VError& e) {
        put_error(error, vips_text(e));
    } catch (const std::exception& e) {
        put_error(error, e.what());
    }
    return nullptr;
}

int encode_jpeg(const plivon_picture* picture, int quality, void** data, std::size_t* size, plivon_image_error* error) {
    *data = nullptr;
    *size = 0;
    try {
        // The library's own buffer, allocated with g_malloc: free_buffer
        // gives it back with g_free.
        void* encoded = nullptr;
        std::size_t length = 0;
        picture->image.write_to_buffer(
            ".jpg", &encoded, &length,
            vips::VImage::option()->set("Q", quality)->set("interlace", false)->set("strip", true));
        *data = encoded;
        *size = length;
        return 0;
    } catch (const vips::VError& e) {
        put_error(error, vips_text(e));
    } catch (const std::exception& e) {
        put_error(error, e.what());
    }
    return -1;
}

void free_buffer(void* data) { g_free(data); }

}  // namespace
}  // namespace plivon::images

extern "C" __attribute__((visibility("default"))) const plivon_image_api* plivon_image_module() {
    static const plivon_image_api table{
        plivon::images::kImageModuleAbi, sizeof(plivon_image_api),   plivon::images::init,   plivon::images::decode,
        plivon::images::release,         plivon::images::width,      plivon::images::height, plivon::images::resize,
        plivon::images::encode_jpeg,     plivon::images::free_buffer};
    return &table;
}
