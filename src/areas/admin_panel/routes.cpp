#include "areas/admin_panel/routes.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/route_table.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "platform/service.hpp"
#include "runtime/app_state.hpp"

namespace plivon::admin_panel {
namespace {

// What the page's first run tells the owner to type on the server's machine:
// the `plivon-server call` words that reach this server as it was started
// (its data folder, and its user when a service manager runs it).
constexpr std::string_view kCallWordsPath = "/admin/server-call.json";

http::Handler with_call_words(http::Handler files, const std::filesystem::path& data_dir) {
    const std::string body = nlohmann::json{{"call", platform::call_prefix(data_dir)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return [files = std::move(files), body](http::Request& request) {
        if (request.path == kCallWordsPath) {
            http::Response response = http::Response::json(200, body);
            response.headers.set("Cache-Control", "no-store");
            return response;
        }
        return files(request);
    };
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // The mode is fixed here, once: the folder when start-up found one,
    // else the tree built into the program. HEAD is served by GET.
    if (state && state->admin_dir) {
        const std::filesystem::path folder = *state->admin_dir;
        auto handler = [folder](http::Request& request) { return http::serve_admin_folder(folder, request); };
        binder.bind("GET", "/admin", handler);
        binder.bind("GET", "/admin/", handler);
        binder.bind("GET", "/admin/*path", with_call_words(handler, state->data_dir));
        return;
    }
    binder.bind("GET", "/admin", http::serve_admin_index);
    binder.bind("GET", "/admin/", http::serve_admin_index);
    http::Handler path = http::serve_admin_path;
    if (state) path = with_call_words(std::move(path), state->data_dir);
    binder.bind("GET", "/admin/*path", path);
}

}  // namespace plivon::admin_panel
