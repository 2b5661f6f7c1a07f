#include "areas/roles/routes.hpp"

#include "access/handler_kit.hpp"
#include "areas/roles/service.hpp"

namespace plivon::roles {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/roles", state, list_roles);
    access::bind_signed_in(binder, "POST", "/roles", state, create_role);
    access::bind_signed_in(binder, "GET", "/roles/:id", state, get_role);
    access::bind_signed_in(binder, "PUT", "/roles/:id", state, update_role);
    access::bind_signed_in(binder, "DELETE", "/roles/:id", state, delete_role);
}

}  // namespace plivon::roles
