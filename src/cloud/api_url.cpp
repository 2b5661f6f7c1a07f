/*
 * Picks the cloud address: the built-in one for the environment when no override is given,
 * otherwise the override once it has passed the checks. These go from trimming through parsing to
 * the host and the scheme, and the first that fails ends the function with its message. An
 * accepted override changes the address alone, which the final log line points out.
 */
#include "cloud/api_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/app_env.hpp"

namespace plivon::cloud {

std::expected<std::string, std::string> resolve_cloud_api_url(std::optional<std::string_view> override_value,
                                                              platform::AppEnvironment env) {
    if (!override_value) return std::string(platform::builtin_cloud_api_url(env));

    std::string candidate(base::trim_ascii(*override_value));
    while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
    if (candidate.empty()) {
        return std::unexpected(std::string(
            "PLIVON_CLOUD_API_URL is set but blank — refusing to start rather than silently falling back to "
            "production. Unset it to use production deliberately."));
    }

    auto parsed = boost::urls::parse_absolute_uri(candidate);
    if (!parsed) {
        // Text without a scheme reads as a relative reference.
        const bool has_scheme = candidate.find(':') != std::string::npos &&
                                std::isalpha(static_cast<unsigned char>(candidate.front())) &&
                                std::all_of(candidate.begin(),
                                            candidate.begin() + static_cast<long>(candidate.find(':')),
                                            [](unsigned char c) {
                                                return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                                            });
        const std::string reason = has_scheme ? parsed.error().message() : "relative URL without a base";
        return std::unexpected("PLIVON_CLOUD_API_URL is not a valid URL (" + candidate + "): " + reason);
    }
    const auto& url = *parsed;
    std::string host(url.host());
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!url.has_authority() || host.empty()) {
        return std::unexpected("PLIVON_CLOUD_API_URL has no host (" + candidate +
                               ") — expected something like http://localhost:8080 or " +
                               std::string(platform::builtin_cloud_api_url(platform::AppEnvironment::staging)));
    }
    std::string scheme(url.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "http") {
        if (host != "localhost" && host != "127.0.0.1" && host != "[::1]" && host != "::1") {
            return std::unexpected("PLIVON_CLOUD_API_URL uses http:// for non-loopback host " + host +
                                   " — the auth token and every synced sale would travel unencrypted. Use https://, "
                                   "or point at localhost.");
        }
    } else if (scheme != "https") {
        return std::unexpected("PLIVON_CLOUD_API_URL has unsupported scheme " + scheme + " — expected http or https");
    }
    log::warn(log::kRootTarget, "cloud_api_url overridden by PLIVON_CLOUD_API_URL: {} (data folder stays {})",
              candidate, platform::env_name(env));
    return candidate;
}

}  // namespace plivon::cloud
