#pragma once
// The counters of an outlet as the cloud knows them, and binding this
// terminal to one of them. Both ask the cloud with the terminal's cloud
// token; neither holds a connection while it waits. Activation binds the
// terminal to the counter (`local_counter_id`, `local_counter_prefix`) and
// authorises a de-authorised terminal again, so they stay usable while the
// terminal guard refuses everything else.

#include <string_view>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/outlets/records.hpp"
#include "areas/outlets/service.hpp"
#include "runtime/app_state.hpp"

namespace plivon::outlets {

// The cloud's list for an outlet of the caller's business, as the cloud sent
// it (a JSON array, or an object holding one). Refusals: 404 for an outlet
// of another business, 403 for a caller of another business than the
// terminal's, 409 without a cloud sign-in, 502 when the cloud cannot be
// reached or its reply cannot be read, and the cloud's own 4xx refusals.
Result<nlohmann::json> list_cloud_counters(runtime::AppState& state, const access::Claims& caller,
                                           std::string_view outlet_id);

// Asks the cloud to activate the counter for this terminal, then binds the
// terminal to it and clears the de-authorisation, in one transaction; the
// binding as GET /local/counter reads it. Refusals as above.
Result<LocalCounter> activate_cloud_counter(runtime::AppState& state, const access::Claims& caller,
                                            std::string_view counter_id);

}  // namespace plivon::outlets
