#pragma once
// Outlet guards: a terminal paired with the cloud works for one outlet of its
// business. When a request names another outlet the route answers 403
// OUTLET_NOT_THIS_TERMINAL; when it names none, the guards that return an
// outlet hand back the terminal's own. A terminal without a device
// credential, or without a selected outlet, is never refused.
//
// Every call reads the device credential and the selected outlet afresh
// (nothing is cached), so pairing or a change of outlet applies at once.
//
//   auto outlet = access::check_requested_outlet_pair(*state, body.outlet_id, claims.outlet_id);
//   if (!outlet) return outlet.error();      // the 403, unchanged

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/error.hpp"
#include "http/api_error.hpp"
#include "runtime/app_state.hpp"

#include "base/text.hpp"

namespace plivon::access {

using OutletRefusal = http::ApiErrorReply;

// 403 {"error":"OUTLET_NOT_THIS_TERMINAL","message":"This terminal can only
// change its own outlet's settings. Use the admin app for other outlets."}
OutletRefusal outlet_not_this_terminal();

// Whether `outlet_id` names an outlet of the business. An outlet id from a
// request is checked so before it is stored or signed into a token.
std::expected<bool, db::DbError> is_business_outlet(db::Connection& conn, std::string_view outlet_id,
                                                    std::string_view business_id);

// 400 {"error":"Outlet not found"}: an outlet id that is not one of the
// caller's business.
inline constexpr std::string_view kUnknownOutletText = "Outlet not found";
http::Response unknown_outlet();

// The outlet this terminal is bound to: the selected outlet, when a device
// credential is stored. None on an unbound terminal.
std::optional<std::string> device_outlet_id(const runtime::AppState& state);

// Passes when no outlet is requested (absent or blank), the terminal is
// unbound, or the trimmed request equals the bound outlet.
std::expected<void, OutletRefusal> ensure_own_outlet_if_given(const runtime::AppState& state,
                                                              std::optional<std::string_view> requested);

// The outlet to work on. Unbound: the trimmed request (none when blank).
// Bound: the bound outlet when the request is blank or equal to it.
std::expected<std::optional<std::string>, OutletRefusal> ensure_own_outlet(const runtime::AppState& state,
                                                                           std::optional<std::string_view> requested);

// Unbound: the request unchanged (not trimmed). Bound: as ensure_own_outlet.
std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet(const runtime::AppState& state,
                                                                                std::optional<std::string> requested);

// The same two checks against a bound outlet read beforehand with
// device_outlet_id: for callers that hold a pooled connection, since reading
// the binding borrows one of its own.
std::expected<void, OutletRefusal> ensure_own_outlet_if_given(const std::optional<std::string>& bound,
                                                              std::optional<std::string_view> requested);
std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet(const std::optional<std::string>& bound,
                                                                                std::optional<std::string> requested);

// Unbound: the request when present (unchanged, even empty), else the
// fallback. Bound: ensure_own_outlet on the request alone.
std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet_pair(
    const runtime::AppState& state, std::optional<std::string> requested, std::optional<std::string> fallback);

}  // namespace plivon::access
