#include "areas/admin_panel/routes.hpp"

#include <filesystem>

#include "access/route_table.hpp"
#include "http/message.hpp"
#include "http/static_files.hpp"
#include "runtime/app_state.hpp"

namespace plivon::admin_panel {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    // The mode is fixed here, once: the folder when start-up found one,
    // else the tree built into the program. HEAD is served by GET.
    if (state && state->admin_dir) {
        const std::filesystem::path folder = *state->admin_dir;
        auto handler = [folder](http::Request& request) { return http::serve_admin_folder(folder, request); };
        binder.bind("GET", "/admin", handler);
        binder.bind("GET", "/admin/", handler);
        binder.bind("GET", "/admin/*path", handler);
        return;
    }
    binder.bind("GET", "/admin", http::serve_admin_index);
    binder.bind("GET", "/admin/", http::serve_admin_index);
    binder.bind("GET", "/admin/*path", http::serve_admin_path);
}

}  // namespace plivon::admin_panel
