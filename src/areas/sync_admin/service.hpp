#pragma once
// What a till does with its outbox on request: sending a range of business
// dates again, moving bills to another business date on the cloud's command,
// and writing every unsynced change to a file before local data is cleared.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "areas/common/error.hpp"
#include "areas/sync_admin/records.hpp"
#include "outbox/export.hpp"
#include "runtime/app_state.hpp"

namespace plivon::sync_admin {

// ---------------------------------------------------------------------------
// Resend of a range of business dates. Both refuse, in this order: dates that
// are not real YYYY-MM-DD dates (400), "from" after "to" (400), a standalone
// till (409), no outlet from the till's selection nor from the token (400).

// What a resend of the range would queue; changes nothing.
std::expected<ResendPreview, common::Error> resend_preview(runtime::AppState& state, const access::Claims& caller,
                                                           const ResendRange& range);
// Queues every bill of the range again with its orders, lines, add-ons and
// payments, and an audit row, in one transaction; then wakes the sync worker
// through the state's sync_wake (it never waits). Without it a resend wakes
// nothing and the rows go with the next periodic run.
std::expected<ResendPreview, common::Error> resend_range(runtime::AppState& state, const access::Claims& caller,
                                                         const ResendRange& range);

// ---------------------------------------------------------------------------
// The cloud's command that moves bills to another business date and session.

// The command's "bills" list read and checked (1 to 5000 entries, each with
// a non-empty id, a real YYYY-MM-DD date and a session id, ids unique once
// trimmed), or the first refusal's text.
std::expected<std::vector<BillDateMove>, std::string> parse_bill_date_params(const nlohmann::json& params);

// Runs the command once per command id: a dry run (unless params hold
// "dry_run": false) checks and counts everything and keeps nothing; a real
// run moves each bill, its orders and payments, with an audit row per bill
// touched. Bills of another outlet, of a session not on this till or of
// another day, or with changes still queued for the cloud are skipped with a
// reason. The result is stored under the command id; a repeated command gets
// it back with "already_executed": true. A failure text changes nothing.
std::expected<nlohmann::json, std::string> run_set_bill_dates(runtime::AppState& state, std::string_view command_id,
                                                              const nlohmann::json& params);

// ---------------------------------------------------------------------------
// The export of unsynced rows (outbox/export.hpp), naming the business the
// queue belongs to and the selected outlet. `fetch` reads an entity's current
// payload (the push's payload reader).
std::expected<outbox::UnsyncedExportResult, std::string> export_unsynced_operations(runtime::AppState& state,
                                                                                    const std::filesystem::path& path,
                                                                                    const outbox::EntityFetcher& fetch);

}  // namespace plivon::sync_admin
