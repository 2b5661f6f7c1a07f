#include "time/clock_skew.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include <date/date.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/error.hpp"
#include "db/transaction.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/kv_reads.hpp"

namespace plivon::time {
namespace {

constexpr std::string_view kClockSkewTarget = log::target::kClockGuard;

using SysTime = std::chrono::system_clock::time_point;

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits at white space; a comma ends a token and is a token of its own.
std::vector<std::string_view> tokens_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == ',') {
            out.push_back(s.substr(i, 1));
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Offset of a zone token in seconds east of UTC.
std::optional<int> zone_offset(std::string_view z) {
    if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && all_digits(z.substr(1))) {
        const int hh = to_int(z.substr(1, 2));
        const int mm = to_int(z.substr(3, 2));
        if (mm > 59) return std::nullopt;
        const int off = hh * 3600 + mm * 60;
        return z[0] == '-' ? -off : off;
    }
    static constexpr std::array<std::pair<std::string_view, int>, 11> kNamed{{
        {"GMT", 0},
        {"UT", 0},
        {"UTC", 0},
        {"EST", -5},
        {"EDT", -4},
        {"CST", -6},
        {"CDT", -5},
        {"MST", -7},
        {"MDT", -6},
        {"PST", -8},
        {"PDT", -7},
    }};
    for (const auto& [name, hours] : kNamed) {
        if (iequal(z, name)) return hours * 3600;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SysTime> parse_reply_date(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const auto t = tokens_of(text);
    static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t i = 0;
    std::optional<unsigned> weekday;
    if (!t.empty() && !t[0].empty() && std::isalpha(static_cast<unsigned char>(t[0][0]))) {
        for (unsigned k = 0; k < kDays.size(); ++k) {
            if (iequal(t[0], kDays[k])) weekday = k;
        }
        if (!weekday || t.size() < 2 || t[1] != ",") return std::nullopt;
        i = 2;
    }
    if (t.size() != i + 5) return std::nullopt;
    const std::string_view day_text = t[i], month_text = t[i + 1], year_text = t[i + 2], time_text = t[i + 3],
                           zone_text = t[i + 4];
    if (!all_digits(day_text) || day_text.size() > 2) return std::nullopt;
    std::optional<unsigned> month;
    for (unsigned k = 0; k < kMonths.size(); ++k) {
        if (iequal(month_text, kMonths[k])) month = k + 1;
    }
    if (!month || !all_digits(year_text) || year_text.size() < 2 || year_text.size() > 4) return std::nullopt;
    int year = to_int(year_text);
    if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
    else if (year_text.size() == 3) year += 1900;

    // HH:MM or HH:MM:SS
    int hour = 0, minute = 0, second = 0;
    {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (;;) {
            const auto colon = time_text.find(':', start);
            parts.push_back(
                time_text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
        for (auto p : parts) {
            if (p.size() != 2 || !all_digits(p)) return std::nullopt;
        }
        hour = to_int(parts[0]);
        minute = to_int(parts[1]);
        if (parts.size() == 3) second = to_int(parts[2]);
        if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    }
    const auto offset = zone_offset(zone_text);
    if (!offset) return std::nullopt;

    const date::year_month_day ymd{date::year{year}, date::month{*month},
                                   date::day{static_cast<unsigned>(to_int(day_text))}};
    if (!ymd.ok()) return std::nullopt;
    const date::sys_days days{ymd};
    if (weekday && date::weekday{days}.c_encoding() != *weekday) return std::nullopt;
    const auto tp = days + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} -
                    std::chrono::seconds{*offset};
    return std::chrono::time_point_cast<SysTime::duration>(tp);
}

void guard_cloud_clock_skew(const runtime::AppState& state, const http::Headers& reply_headers) {
    const auto date_header = reply_headers.get("date");
    guard_cloud_clock_skew(state, date_header);
}

void guard_cloud_clock_skew(const runtime::AppState& state, std::optional<std::string_view> date_header) {
    if (!date_header || !state.pool) return;
    for (unsigned char c : *date_header) {
        if (c != '\t' && (c < 32 || c > 126)) return;
    }
    const auto cloud_time = parse_reply_date(*date_header);
    if (!cloud_time) return;

    const auto business_id = runtime::cloud_state_get(state, runtime::keys::kSelectedBusinessId);
    const auto outlet_id = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    const SysTime now = state.clock.now();
    const std::int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(now - *cloud_time).count();

    auto record = [&]() -> std::expected<void, db::DbError> {
        // The key writes come first, so the write lock is held before the
        // audit look-up and two overlapping checks cannot both add a row.
        auto tx = db::begin_immediate(*state.pool);
        if (!tx) return std::unexpected(std::move(tx.error()));
        if (auto r = runtime::cloud_state_put(tx->conn(), runtime::keys::kClockSkewSeconds, std::to_string(skew)); !r)
            return std::unexpected(std::move(r.error()));
        const std::string cloud_text = base::format_rfc3339_offset(*cloud_time);
        if (auto r = runtime::cloud_state_put(tx->conn(), runtime::keys::kClockSkewServerAt, cloud_text); !r)
            return std::unexpected(std::move(r.error()));

        if ((skew > kAuditedSkewSeconds || skew < -kAuditedSkewSeconds) && business_id) {
            const std::string cloud_day = base::format_date(*cloud_time);
            auto recorded = tx->conn().query_one<std::int64_t>(
                "SELECT 1 FROM audit_log WHERE business_id = ? AND outlet_id IS ? AND entity_type = ? AND action = ? "
                "AND entity_id = ? LIMIT 1",
                *business_id, outlet_id, "device_clock", "device_clock_skew", cloud_day);
            if (!recorded) return std::unexpected(std::move(recorded.error()));
            if (!*recorded) {
                log::warn(kClockSkewTarget, "Device clock differs from the cloud's by more than a day seconds={}",
                          skew);
                audit::AuditEntry entry;
                entry.business_id = *business_id;
                entry.outlet_id = outlet_id;
                entry.entity_type = "device_clock";
                entry.entity_id = cloud_day;
                entry.action = "device_clock_skew";
                entry.changes = nlohmann::json{
                    {"skew_seconds", skew},
                    {"device_time", base::format_rfc3339_offset(now)},
                    {"cloud_time", cloud_text},
                };
                if (auto w = audit::write_audit_log(tx->conn(), entry); !w)
                    return std::unexpected(std::move(w.error()));
            }
        }
        return tx->commit();
    };
    if (auto ok = record(); !ok) {
        log::warn(kClockSkewTarget, "Failed to record the device clock skew error={}", ok.error().text());
    }
}

std::expected<std::optional<ClockSkew>, db::DbError> reported_clock_skew(db::Connection& conn) {
    auto rows = runtime::cloud_state_read_keys(conn,
                                               {runtime::keys::kClockSkewSeconds, runtime::keys::kClockSkewServerAt});
    if (!rows) return std::unexpected(std::move(rows.error()));
    const auto seconds_row = rows->find(runtime::keys::kClockSkewSeconds);
    const auto measured_row = rows->find(runtime::keys::kClockSkewServerAt);
    if (seconds_row == rows->end() || measured_row == rows->end()) return std::optional<ClockSkew>{};
    const std::string& seconds_text = seconds_row->second;
    std::string& measured_at = measured_row->second;
    // A signed decimal integer; one leading '+' is accepted.
    std::string_view digits = seconds_text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::optional<ClockSkew>{};
    }
    std::int64_t seconds = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return std::optional<ClockSkew>{};
    if (seconds <= kReportedSkewSeconds && seconds >= -kReportedSkewSeconds) return std::optional<ClockSkew>{};
    return std::optional<ClockSkew>{ClockSkew{seconds, std::move(measured_at)}};
}

}  // namespace plivon::time
