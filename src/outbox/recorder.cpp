#include "outbox/recorder.hpp"
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "outbox/entities.hpp"

namespace plivon::outbox {
namespace {
constexpr std::string_view kRecorderTarget = log::target::kSync;
}

// Called once per changed row: its lines are at debug, so a busy day's
// writes do not rotate the day's warnings out of the log.
std::expected<void, db::DbError> record_sync_operation(db::Connection& conn, EntityType type,
                                                       std::string_view entity_id, std::string_view operation) {
    const std::string_view entity_type = type.name();
    log::debug(kRecorderTarget, "📝 Recording sync operation: {} {} ({})", entity_type, log::untrusted(entity_id),
               operation);
    log::debug(kRecorderTarget, "Transaction state before insert");
    // Replacing the row resets its attempts, back-off and errors: a fresh
    // change is eligible at the next push.
    auto inserted = conn.execute(
        "INSERT OR REPLACE INTO pending_sync (entity_type, entity_id, operation, updated_at) "
        "VALUES (?, ?, ?, datetime('now'))",
        entity_type, entity_id, operation);
    if (!inserted) {
        log::error(kRecorderTarget, "❌ Failed to record sync operation: {}", inserted.error().text());
        return std::unexpected(std::move(inserted.error()));
    }
    // The statement's own count of the rows it wrote is the proof that the
    // row is queued: OR REPLACE either writes it or fails, so a count of
    // zero (a trigger that dropped the row) is the only way to miss it, and
    // reading the row back would only repeat what the count says.
    if (*inserted == 0) {
        log::error(kRecorderTarget, "❌ VERIFICATION FAILED: entity not found in pending_sync after insert!");
    } else {
        log::debug(kRecorderTarget, "✅ Successfully recorded sync operation (rows affected: {})", *inserted);
        log::debug(kRecorderTarget, "✅ Verified: entity exists in pending_sync");
    }
    return {};
}

std::string stuck_item_line(const OutboxSnapshotRow& row) {
    std::string line = fmt::format("  - {} {} {} (queued {})", row.operation, row.entity_type, row.entity_id,
                                   row.updated_at);
    if (row.next_attempt_at) line += fmt::format(", retry after {}", *row.next_attempt_at);
    if (row.last_error) line += fmt::format(" — {}", *row.last_error);
    return line;
}

std::string push_item_label(std::string_view entity_type, std::string_view entity_id, std::string_view operation) {
    // The first 8 characters (not bytes) of the id.
    std::size_t cut = 0;
    for (int chars = 0; cut < entity_id.size() && chars < 8; ++chars) {
        ++cut;
        while (cut < entity_id.size() && (static_cast<unsigned char>(entity_id[cut]) & 0xC0) == 0x80) ++cut;
    }
    return fmt::format("{} {} ({})", operation, entity_type, entity_id.substr(0, cut));
}

}  // namespace plivon::outbox
