// The admin panel's files under /admin: the built-in tree and a folder on
// disk, their content types and fallbacks, and paths that try to leave the
// folder.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/bind_routes.hpp"
#include "base/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "runtime/app_state.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon::admin_test {
namespace {

namespace fs = std::filesystem;
using http::AdminTreeEntry;

// Reads in binary, so the bytes compare exactly with what the server sends. A file that cannot be
// opened gives an empty string, not an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the missing parent folders first and replaces a file already there. The stream is a
// temporary, so it is flushed and closed when the statement ends, and a request sent right after
// sees the whole content.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(AdminContentTypes, ByExactExtension) {
    // The match is case-sensitive and takes the last extension: "INDEX.HTML" gets the general
    // binary type, and "assets/app.js.map" goes by "map", not "js".
    struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/app.js", "application/javascript"},
        {"a.mjs", "application/javascript"},
        {"assets/app.css", "text/css"},
        {"data.json", "application/json"},
        {"icons/icon.svg", "image/svg+xml"},
        {"icons/icon-192.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"favicon.ico", "image/x-icon"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"manifest.webmanifest", "application/octet-stream"},
        {"assets/app.js.map", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {"INDEX.HTML", "application/octet-stream"},
        {"LICENSE", "application/octet-stream"},
        {"html", "text/html; charset=utf-8"},  // no dot: the whole path is the extension
    };
    for (const auto& c : cases) EXPECT_EQ(http::content_type_for_path(c.path), c.type) << c.path;
}

// Brace lists add no terminating zero, so sizeof is the exact content length: 4 here and 2 for the
// script. A string literal would count one byte more, and the body comparisons below would fail.
const unsigned char kIndexBytes[] = {'<', 'p', '>', 'i'};
const unsigned char kAppBytes[] = {'j', 's'};
const http::AdminTreeEntry kTree[] = {
    {"assets", true, nullptr, 0},
    {"assets/app.js", false, kAppBytes, sizeof kAppBytes},
    {"index.html", false, kIndexBytes, sizeof kIndexBytes},
};
// The same tree less its page, so a path that names no file has nothing to fall back to.
const http::AdminTreeEntry kTreeWithoutIndex[] = {
    {"assets", true, nullptr, 0},
    {"assets/app.js", false, kAppBytes, sizeof kAppBytes},
};

TEST(AdminTree, LooksPathsUpComponentByComponent) {
    struct {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"assets/app.js", "js", "application/javascript"},
        {"assets//app.js", "js", "application/javascript"},
        {"assets/./app.js", "js", "application/javascript"},
        {"assets/app.js/", "js", "application/octet-stream"},  // the type follows the text asked for
        {"index.html", "<p>i", "text/html; charset=utf-8"},
        {"assets", "<p>i", "text/html; charset=utf-8"},     // a directory
        {"orders/42", "<p>i", "text/html; charset=utf-8"},  // a client-side route
        {"", "<p>i", "text/html; charset=utf-8"},
        {"../index.html", "<p>i", "text/html; charset=utf-8"},
        {"Assets/app.js", "<p>i", "text/html; charset=utf-8"},
    };
    // Every case expects 200, the misses included: the built-in tree answers an unknown path with
    // its index as a normal page. Folder mode, tested further down, sends the index with 404
    // instead.
    for (const auto& c : cases) {
        const auto r = http::admin_asset_response(kTree, c.path);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>(c.type)) << c.path;
        // Exactly one field means that the content type is the sole header the response carries at
        // this level.
        EXPECT_EQ(r.headers.fields().size(), 1u) << c.path;
    }
    // Without an index the fallback is a bare 404, with neither body nor content type, while a
    // file that is in the tree is still found.
    const auto missing = http::admin_asset_response(kTreeWithoutIndex, "orders/42");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.body.empty());
    EXPECT_FALSE(missing.headers.has("content-type"));
    EXPECT_EQ(http::admin_asset_response(kTreeWithoutIndex, "assets/app.js").body, "js");
    EXPECT_EQ(http::admin_asset_response(std::span<const http::AdminTreeEntry>{}, "index.html").status, 404u);
}

// A file of web/admin as the program carries it: the page names the
// program's version.
std::string as_built(std::string_view path, std::string bytes) {
    // Compares the whole path, so an index.html in a subfolder comes back unchanged. In the top
    // page the first mark is replaced, and a page without the mark is returned as it is.
    if (path != "index.html") return bytes;
    const std::string mark = "@PLIVON_VERSION@";
    const auto at = bytes.find(mark);
    if (at != std::string::npos) bytes.replace(at, mark.size(), PLIVON_VERSION);
    return bytes;
}

