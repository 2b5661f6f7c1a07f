#include "access/outlet_guards.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"  // IWYU pragma: keep (members used through AppState::pool)
#include "device/device_state.hpp"

#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "runtime/kv.hpp"

namespace plivon::access {

std::expected<bool, db::DbError> is_business_outlet(db::Connection& conn, std::string_view outlet_id,
                                                    std::string_view business_id) {
    auto exists = conn.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM outlets WHERE id = ? AND business_id = ?)", outlet_id, business_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    return *exists != 0;
}

http::Response unknown_outlet() { return http::ApiErrorReply(400, kUnknownOutletText); }

namespace {

bool has_device_credential(const runtime::AppState& state) {
    return state.pool && device::load_device_credential(*state.pool).has_value();
}

std::optional<std::string_view> normalise(std::optional<std::string_view> requested) {
    if (!requested) return std::nullopt;
    const auto trimmed = base::trim_white_space(*requested);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::expected<std::optional<std::string>, OutletRefusal> own_outlet(const std::optional<std::string>& bound,
                                                                    std::optional<std::string_view> requested) {
    const auto wanted = normalise(requested);
    if (!bound) {
        if (!wanted) return std::optional<std::string>{};
        return std::optional<std::string>{std::string(*wanted)};
    }
    if (!wanted || *wanted == *bound) return bound;
    return std::unexpected(outlet_not_this_terminal());
}

}  // namespace

OutletRefusal outlet_not_this_terminal() {
    return OutletRefusal(403, "OUTLET_NOT_THIS_TERMINAL")
        .message("This terminal can only change its own outlet's settings. Use the admin app for other outlets.");
}

std::optional<std::string> device_outlet_id(const runtime::AppState& state) {
    if (!has_device_credential(state)) return std::nullopt;
    return runtime::selected_outlet(state);
}

std::expected<void, OutletRefusal> ensure_own_outlet_if_given(const runtime::AppState& state,
                                                              std::optional<std::string_view> requested) {
    return ensure_own_outlet_if_given(device_outlet_id(state), requested);
}

std::expected<void, OutletRefusal> ensure_own_outlet_if_given(const std::optional<std::string>& bound,
                                                              std::optional<std::string_view> requested) {
    const auto wanted = normalise(requested);
    if (!bound || !wanted || *wanted == *bound) return {};
    return std::unexpected(outlet_not_this_terminal());
}

std::expected<std::optional<std::string>, OutletRefusal> ensure_own_outlet(const runtime::AppState& state,
                                                                           std::optional<std::string_view> requested) {
    return own_outlet(device_outlet_id(state), requested);
}

std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet(const runtime::AppState& state,
                                                                                std::optional<std::string> requested) {
    return check_requested_outlet(device_outlet_id(state), std::move(requested));
}

std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet(const std::optional<std::string>& bound,
                                                                                std::optional<std::string> requested) {
    if (!bound) return requested;
    return own_outlet(bound, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
}

std::expected<std::optional<std::string>, OutletRefusal> check_requested_outlet_pair(
    const runtime::AppState& state, std::optional<std::string> requested, std::optional<std::string> fallback) {
    const auto bound = device_outlet_id(state);
    if (!bound) return requested ? std::move(requested) : std::move(fallback);
    return own_outlet(bound, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
}

}  // namespace plivon::access
