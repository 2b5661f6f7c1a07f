#pragma once
// Choosing the cloud API base address, honouring and checking the override
// variable PLIVON_CLOUD_API_URL.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_env.hpp"

namespace plivon::cloud {

// The base address of the cloud API, or the text of the problem that stops
// the start-up. An accepted override is returned as trimmed (no trailing
// "/"), not in a normalised form.
std::expected<std::string, std::string> resolve_cloud_api_url(std::optional<std::string_view> override_value,
                                                              platform::AppEnvironment env);

}  // namespace plivon::cloud
