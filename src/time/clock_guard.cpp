#include "time/clock_guard.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audit/audit.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace plivon::time {
namespace {
constexpr std::string_view kClockGuardTarget = log::target::kClockGuard;
}

std::expected<std::optional<ClockMismatch>, db::DbError> last_bill_business_date(
    db::Connection& conn, std::string_view business_id, std::string_view outlet_id,
    std::string_view device_business_date) {
    auto newest = conn.query_one<std::string>(
        "SELECT business_date FROM bills WHERE business_id = ? AND outlet_id = ? ORDER BY business_date DESC LIMIT 1",
        business_id, outlet_id);
    if (!newest) return std::unexpected(std::move(newest.error()));
    if (!*newest) return std::optional<ClockMismatch>{};
    // Byte-wise text comparison; a prefix is the smaller.
    if (std::string_view(**newest) > device_business_date) {
        return std::optional<ClockMismatch>{ClockMismatch{std::string(device_business_date), **newest}};
    }
    return std::optional<ClockMismatch>{};
}

std::expected<std::optional<ClockMismatch>, db::DbError> record_device_clock_behind(
    db::Connection& conn, const std::optional<std::string>& actor_id, std::string_view business_id,
    std::string_view outlet_id, std::string_view device_business_date,
    std::chrono::system_clock::time_point device_time) {
    auto mismatch = last_bill_business_date(conn, business_id, outlet_id, device_business_date);
    if (!mismatch || !*mismatch) return mismatch;

    auto recorded = conn.query_one<std::int64_t>(
        "SELECT 1 FROM audit_log WHERE business_id = ? AND outlet_id IS ? AND entity_type = ? AND action = ? AND "
        "entity_id = ? LIMIT 1",
        business_id, outlet_id, "device_clock", "device_clock_behind", device_business_date);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded) return mismatch;

    const ClockMismatch& m = **mismatch;
    log::warn(kClockGuardTarget,
              "Device date is earlier than the last bill on this till; check the device clock "
              "device_business_date={} last_bill_business_date={}",
              m.device_business_date, m.last_bill_business_date);
    nlohmann::json changes = {
        {"device_business_date", m.device_business_date},
        {"device_time", base::format_rfc3339_offset(device_time)},
        {"last_bill_business_date", m.last_bill_business_date},
    };
    audit::AuditEntry entry;
    entry.business_id = std::string(business_id);
    entry.outlet_id = std::string(outlet_id);
    entry.entity_type = "device_clock";
    entry.entity_id = std::string(device_business_date);
    entry.action = "device_clock_behind";
    entry.actor_id = actor_id;
    entry.changes = std::move(changes);
    if (auto written = audit::write_audit_log(conn, entry); !written)
        return std::unexpected(std::move(written.error()));
    return mismatch;
}

}  // namespace plivon::time
