#pragma once
// What the window does with this terminal's business data as a whole: the
// status of the outbox drain before a switch to another business, the
// clear of the business data (with the export of unsynced changes first),
// and the demo business a developer seeds. These speak no HTTP; the command
// bodies call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outbox/export.hpp"
#include "runtime/app_state.hpp"

namespace plivon::business_data {

// What the drain status and the clear need of the sync worker's code: the
// entity payloads the push would send, its reading of the cloud's refusals
// and of a token's freshness. The sync layer sits above the areas, so the
// caller (the desktop commands, above sync) hands them in; a call without
// the entity fetch refuses.
struct SyncCalls {
    outbox::EntityFetcher fetch_entity;
    // The cloud's refusal names a missing parent row.
    bool (*is_parent_missing_error)(std::string_view text) = nullptr;
    // The token may push for the business (more than 120 s left, its
    // business).
    bool (*device_token_fresh_for)(std::string_view token, std::string_view business_id,
                                   std::int64_t now_unix) = nullptr;
};

// --- Export files ------------------------------------------------------------

// The export folder of the data folder, and a new file in it named after
// the time now. Nothing is created.
std::filesystem::path export_folder(const runtime::AppState& state);
std::filesystem::path default_unsynced_export_path(const runtime::AppState& state);
// A path the window hands back: accepted only inside the export folder,
// named "unsynced-sales-*.json" and without ".." in its name; otherwise
// "not an export path: " and the text.
std::expected<std::filesystem::path, std::string> validate_export_path(const runtime::AppState& state,
                                                                       std::string_view text);

// --- Switch-drain status -----------------------------------------------------

// The outbox of the business being left as the window shows it while it
// drains: counts, stuck rows, why it cannot drain, whose it is, the next
// retry and whether to offer the export-and-discard escape. Changes nothing.
std::expected<nlohmann::ordered_json, std::string> switch_drain_status(runtime::AppState& state, const SyncCalls& sync);

// --- Clearing the business data ----------------------------------------------

struct ClearRequest {
    bool allow_unsynced = false;
    std::optional<std::string> export_path;
    std::optional<std::uint64_t> confirmed_count;
};

// Empties the business tables and the cloud state but the terminal's
// identity, keeping the owner's sign-in; unsynced changes stop it unless
// allowed, and are then exported first. The export's path (display text)
// when changes were discarded, else none; or the coded error text.
std::expected<std::optional<std::string>, std::string> clear_business_data(runtime::AppState& state,
                                                                           const ClearRequest& request,
                                                                           const SyncCalls& sync);

// One wipe in one transaction. `changed` counts the outbox rows that are new
// or differ from `expected` (nothing is wiped then).
struct WipeOutcome {
    bool cleared = false;
    std::size_t changed = 0;
};
std::expected<WipeOutcome, std::string> wipe_business_data(runtime::AppState& state,
                                                           const std::map<outbox::ExportKey, std::string>& expected,
                                                           const SyncCalls& sync);

// --- Demo data -----------------------------------------------------------------

// The built-in demo menu (64 items in 4 categories, 8 tables), as CSV.
std::string_view demo_menu_csv();

// The demo owner's sign-in: the e-mail, and the password from
// PLIVON_DEMO_OWNER_PASSWORD (default "90817263").
inline constexpr std::string_view kDemoOwnerEmail = "demo@morvessa.example.com";
std::string demo_owner_password();

// Wipes the business data and seeds a standalone demo business from
// `catalogue` (CSV); the reply's JSON text holds business_id, outlet_id
// and the demo owner's token. Refused while the outbox holds rows.
std::expected<std::string, std::string> insert_demo_data(runtime::AppState& state,
                                                         std::string_view catalogue = demo_menu_csv());

// Downloads a demo item's picture and stores it as the item's image. Only
// addresses of the cloud API's own origin are fetched; failures are logged.
void download_demo_image(runtime::AppState& state, const std::string& business_id, const std::string& item_id,
                         const std::string& image_url);

// --- The window's save of an export ------------------------------------------

// Writes `content` to `path` exactly (created or replaced whole); the
// system's error text on failure.
std::expected<void, std::string> write_export_content(const std::filesystem::path& path, std::string_view content);

}  // namespace plivon::business_data
