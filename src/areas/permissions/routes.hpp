#pragma once
// GET /permissions/catalog: the permission catalogue and the built-in role
// templates, for the admin panel and the tills.

#include "access/route_table.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace plivon::permissions {

// 200 {"all_permissions": [...], "default_roles": [...], "groups": [...]}.
http::Response get_permission_catalog(http::Request& request);

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::permissions
