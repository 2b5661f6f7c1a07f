#pragma once
// An outlet guard's refusal (access/outlet_guards.hpp) as a service's Error.
// Services call the guards themselves, often halfway through their work, so
// they convert the guard's answer where they get it; the status, text and
// members stay as the guard wrote them.
//
//   auto outlet = access::check_requested_outlet(state, request.outlet_id);
//   if (!outlet) return std::unexpected(common::outlet_refusal(outlet.error()));

#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "http/api_error.hpp"  // the guards' refusal: kept out of service headers

namespace plivon::common {

Error outlet_refusal(const access::OutletRefusal& refusal);

}  // namespace plivon::common
