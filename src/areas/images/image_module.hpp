#pragma once
// The image library lives in a module of its own (plivon-images.so beside
// the program), loaded when the first picture is decoded: the image
// library and the hundred-odd libraries it brings (its SVG, OpenEXR, PDF
// and GLib loaders among them) take no memory in a server that never
// handles a picture, and a start does not wait for them.
//
// The module only decodes, resizes and encodes; what the program decides
// (the format told by the leading bytes, the declared size, where a file
// goes) stays in codec.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plivon::images {

// Pixels the module holds; the program only passes them back to it.
struct ModulePicture;

enum class ModuleFormat : int { png = 1, jpeg = 2, gif = 3, webp = 4 };

// A decoder warning the module passes on for the log (the text is the
// library's, so it is logged as outside text).
using ImageModuleLog = void (*)(const char* text);

struct ImageModuleApi {
    int version;
    // Sets up the library once, before any other call.
    bool (*init)(ImageModuleLog log);
    // 8-bit RGB pixels of the whole picture, decoded now; fails with the
    // decoder's text, or on no pixels, too many bytes of pixels or another
    // colour layout.
    std::expected<ModulePicture*, std::string> (*decode)(ModuleFormat format, std::string_view bytes,
                                                         std::uint64_t max_pixel_bytes);
    void (*release)(ModulePicture* picture);
    std::uint32_t (*width)(const ModulePicture* picture);
    std::uint32_t (*height)(const ModulePicture* picture);
    // Resampled to exactly width x height with a triangle filter; null when
    // the library fails.
    ModulePicture* (*resize)(const ModulePicture* picture, std::uint32_t width, std::uint32_t height);
    // A baseline JPEG without metadata; fails with the encoder's text.
    std::expected<std::string, std::string> (*encode_jpeg)(const ModulePicture* picture, int quality);
};

inline constexpr int kImageModuleVersion = 1;
inline constexpr const char* kImageModuleFile = "plivon-images.so";
inline constexpr const char* kImageModuleSymbol = "plivon_image_module";

}  // namespace plivon::images
