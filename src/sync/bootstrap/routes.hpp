#pragma once
// The bootstrap routes of the local API: GET /api/v1/sync/bootstrap starts a
// download of an outlet's snapshot in the background (202 at once), and GET
// /api/v1/sync/bootstrap/progress (no token needed) answers its progress.

#include <string>

#include <boost/describe.hpp>

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync::bootstrap {

// The start route's query: the outlet to download (other keys are ignored).
struct BootstrapStartQuery {
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(BootstrapStartQuery, (), (outlet_id))

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state);

}  // namespace plivon::sync::bootstrap