// Compares in both directions: the loop checks what the tree holds against the folder, and the
// count that follows finds files the tree lacks.
TEST(AdminTree, BuiltFromTheWebAdminFolder) {
    const fs::path source = fs::path(PLIVON_SOURCE_DIR) / "web" / "admin";
    const auto tree = http::builtin_admin_tree();
    ASSERT_FALSE(tree.empty());
    std::size_t files = 0;
    for (const auto& entry : tree) {
        // Puts the entry's path into the message of a failed check inside the loop, which would
        // otherwise not say which file differs.
        SCOPED_TRACE(std::string(entry.path));
        EXPECT_EQ(entry.is_dir, fs::is_directory(source / entry.path));
        if (!entry.is_dir) {
            ++files;
            EXPECT_EQ(entry.bytes(), as_built(entry.path, read(source / entry.path)));
        }
    }
    std::size_t on_disk = 0;
    // is_regular_file() adds 1 or 0, so folders do not count, just as they are left out of `files`
    // above.
    for (const auto& f : fs::recursive_directory_iterator(source)) on_disk += f.is_regular_file();
    EXPECT_EQ(files, on_disk);
    for (const char* needed : {"index.html", "manifest.webmanifest", "assets", "icons"}) {
        bool found = false;
        for (const auto& entry : tree) found = found || entry.path == needed;
        EXPECT_TRUE(found) << needed;
    }
}

TEST(AdminTree, ServesThePageOnlyWithAnIndexFile) {
    // The literal is three bytes long with its terminating zero; the entry below gives the size as
    // 2 to leave that zero out.
    static const unsigned char kJs[] = "js";
    // An entry with the right name but marked as a folder must not pass for a page. The members
    // left out take their defaults, so it has no bytes to serve.
    const AdminTreeEntry index_is_a_folder[] = {{"index.html", true}, {"index.html/app.js", false, kJs, 2}};
    EXPECT_TRUE(http::admin_tree_serves_page(kTree));
    EXPECT_TRUE(http::admin_tree_serves_page(http::builtin_admin_tree()));
    EXPECT_FALSE(http::admin_tree_serves_page(kTreeWithoutIndex));
    EXPECT_FALSE(http::admin_tree_serves_page(index_is_a_folder));
    EXPECT_FALSE(http::admin_tree_serves_page(std::span<const AdminTreeEntry>{}));
    EXPECT_EQ(http::admin_asset_response(index_is_a_folder, "").status, 404u);
}

// --- built-in mode over the real server --------------------------------------

TEST(AdminBuiltIn, ServesTheTreeWithItsFallbacks) {
    // Must come before the server: the start-up lines checked below are logged while the server
    // starts.
    log::Capture capture;
    test::TestServer server;
    // An unset folder is what selects the built-in tree; with one set, the checks below would be
    // testing the other mode.
    ASSERT_FALSE(server.state()->admin_dir.has_value());
    // The start says what /admin does in this build, and no 404 warning.
    EXPECT_TRUE(capture.contains("Admin panel: /admin serves the page built into this program"));
    EXPECT_FALSE(capture.contains("/admin will answer 404"));
    EXPECT_FALSE(capture.contains("npm run"));
    test::HttpClient client = server.client();
    // Built the same way as the embedded page, with the version filled in, so the bodies can be
    // compared whole.
    const std::string index = as_built("index.html",
                                       read(fs::path(PLIVON_SOURCE_DIR) / "web" / "admin" / "index.html"));

    // Direct names, a client-side route, a folder, a missing script and an encoded ".." all end at
    // the same page with 200. A missing "nope.js" is therefore sent as HTML, not as a script.
    for (const char* path : {"/admin", "/admin/", "/admin/index.html", "/admin/orders/42", "/admin/assets",
                             "/admin//index.html", "/admin/nope.js", "/admin/%2e%2e/secret"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, index) << path;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
    }
    auto manifest = client.get("/admin/manifest.webmanifest");
    EXPECT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.header("content-type"), "application/octet-stream");
    auto script = client.get("/admin/assets/app.js");
    EXPECT_EQ(script.header("content-type"), "application/javascript");
    EXPECT_EQ(client.get("/admin/icons/icon-192.png").header("content-type"), "image/png");

    auto post = client.request("POST", "/admin/index.html", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(client.request("DELETE", "/admin").status, 405u);
    auto head = client.request("HEAD", "/admin/");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    // The prefix matches whole path components, so a longer name that merely begins with "admin"
    // does not reach the panel.
    EXPECT_EQ(client.get("/adminx").status, 404u);
}

// --- folder mode ---------------------------------------------------------------

