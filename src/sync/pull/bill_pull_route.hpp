#pragma once
// GET /api/v1/sync/pull-bills: the bill pull of a range of business dates of
// one outlet, run inside the request. Owners and admins only, for an outlet
// of their own business.

#include <expected>
#include <string>

#include <boost/describe.hpp>

#include "access/route_table.hpp"
#include "runtime/app_state.hpp"
#include "sync/pull/bill_pull.hpp"

namespace plivon::sync::pull {

// The query of the route: the first and last business date and the outlet,
// all required.
struct DateSpanParams {
    std::string from_date;
    std::string to_date;
    std::string outlet_id;
};
BOOST_DESCRIBE_STRUCT(DateSpanParams, (), (from_date, to_date, outlet_id))

// Binds the route.
void register_bill_pull(access::RouteBinder& binder, const runtime::AppStatePtr& state);

// The same pull for the desktop command pull_bills_from_cloud_ipc: the
// result as JSON text, or its failure's text.
std::expected<std::string, std::string> pull_bills_for_window(runtime::AppState& state, const BillPullArgs& args);

}  // namespace plivon::sync::pull
