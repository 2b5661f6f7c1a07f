/*
 * Turns an outlet guard's refusal into a service error by passing it to `from_reply`.
 */
#include "areas/common/outlet_refusal.hpp"

#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/reply.hpp"

namespace plivon::common {

Error outlet_refusal(const access::OutletRefusal& refusal) { return from_reply(refusal); }

}  // namespace plivon::common