class AdminFolder : public ::testing::Test {
protected:
    // Lays out the folder with a file just outside it and links of both kinds: "leak.txt" and "up"
    // lead out, "alias.js" stays inside. Then it starts a real server on that folder.
    void SetUp() override {
        folder_ = dir_.path() / "dist";
        write(folder_ / "index.html", "<html>panel</html>");
        write(folder_ / "assets" / "app.js", "console.log(1)");
        write(folder_ / "assets" / "app.js.map", "{}");
        write(folder_ / "assets" / "index.html", "<html>assets</html>");
        write(folder_ / "empty" / "keep.txt", "k");
        // One level above the served folder, so a single ".." that was followed would reach it.
        // Its text is what the raw request test searches for.
        write(dir_.path() / "secret.txt", "top secret");
        fs::create_symlink(dir_.path() / "secret.txt", folder_ / "leak.txt");
        fs::create_directory_symlink(dir_.path(), folder_ / "up");
        fs::create_symlink(folder_ / "assets" / "app.js", folder_ / "alias.js");

        auto state = std::make_shared<runtime::AppState>();
        // Set before the router is built, so that the routes are bound with folder mode already
        // chosen.
        state->admin_dir = folder_;
        router_ = app::build_router(state);
        http::HttpServer::Options options;
        options.io_threads = 1;
        http_ = std::make_unique<http::HttpServer>(router_, options);
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // the client asks the server for the number afterwards.
        auto bound = http::try_bind(http_->io_context(), "127.0.0.1", 0);
        ASSERT_TRUE(bound.has_value());
        http_->serve(std::move(*bound));
        client_.emplace(http_->port());
    }
    // GoogleTest runs this even when SetUp failed, so the client may be empty and the server null.
    // The client goes first, before the server it talks to is stopped.
    void TearDown() override {
        client_.reset();
        if (http_) http_->stop();
    }

    // The fallback in folder mode: the top index as body, but with status 404 and a content type
    // without a charset. The checks do not stop the test, so a loop over paths reports each one
    // that differs.
    void expect_fallback(const std::string& path) {
        auto r = client_->get(path);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(r.body, "<html>panel</html>") << path;
        EXPECT_EQ(r.header("content-type"), "text/html") << path;
    }

    // Declared first and so destroyed last, after the client, server and router that work on the
    // folder.
    test::TempDir dir_;
    fs::path folder_;
    std::shared_ptr<http::Router> router_;
    std::unique_ptr<http::HttpServer> http_;
    // Optional because a client needs the port, which is not known until the server has bound it.
    std::optional<test::HttpClient> client_;
};

TEST_F(AdminFolder, ServesFilesAndIndexes) {
    for (const char* path : {"/admin", "/admin/", "/admin/index.html", "/admin/./index.html"}) {
        auto r = client_->get(path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.body, "<html>panel</html>") << path;
    }
    auto script = client_->get("/admin/assets/app.js");
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.body, "console.log(1)");
    // The types differ from the built-in tree's: there a script is "application/javascript" and a
    // ".map" file "application/octet-stream".
    EXPECT_EQ(script.header("content-type"), "text/javascript");
    EXPECT_EQ(client_->get("/admin/assets/app.js.map").header("content-type"), "application/json");
    // The trailing slash matters: with it the folder's own index is served, while "/admin/assets"
    // without it gets the 404 fallback in the next test.
    auto dir_index = client_->get("/admin/assets/");
    EXPECT_EQ(dir_index.status, 200u);
    EXPECT_EQ(dir_index.body, "<html>assets</html>");
    // A link that stays inside the folder is followed.
    EXPECT_EQ(client_->get("/admin/alias.js").body, "console.log(1)");
    // Read at each request: a rebuilt panel shows at once.
    write(folder_ / "assets" / "app.js", "console.log(2)");
    EXPECT_EQ(client_->get("/admin/assets/app.js").body, "console.log(2)");
    EXPECT_EQ(client_->request("POST", "/admin/", "{}", {{"Content-Type", "application/json"}}).status, 405u);
    auto head = client_->request("HEAD", "/admin/assets/app.js");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(AdminFolder, PathsThatNameNoFileGetTheIndexWith404) {
    // Covers plain misses, a folder without an index, "..", its encoded forms, absolute paths,
    // links that lead out, a backslash and a drive letter. All must look the same to the client,
    // so the answer does not tell an existing outside file from a missing one.
    for (const char* path :
         {"/admin/orders/42", "/admin/missing.js", "/admin/assets", "/admin/empty/", "/admin/../x",
          "/admin/../secret.txt", "/admin/%2e%2e/secret.txt", "/admin/assets/%2E%2E/%2e%2e/secret.txt",
          "/admin/..%2fsecret.txt", "/admin/%2fetc%2fpasswd", "/admin//etc/passwd", "/admin/leak.txt",
          "/admin/up/secret.txt", "/admin/..\\secret.txt", "/admin/C:/secret.txt"}) {
        expect_fallback(path);
    }
    // The raw request line is not normalised by the client or the server.
    const std::string raw = client_->raw("GET /admin/../secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Searches the whole raw response, headers included. The second check is needed because an
    // empty answer would also lack the secret.
    EXPECT_EQ(raw.find("top secret"), std::string::npos);
    EXPECT_NE(raw.find("<html>panel</html>"), std::string::npos);
}

TEST_F(AdminFolder, WithoutAnIndexEverythingIs404) {
    // Removed while the server is already running, so the 404 below also shows that the index is
    // looked up at request time and not kept from the start.
    fs::remove(folder_ / "index.html");
    auto r = client_->get("/admin/orders/42");
    EXPECT_EQ(r.status, 404u);
    EXPECT_TRUE(r.body.empty());
    // Losing the index takes away the fallback alone; files that exist are still served.
    EXPECT_EQ(client_->get("/admin/assets/app.js").status, 200u);
}

}  // namespace
}  // namespace plivon::admin_test
