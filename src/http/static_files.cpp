/*
 * Answers requests for the admin panel either from a span of built-in entries or from a folder on
 * disk. Built-in lookups compare paths component by component in memory and fall back to
 * index.html with status 200. Folder requests turn the path into a resolved file that must lie
 * inside the folder, then read it afresh; when either step fails, the folder's index.html goes out
 * with 404. The two modes have separate extension tables, which differ in charset, JavaScript type
 * and case handling, so a change to one does not reach the other.
 */
#include "http/static_files.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
#include "http/message.hpp"

namespace plivon::http {
namespace {

constexpr std::string_view kIndex = "index.html";

// The components of a relative path as a path comparison sees them: empty
// components (repeated or trailing separators) and "." after the first
// component drop out.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound is inclusive so that an empty path still ends cleanly: its one part is empty and
    // is skipped, start becomes 1, and the result has no components.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        // "assets//img/./a.png" gives assets, img, a.png, while "./a.png" keeps its leading "."
        // and so differs from "a.png". ".." gets no special treatment and is compared like a name.
        if (part == "." && !out.empty()) continue;
        out.push_back(part);
    }
    return out;
}

// Linear scan that splits each entry's path anew; the first match wins, directory or file, so
// callers check is_dir themselves. The pointer refers into the caller's span.
const AdminTreeEntry* find_entry(std::span<const AdminTreeEntry> tree, std::string_view path) {
    const auto wanted = components(path);
    for (const AdminTreeEntry& entry : tree) {
        if (components(entry.path) == wanted) return &entry;
    }
    return nullptr;
}

Response file_response(std::string_view served_path, std::string body) {
    Response r;
    r.status = 200;
    r.headers.add("content-type", std::string(content_type_for_path(served_path)));
    r.body = std::move(body);
    return r;
}

// --- folder mode -------------------------------------------------------------

// The standard extension-to-type mapping (case-insensitive).
std::string_view folder_content_type(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    // extension() includes its dot, which the table's keys lack. A name such as ".html" counts as
    // having no extension and ends as application/octet-stream.
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"json", "application/json"},
        {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},      {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"txt", "text/plain"},
        {"wasm", "application/wasm"}, {"xml", "text/xml"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// True when `candidate` (resolved, links followed) lies inside `root`.
bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // trailing separator of the root
        // Whole components are compared, not text: with root /srv/admin, /srv/admin2/x fails at
        // "admin2", which a plain prefix test would let through. The end check comes first because
        // a candidate shorter than the root must not be dereferenced.
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

// The regular file inside the folder that `relative` names, if any.
std::optional<std::filesystem::path> resolve_in_folder(const std::filesystem::path& folder, std::string_view relative) {
    std::error_code ec;
    // The root is resolved first so that the later comparison sets two link-free absolute paths
    // side by side. A folder that does not exist yields no file.
    const std::filesystem::path root = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    std::filesystem::path target = root;
    bool trailing_slash = relative.empty() || relative.back() == '/';
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string_view part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        // Parent components leave the folder; a backslash or a drive-style
        // colon would name another place on other systems; a NUL ends the
        // name early.
        if (part == ".." || part.find('\\') != std::string_view::npos || part.find(':') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        // The part holds no slash here, so it is never an absolute path, which /= would put in
        // place of the target instead of appending.
        target /= std::string(part);
    }
    auto status = std::filesystem::status(target, ec);
    if (ec) return std::nullopt;
    if (std::filesystem::is_directory(status)) {
        // A directory stands for its index.html only when asked for with a trailing slash: "docs/"
        // gives docs/index.html, "docs" gives nothing. An empty path counts as having the slash
        // and names the folder's own index.
        if (!trailing_slash) return std::nullopt;
        target /= std::string(kIndex);
        status = std::filesystem::status(target, ec);
        if (ec) return std::nullopt;
    }
    // Also turns away pipes and devices, whose reading could block or never end.
    if (!std::filesystem::is_regular_file(status)) return std::nullopt;
    // Symbolic links may point anywhere: the resolved file must still lie
    // inside the folder.
    std::filesystem::path resolved = std::filesystem::canonical(target, ec);
    if (ec || !inside(root, resolved)) return std::nullopt;
    // The resolved path is returned, not the requested one, so the caller opens the very name that
    // was checked and takes the content type from the link's target.
    return resolved;
}

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
    const auto dot = path.rfind('.');
    // Only the last dot counts: "app.min.js" gives "js". A dot in a directory name alone, as in
    // "v1.2/app", gives "2/app", which matches no key.
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

bool admin_tree_serves_page(std::span<const AdminTreeEntry> tree) {
    const AdminTreeEntry* index = find_entry(tree, kIndex);
    return index && !index->is_dir;
}

Response admin_asset_response(std::string_view relative_path) {
    return admin_asset_response(builtin_admin_tree(), relative_path);
}

Response admin_asset_response(std::span<const AdminTreeEntry> tree, std::string_view relative_path) {
    if (const AdminTreeEntry* entry = find_entry(tree, relative_path); entry && !entry->is_dir) {
        // The type comes from the path as requested, not from the entry's own spelling of it.
        return file_response(relative_path, std::string(entry->bytes()));
    }
    // Client-side routes of the panel (and directories) load index.html.
    if (const AdminTreeEntry* index = find_entry(tree, kIndex); index && !index->is_dir) {
        return file_response(kIndex, std::string(index->bytes()));
    }
    return Response::empty(404);
}

Response serve_admin_index(Request&) { return admin_asset_response(kIndex); }

Response serve_admin_path(Request& request) {
    // A missing parameter becomes an empty path, which matches no named entry and so ends at
    // index.html.
    std::string_view path = request.param("path").value_or(std::string_view());
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return admin_asset_response(path);
}

Response serve_admin_folder(const std::filesystem::path& folder, const Request& request) {
    // The part of the path below /admin, percent-decoded by the router.
    std::string relative;
    if (auto p = request.param("path")) relative = std::string(*p);
    else relative = "/";  // /admin and /admin/ name the folder itself
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty()) relative = "/";
    // A view into relative, which must stay alive and unchanged while rel is used. "/" becomes the
    // empty path, so /admin reaches the folder's index with 200 here and not through the 404
    // fallback below.
    const std::string_view rel = relative == "/" ? std::string_view() : std::string_view(relative);

    if (auto file = resolve_in_folder(folder, rel)) {
        // A file that was resolved but can no longer be opened falls through to the index, just
        // like a path that names nothing.
        if (auto bytes = read_file(*file)) {
            Response r;
            r.status = 200;
            r.headers.add("content-type", std::string(folder_content_type(*file)));
            r.body = std::move(*bytes);
            return r;
        }
    }
    // No such file: the panel's index.html with 404, so that client-side
    // routes still load in a browser.
    if (auto index = resolve_in_folder(folder, kIndex)) {
        if (auto bytes = read_file(*index)) {
            Response r;
            // Only the status differs from a direct request for the index; the body is the same
            // page.
            r.status = 404;
            r.headers.add("content-type", std::string(folder_content_type(*index)));
            r.body = std::move(*bytes);
            return r;
        }
    }
    // Reached when the folder has no readable index.html either, or is itself missing.
    return Response::empty(404);
}

}  // namespace plivon::http
