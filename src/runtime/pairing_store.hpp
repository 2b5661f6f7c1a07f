#pragma once
// The statements of device pairing on `cloud_sync_state`: the start number
// that orders overlapping pairing starts, the guarded store of a started
// pairing, and the store of an approval.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace plivon::runtime {

// Advances `pairing_start_seq` (1 on the first start) and returns the new
// number, as a write of its own through the writer.
std::expected<std::int64_t, db::DbError> take_pairing_start_number(db::DbPool& pool);

// In one transaction: when `pairing_start_seq` still holds `start_number`,
// stores `pairing_secret`, `pairing_device_code` and `workspace_id` (in that
// order) and answers true; otherwise stores nothing and answers false (a
// newer start took a number meanwhile).
std::expected<bool, db::DbError> store_pairing_start(db::DbPool& pool, std::int64_t start_number,
                                                     std::string_view secret, std::string_view device_code,
                                                     std::string_view workspace_id);

struct PairingInProgress {
    std::string device_code;
    std::string secret;
};
// The code and secret of the pairing in progress; none when either is
// missing or empty, or the read fails.
std::optional<PairingInProgress> read_pairing_in_progress(db::DbPool& pool);

// In one transaction: upserts `writes` in order, removes the pairing keys
// while they still hold `polled_code`, and removes the re-approval mark, the
// retirement mark and both token windows. On failure nothing remains.
std::expected<void, db::DbError> store_pairing_approval(db::DbPool& pool,
                                                        const std::vector<std::pair<std::string, std::string>>& writes,
                                                        std::string_view polled_code);

}  // namespace plivon::runtime
