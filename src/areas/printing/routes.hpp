#pragma once

#include "runtime/app_state.hpp"

namespace plivon::access {
class RouteBinder;
}

namespace plivon::printing {

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::printing
