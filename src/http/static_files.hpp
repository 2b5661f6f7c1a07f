#pragma once
// The admin panel's files under /admin, from one of two sources fixed when
// the router is built:
//   folder mode   a folder on disk (AppState::admin_dir), read at each
//                 request; a path that names no file inside the folder gets
//                 the folder's index.html with status 404;
//   built-in mode the tree of files built into the program; a path that
//                 names no file (or a directory) gets index.html with 200.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace plivon::access {}
namespace plivon::http {

// One entry of a built-in tree: a directory or a file, with its full path
// relative to the tree's root ("assets/app.js"). Entries are kept in stored
// order, each directory before its own entries.
struct AdminTreeEntry {
    std::string_view path;
    bool is_dir = false;
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The tree built from web/admin at build time.
std::span<const AdminTreeEntry> builtin_admin_tree() noexcept;

// Whether a tree can serve the panel's page at /admin: it holds index.html
// as a file. (A build from a tree without web/admin has none.)
bool admin_tree_serves_page(std::span<const AdminTreeEntry> tree);

// The content type the built-in mode sends for a path (by its extension,
// compared exactly).
std::string_view content_type_for_path(std::string_view path);

// The built-in mode's answer for a relative path.
Response admin_asset_response(std::string_view relative_path);
Response admin_asset_response(std::span<const AdminTreeEntry> tree, std::string_view relative_path);

// Built-in mode handlers of GET /admin, /admin/ and /admin/*path.
Response serve_admin_index(Request& request);
Response serve_admin_path(Request& request);

// Folder mode: answers a request whose path lies under /admin from the
// folder. Never serves a file outside the folder (parent components,
// absolute paths, symbolic links that lead out).
Response serve_admin_folder(const std::filesystem::path& folder, const Request& request);

}  // namespace plivon::http
