#include "areas/staff/routes.hpp"

#include "access/handler_kit.hpp"
#include "areas/staff/service.hpp"

namespace plivon::staff {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "GET", "/staff", state, list_staff);
    access::bind_signed_in(binder, "GET", "/staff/:id", state, get_staff);
    access::bind_signed_in(binder, "POST", "/staff", state, create_staff);
    access::bind_signed_in(binder, "PUT", "/staff/:id", state, update_staff);
    access::bind_signed_in(binder, "DELETE", "/staff/:id", state, delete_staff);
    access::bind_signed_in(binder, "POST", "/staff/:id/reset-password", state, reset_staff_pin);
}

}  // namespace plivon::staff
