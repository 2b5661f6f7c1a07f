#pragma once
// GET /permissions/catalog: the permission catalogue and the built-in role
// templates, for the admin panel and the tills.

#include "server/app_state.hpp"
#include "server/http.hpp"
#include "server/route_table.hpp"

namespace plivon::server {

// 200 {"all_permissions": [...], "default_roles": [...], "groups": [...]}.
Response get_permission_catalog(Request& request);

void register_permission_routes(RouteBinder& binder, const AppStatePtr& state);

}  // namespace plivon::server
