/*
 * Stores, removes and serves the pictures of entities, kept on disk under
 * images_dir/business/kind/id as original.jpg plus scaled copies in a thumbs folder. Storing
 * decodes the bytes, writes the files and then records the folder's path in the entity's row, if
 * its kind has a table. Serving prefers the local file, fetches from the cloud when that is
 * missing or older than asked, and as a last step rebuilds the files from the cloud's original.
 * Path parts from outside must pass usable_name before a folder is built from them. The functions
 * share no state beyond the AppState, the disk and the database.
 */
#include "areas/images/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/images/codec.hpp"
#include "areas/images/store.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "runtime/app_state.hpp"

namespace plivon::images {
namespace {

// A picture from the cloud, read up to the bound a picture can need.
std::expected<cloud::HttpResponse, cloud::HttpError> get_picture(runtime::AppState& state, const std::string& url) {
    cloud::RequestControl control;
    control.max_body_bytes = cloud::kPictureReplyBytes;
    return state.http_client->request("GET", url, {}, std::nullopt, control);
}

namespace fs = std::filesystem;

constexpr std::string_view kImagesServiceTarget = log::target::kImages;
constexpr std::string_view kServeTarget = log::target::kImageServe;

constexpr std::string_view kUnusableName = "Invalid entity_type or entity_id";
constexpr std::string_view kInvalidPath = "Invalid image path";
// The folder layout is shared by storing, rebuilding and the addresses clients ask for.
// rebuild_from_original also spells the cloud's file name out in its URL, so a change here has to
// be made there too.
constexpr std::string_view kOriginal = "original.jpg";
constexpr std::string_view kThumbs = "thumbs";

// The name is part of the address: 200 and 150 give "200x150.jpg", and rebuild_from_original
// compares it with the file name asked for.
std::string thumbnail_name(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}.jpg", w, h); }

// Whether `path` stays inside `root` once "..", "." and symbolic links are
// resolved (the parts that do not exist yet are taken as written).
bool stays_inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    // Both sides are resolved the same way, so a root that is itself reached through a link still
    // matches. A path that can't be resolved counts as outside.
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto ri = r.begin();
    auto pi = p.begin();
    // Whole parts are compared, not characters: with the root /srv/img, /srv/img/b1/items/7 is
    // inside, while /srv/img2/b1 fails at "img2", although its text starts with the root's. A path
    // that equals the root counts as inside.
    for (; ri != r.end(); ++ri, ++pi) {
        // weakly_canonical keeps a trailing separator as an empty last part.
        if (ri->empty()) continue;
        if (pi == p.end() || *ri != *pi) return false;
    }
    return true;
}

// "b1", "items" and "7" give images_dir/b1/items/7. The parts must have passed usable_name:
// joining an absolute part would drop everything before it, and an empty id would name the folder
// of the whole kind, which delete_image would then remove with all its entities.
fs::path entity_folder(const runtime::AppState& state, std::string_view business_id, std::string_view entity_type,
                       std::string_view entity_id) {
    return state.images_dir / fs::path(business_id) / fs::path(entity_type) / fs::path(entity_id);
}

// The business id becomes a folder name like the other two, so it has to meet the same rule even
// though it comes from the claims.
bool usable_entity(const access::Claims& caller, std::string_view entity_type, std::string_view entity_id) {
    return usable_name(caller.business_id) && usable_name(entity_type) && usable_name(entity_id);
}

// The table of the entity kind (none for a kind without one), once the row
// is known to be the caller's: a picture for another business's row, or for
// no row, would be stored and never shown, so it is refused before any file
// is touched.
std::expected<std::optional<store::EntityTable>, common::Error> callers_entity_table(runtime::AppState& state,
                                                                                     std::string_view entity_type,
                                                                                     std::string_view entity_id,
                                                                                     std::string_view business_id) {
    // Callers have to tell three results apart: an error ends the request, an empty optional means
    // there is no row to check or update, and a table means the row was found.
    const auto table = store::entity_table(entity_type);
    if (!table) return std::nullopt;
    auto conn = state.pool->acquire();
    if (!conn) return std::unexpected(common::Error::database(conn.error()));
    auto found = store::entity_exists(**conn, *table, entity_id, business_id);
    if (!found) return std::unexpected(common::Error::database(found.error()));
    if (!*found) return std::unexpected(common::Error::not_found());
    return table;
}

// A path segment as it may stand in a URL.
std::string url_segment(std::string_view segment) {
    std::string out;
    // The unsigned type matters for bytes above 0x7F, which as a signed char could be negative and
    // would not format as two hex digits. A space becomes %20, and the two UTF-8 bytes of "é"
    // become %C3%A9.
    for (const unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Joins the first count segments, escaping each by itself so that the slashes between them stay
// separators. count must not exceed the number of segments; "b1", "items", "7", "thumbs" with a
// count of 3 gives "b1/items/7".
std::string url_path(const std::vector<std::string_view>& segments, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += url_segment(segments[i]);
    }
    return out;
}

std::expected<ServedFile, common::Error> serve_image_file(const fs::path& path, std::string_view file_name) {
    const auto failure = [](const std::string& text) {
        return std::unexpected(common::Error::internal("Read error: " + text));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(std::strerror(errno));
    // Closes the descriptor on every way out, including the error returns below. The error text is
    // built from errno before this destructor runs, so close can't change it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failure(std::strerror(errno));
    // Opening a directory for reading succeeds on Linux, so it has to be told apart here; it is
    // answered with the same text a failed read would give.
    if (S_ISDIR(st.st_mode)) return failure(std::strerror(EISDIR));
    std::string body;
    // The size is only a hint to avoid regrowing the string. The loop reads until read returns 0,
    // so a file that grew or shrank since fstat still yields the bytes that were read.
    body.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal before it delivered anything is repeated, not reported as
        // a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(std::strerror(errno));
        if (n == 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    // The type follows from the name asked for; the content isn't looked at.
    return ServedFile{std::string(content_type_for(file_name)), std::move(body)};
}

// The later of the two times counts, since the file has to satisfy both. A time that is missing or
// doesn't parse is ignored, and with neither usable the result is empty, which serve_image takes
// as no demand on the file's age.
std::optional<base::SystemTime> freshness_target(const std::optional<std::string>& t,
                                                 const std::optional<std::string>& v) {
    std::optional<base::SystemTime> a = t ? base::parse_db_timestamp(*t) : std::nullopt;
    std::optional<base::SystemTime> b = v ? base::parse_db_timestamp(*v) : std::nullopt;
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

std::unexpected<common::Error> serve_failure(common::Error::Kind kind, std::string text) {
    return std::unexpected(common::Error{kind, std::move(text)});
}

// A picture can be decoded here: the image module is installed and loads.
// Without it (a headless box installed without plivon-server-images) the
// refusal names the package; a module that is there but unusable is the
// server's fault, and the log has the reason.
std::optional<common::Error> missing_image_support() {
    const ImageSupport support = image_support();
    switch (support.state) {
        case ImageSupport::State::ready: return std::nullopt;
        case ImageSupport::State::not_installed:
            return common::Error{common::Error::Kind::not_implemented, std::string(kImageSupportNotInstalled)};
        case ImageSupport::State::broken: break;
    }
    return common::Error::internal("image support could not be loaded (the server's log says why)");
}

// Covers requests that brought no usable reply. A reply with an unsuccessful status is not an
// error of this type, and the callers deal with it themselves.
std::unexpected<common::Error> cloud_failure(const cloud::HttpError& e) {
    if (e.kind == cloud::HttpError::Kind::body)
        return serve_failure(common::Error::Kind::bad_gateway, "Failed to read image: " + e.text);
    return serve_failure(common::Error::Kind::bad_gateway, "Failed to fetch from cloud: " + e.text);
}

// The cloud has no file at the requested address: make original.jpg and
// both thumbnails from its full-size picture, then serve what was asked.
std::expected<ServedFile, common::Error> rebuild_from_original(runtime::AppState& state,
                                                               const std::vector<std::string_view>& segments,
                                                               const fs::path& local, std::string_view request_path,
                                                               unsigned direct_status) {
    const std::string_view file_name = segments.back();
    log::warn(kServeTarget,
              "Failed to download requested image directly from cloud, falling back to original image download "
              "and local resizing path={} status={}",
              log::untrusted(request_path), direct_status);
    // Asked before the download, because without the image module the fetched original could not
    // be decoded.
    if (auto missing = missing_image_support()) return std::unexpected(std::move(*missing));
    // The first three segments name the entity's folder; serve_image has made sure that there are
    // at least four. For b1/items/7/thumbs/200x150.jpg the cloud is asked for
    // b1/items/7/original.jpg.
    const std::string url = state.cloud_api_url + "/images/" + url_path(segments, 3) + "/original.jpg";
    auto reply = get_picture(state, url);
    if (!reply) return cloud_failure(reply.error());
    if (!reply->is_success()) return serve_failure(common::Error::Kind::not_found, "Image not found on cloud");
    auto picture = decode_picture(reply->body);
    if (!picture) return serve_failure(common::Error::Kind::invalid, "Invalid image");

    const fs::path folder = state.images_dir / fs::path(segments[0]) / fs::path(segments[1]) / fs::path(segments[2]);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return serve_failure(common::Error::Kind::internal, "Storage error: " + ec.message());
    const fs::path original = folder / kOriginal;
    if (!fs::exists(original, ec)) {
        // A failed save is only logged, because the thumbnails are made from the decoded picture
        // in memory. If the original itself was asked for, reading it back below reports the
        // failure.
        if (auto saved = save_jpeg(original, *picture, 90); !saved)
            log::warn(kServeTarget, "Failed to save {}: {}", original.string(), saved.error());
    }
    if (file_name == kOriginal) return serve_image_file(original, kOriginal);

    const fs::path thumbs = folder / kThumbs;
    fs::create_directories(thumbs, ec);
    if (ec) return serve_failure(common::Error::Kind::internal, "Storage error: " + ec.message());
    // All sizes are written, not just the one asked for, so later requests for the others can be
    // answered from disk. A failed save ends the request only when it concerns the requested file.
    for (const auto& [w, h] : kThumbnailSizes) {
        const std::string name = thumbnail_name(w, h);
        auto saved = save_jpeg(thumbs / name, fit_within(*picture, w, h), 85);
        if (!saved && name == file_name)
            return serve_failure(common::Error::Kind::internal, "Save error: " + saved.error());
    }
    return serve_image_file(local, file_name);
}

}  // namespace

// Accepts a text that can stand as a single folder or file name. Empty, "." and ".." are refused
// because they would name the folder itself or its parent, and a separator because it would turn
// one part into several.
bool usable_name(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // The explicit length of 4 keeps the NUL in the set; built from the literal alone, the view
    // would end before it. A NUL inside a name would cut the path short when it reaches a system
    // call as a C string.
    return segment.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<std::string, common::Error> upload_image(runtime::AppState& state, const access::Claims& caller,
                                                       std::string_view entity_type, std::string_view entity_id,
                                                       std::string_view picture_bytes) {
    // The order of the steps matters: names, image module, decoding and the entity's row are all
    // checked before the first write, so a refused upload leaves an earlier picture as it was.
    if (!usable_entity(caller, entity_type, entity_id)) return std::unexpected(common::Error::invalid(kUnusableName));
    if (auto missing = missing_image_support()) return std::unexpected(std::move(*missing));
    auto picture = decode_picture(picture_bytes);
    if (!picture) {
        log::debug(kImagesServiceTarget, "Refused an upload that does not decode: {}", log::untrusted(picture.error()));
        return std::unexpected(common::Error::invalid("Invalid or unsupported image"));
    }
    const auto found = callers_entity_table(state, entity_type, entity_id, caller.business_id);
    if (!found) return std::unexpected(found.error());
    const std::optional<store::EntityTable>& table = *found;

    const fs::path folder = entity_folder(state, caller.business_id, entity_type, entity_id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(common::Error::internal("Storage error: " + ec.message()));
    // The original has to be on disk before the row is given its path; a failure here returns with
    // the row unchanged.
    if (auto saved = save_jpeg(folder / kOriginal, *picture, 90); !saved)
        return std::unexpected(common::Error::internal("Failed to save image: " + saved.error()));
    const fs::path thumbs = folder / kThumbs;
    fs::create_directories(thumbs, ec);
    if (ec) return std::unexpected(common::Error::internal("Failed to create thumbnails directory: " + ec.message()));
    for (const auto& [w, h] : kThumbnailSizes) {
        const std::string name = thumbnail_name(w, h);
        // A missing thumbnail doesn't fail the upload. serve_image finds no local file for it and
        // turns to the cloud.
        if (auto saved = save_jpeg(thumbs / name, fit_within(*picture, w, h), 85); !saved)
            log::warn(kImagesServiceTarget, "Failed to save thumbnail {}: {}", name, saved.error());
    }

    // The path names the entity's folder, not a file, as in "/b1/items/7". It is both the value
    // stored in the row and the reply to the client.
    std::string path = fmt::format("/{}/{}/{}", caller.business_id, entity_type, entity_id);
    // The files of a kind without a table are kept and the path is returned, but there is no row
    // to record it in.
    if (!table) {
        log::warn(kImagesServiceTarget, "Unknown entity type: {}", log::untrusted(entity_type));
        return path;
    }
    log::info(kImagesServiceTarget, "Updating image_path in database table={} id={} path={}", table->table,
              log::untrusted(entity_id), log::untrusted(path));
    auto changed = db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
        return store::set_image_path(conn, *table, path, entity_id, caller.business_id);
    });
    // The files written above stay on disk when the update fails; only the error is returned.
    if (!changed) {
        log::error(kImagesServiceTarget, "Failed to update image_path in database error={}", changed.error().text());
        return std::unexpected(common::Error::database(changed.error()));
    }
    log::info(kImagesServiceTarget, "Database update successful rows_affected={}", *changed);
    // The row went away between the check and the update.
    if (*changed == 0) return std::unexpected(common::Error::not_found());
    return path;
}

// Unlike upload_image, this works without a caller's claims, takes the kind as fixed and treats a
// thumbnail that can't be saved as a failure. Files written before a failing step stay in place.
std::expected<void, std::string> store_item_picture(runtime::AppState& state, std::string_view business_id,
                                                    std::string_view item_id, std::string_view picture_bytes) {
    constexpr std::string_view kItems = "items";
    if (!usable_name(business_id) || !usable_name(item_id)) return std::unexpected(std::string(kUnusableName));
    auto picture = decode_picture(picture_bytes);
    if (!picture) return std::unexpected(picture.error());
    const fs::path folder = entity_folder(state, business_id, kItems, item_id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto saved = save_jpeg(folder / kOriginal, *picture, 90); !saved) return std::unexpected(saved.error());
    const fs::path thumbs = folder / kThumbs;
    fs::create_directories(thumbs, ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& [w, h] : kThumbnailSizes) {
        if (auto saved = save_jpeg(thumbs / thumbnail_name(w, h), fit_within(*picture, w, h), 85); !saved) {
            return std::unexpected(saved.error());
        }
    }
    if (const auto table = store::entity_table(kItems)) {
        // The transaction's result is dropped on purpose of the cast, so success of this function
        // means that the files were written, not that a row now holds the path.
        const std::string path = fmt::format("/{}/{}/{}", business_id, kItems, item_id);
        (void)db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
            return store::set_image_path(conn, *table, path, item_id, business_id);
        });
    }
    return {};
}

// The row is checked first, so another business's or an unknown id is refused before its folder is
// touched. The files go before the row's path is cleared.
std::expected<void, common::Error> delete_image(runtime::AppState& state, const access::Claims& caller,
                                                std::string_view entity_type, std::string_view entity_id) {
    if (!usable_entity(caller, entity_type, entity_id)) return std::unexpected(common::Error::invalid(kUnusableName));
    const auto found = callers_entity_table(state, entity_type, entity_id, caller.business_id);
    if (!found) return std::unexpected(found.error());
    const std::optional<store::EntityTable>& table = *found;
    const fs::path folder = entity_folder(state, caller.business_id, entity_type, entity_id);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link in place of the folder is removed as a
    // link and its target stays. A folder that doesn't exist is no error, and the row is still
    // cleared.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
        fs::remove_all(folder, ec);
        // A folder that can't be removed is only logged; the row's path is cleared all the same.
        if (ec)
            log::warn(kImagesServiceTarget, "Failed to remove image directory {}: {}", log::untrusted(folder.string()),
                      ec.message());
    }
    if (!table) {
        log::warn(kImagesServiceTarget, "Unknown entity type: {}", log::untrusted(entity_type));
        return {};
    }
    auto changed = db::run_in_transaction(*state.pool, [&](db::Connection& conn) {
        return store::clear_image_path(conn, *table, entity_id, caller.business_id);
    });
    if (!changed) return std::unexpected(common::Error::database(changed.error()));
    if (*changed == 0) return std::unexpected(common::Error::not_found());
    return {};
}

// Endings are compared as written, in lower case: "7.jpg" is image/jpeg, while "7.JPG" gets the
// general binary type, as does a name without a known ending.
std::string_view content_type_for(std::string_view name) {
    if (name.size() < 4) return "application/octet-stream";
    if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
    if (name.ends_with(".png")) return "image/png";
    if (name.ends_with(".gif")) return "image/gif";
    if (name.ends_with(".webp")) return "image/webp";
    return "application/octet-stream";
}

std::expected<ServedFile, common::Error> serve_image(runtime::AppState& state, std::string_view request_path,
                                                     const std::optional<std::string>& t,
                                                     const std::optional<std::string>& v) {
    std::string_view path = request_path;
    if (path.starts_with('/')) path.remove_prefix(1);
    std::vector<std::string_view> segments;
    // Splits at every slash and keeps empty parts: "b1//7" gives "b1", "" and "7". The empty part
    // is then refused by usable_name below, not silently skipped. The segments are views into
    // request_path, which has to outlive them.
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Business, kind, id and a file name are the least a picture's address has;
    // rebuild_from_original relies on the first three being there.
    if (segments.size() < 4) return serve_failure(common::Error::Kind::not_found, std::string(kInvalidPath));
    fs::path local = state.images_dir;
    for (const std::string_view segment : segments) {
        // Each segment is checked before it is joined, and the refusal reads the same as for a
        // path that is too short.
        if (!usable_name(segment)) return serve_failure(common::Error::Kind::not_found, std::string(kInvalidPath));
        local /= fs::path(segment);
    }
    // The names alone can't lead out of the folder after the check above, but a symbolic link on
    // disk could, and that shows only once the path is resolved.
    if (!stays_inside(state.images_dir, local))
        return serve_failure(common::Error::Kind::not_found, std::string(kInvalidPath));
    const std::string_view file_name = segments.back();

    std::error_code ec;
    if (fs::exists(local, ec)) {
        const auto target = freshness_target(t, v);
        // Without a usable time any local copy will do. The same holds below when the file's write
        // time can't be read.
        if (!target) return serve_image_file(local, file_name);
        const auto written = fs::last_write_time(local, ec);
        if (ec) return serve_image_file(local, file_name);
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before the two are compared.
        const auto file_time = std::chrono::file_clock::to_sys(written);
        // A file written exactly at the target time is fresh enough: for a target of 12:00:00, one
        // from 12:00:00 is served and one from 11:59:59 is fetched again.
        if (file_time >= *target) return serve_image_file(local, file_name);
        log::info(kServeTarget, "Cached file is stale, invalidating disk cache path={} file_time={} target_time={}",
                  log::untrusted(path),
                  base::format_rfc3339_millis(std::chrono::time_point_cast<base::SystemTime::duration>(file_time)),
                  base::format_rfc3339_millis(*target));
    }

    const std::string url = state.cloud_api_url + "/images/" + url_path(segments, segments.size());
    log::info(kServeTarget, "Image not found locally, trying to download from cloud path={} cloud_url={}",
              log::untrusted(path), log::untrusted(url));
    auto reply = get_picture(state, url);
    if (!reply) return cloud_failure(reply.error());
    // Any unsuccessful status leads to the rebuild, not just a 404. A request that failed without
    // a reply has already returned above, as asking the same cloud for the original would be no
    // better.
    if (!reply->is_success()) return rebuild_from_original(state, segments, local, path, reply->status);

    fs::create_directories(local.parent_path(), ec);
    if (ec) return serve_failure(common::Error::Kind::internal, "Storage error: " + ec.message());
    // The bytes are stored as the cloud sent them, without decoding, so this way works without the
    // image module. The new file also gets a current write time, which lets the next request with
    // the same time be answered from disk.
    if (auto written = write_file_whole(local, reply->body); !written)
        return serve_failure(common::Error::Kind::internal, "Save error: " + written.error());
    return serve_image_file(local, file_name);
}

}  // namespace plivon::images
