#pragma once
// The image library lives in a module of its own (plivon-images.so beside
// the program, or in the lib folder of an installed one; the Debian package
// plivon-server-images), loaded when the first picture is decoded: the
// image library and the hundred-odd libraries it brings (its SVG, OpenEXR,
// PDF and GLib loaders among them) take no memory in a server that never
// handles a picture, a start does not wait for them, and a headless box
// may go without them.
//
// The module only decodes, resizes and encodes; what the program decides
// (the format told by the leading bytes, the declared size, where a file
// goes) stays in codec.cpp.
//
// The seam is plain C: a module built by another compiler or against
// another standard library speaks it alike, and nothing whose layout
// depends on either (a std::string, a std::expected) crosses it. The table
// starts with the interface's number and its own size, which the program
// checks before it calls anything else of the module.

// C headers: the seam is C.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pixels the module holds; the program only passes them back to it.
typedef struct plivon_picture plivon_picture;

// The formats decode() takes.
enum { PLIVON_PICTURE_PNG = 1, PLIVON_PICTURE_JPEG = 2, PLIVON_PICTURE_GIF = 3, PLIVON_PICTURE_WEBP = 4 };

// Where a call that fails writes its reason: NUL-terminated, cut to fit.
typedef struct plivon_image_error {
    char text[256];
} plivon_image_error;

// A decoder warning the module passes on for the log (the text is the
// library's, so it is logged as outside text).
typedef void (*plivon_image_log_fn)(const char* text);

// The module's table of calls.
typedef struct plivon_image_api {
    // kImageModuleAbi and sizeof(plivon_image_api) of the module's build.
    uint32_t abi;
    uint32_t size;
    // Sets up the library once, before any other call; 0 on success.
    int (*init)(plivon_image_log_fn log, plivon_image_error* error);
    // 8-bit RGB pixels of the whole picture, decoded now; null with the
    // decoder's text on a broken file, no pixels, more than max_pixel_bytes
    // of pixels or another colour layout.
    plivon_picture* (*decode)(int format, const void* bytes, size_t size, uint64_t max_pixel_bytes,
                              plivon_image_error* error);
    void (*release)(plivon_picture* picture);
    uint32_t (*width)(const plivon_picture* picture);
    uint32_t (*height)(const plivon_picture* picture);
    // Resampled to exactly width x height with a triangle filter; null with
    // the library's text when it fails.
    plivon_picture* (*resize)(const plivon_picture* picture, uint32_t width, uint32_t height,
                              plivon_image_error* error);
    // A baseline JPEG without metadata in a buffer the module allocated
    // (*data, *size), given back with free_buffer; 0 on success.
    int (*encode_jpeg)(const plivon_picture* picture, int quality, void** data, size_t* size,
                       plivon_image_error* error);
    void (*free_buffer)(void* data);
} plivon_image_api;

// The module's one exported function, plivon_image_module, returns its
// table.
typedef const plivon_image_api* (*plivon_image_module_entry)(void);

#ifdef __cplusplus
}  // extern "C"

namespace plivon::images {

// 1 was the table of C++ types up to 0.1.0; 2 is this one.
inline constexpr uint32_t kImageModuleAbi = 2;
inline constexpr const char* kImageModuleFile = "plivon-images.so";
inline constexpr const char* kImageModuleSymbol = "plivon_image_module";

}  // namespace plivon::images
#endif
