#pragma once
// Pictures of items, categories, outlets and the business: storing an
// upload as original.jpg plus two thumbnails, removing them again, and
// serving the files, fetched from the cloud (or rebuilt from the cloud's
// full-size picture) when they are missing or older than the client asks.
//
// Files live at <images folder>/<business>/<entity type>/<entity id>/
// original.jpg and thumbs/<w>x<h>.jpg; the image path stored on the entity
// is "/<business>/<entity type>/<entity id>".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "runtime/app_state.hpp"

namespace plivon::images {

// A route parameter or path segment that can stand as a folder name inside
// the images folder: not empty, not "." or "..", and without "/", "\",
// ":" or a NUL byte.
bool usable_name(std::string_view segment);

// Stores the picture and records its path on the entity; returns the path.
std::expected<std::string, common::Error> upload_image(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view entity_type, std::string_view entity_id,
                                                       std::string_view picture_bytes);

// A picture fetched for an item outside any request (the demo menu's):
// stored as original.jpg and both thumbnails, then the item's image path is
// set (no outbox row). The first failure's text: the decoder's, the file
// system's or the JPEG writer's; files written before it stay, and the path
// is then left unset.
std::expected<void, std::string> store_item_picture(runtime::AppState& state, std::string_view business_id,
                                                    std::string_view item_id, std::string_view picture_bytes);

// Removes the entity's pictures and clears its path.
std::expected<void, common::Error> delete_image(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view entity_type, std::string_view entity_id);

struct ServedFile {
    std::string content_type;
    std::string body;
};
// The Content-Type of a served file, told by its name alone.
std::string_view content_type_for(std::string_view file_name);

// The file at `request_path` (what follows /images/), kept fresh against the
// later of `t` and `v` (parse_db_timestamp; unreadable values are ignored).
std::expected<ServedFile, common::Error> serve_image(runtime::AppState& state, std::string_view request_path,
                                                     const std::optional<std::string>& t,
                                                     const std::optional<std::string>& v);

}  // namespace plivon::images
