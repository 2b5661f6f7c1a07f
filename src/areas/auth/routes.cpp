#include "areas/auth/routes.hpp"

#include "access/handler_kit.hpp"
#include "areas/auth/login_events.hpp"
#include "areas/auth/service.hpp"
#include "runtime/app_state.hpp"

namespace plivon::auth {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_public(binder, "POST", "/auth/signin", state, sign_in);
    access::bind_public(binder, "POST", "/auth/pin/login", state, pin_login);
    access::bind_public(binder, "POST", "/auth/local-setup", state, local_setup);
    access::bind_public(binder, "GET", "/auth/local-setup-status", state, local_setup_status);
    binder.bind("POST", "/auth/signout", sign_out);
    access::bind_signed_in(binder, "GET", "/org/businesses", state, list_businesses);
    access::bind_signed_in(binder, "GET", "/auth/session", state, get_session);
    binder.bind("GET", "/auth/profile/pin", pin_profile);
    access::bind_signed_in(binder, "POST", "/auth/select-outlet", state, select_outlet);
    access::bind_signed_in(binder, "POST", "/auth/change-password", state, change_password);
    access::bind_signed_in(binder, "POST", "/auth/pin/logout", state, pin_logout);
    access::bind_signed_in(binder, "POST", "/auth/refresh", state, refresh_token);
}

}  // namespace plivon::auth
