#include "sync/cloud_rows/dates.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_format.hpp"

namespace plivon::sync::cloud_rows {

std::string ymd_date_text(std::optional<std::string_view> primary, std::optional<std::string_view> fallback) {
    const std::optional<std::string_view> chosen = primary ? primary : fallback;
    if (!chosen) return base::format_date(std::chrono::system_clock::now());
    if (chosen->size() > 10 && (*chosen)[10] == 'T') return std::string(chosen->substr(0, 10));
    return std::string(*chosen);
}

std::optional<std::string> timestamp_date_part(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto cut = text->find_first_of("T ");
    return std::string(cut == std::string_view::npos ? *text : text->substr(0, cut));
}

std::string utc_now_text() { return base::format_rfc3339_millis(std::chrono::system_clock::now()); }

}  // namespace plivon::sync::cloud_rows
