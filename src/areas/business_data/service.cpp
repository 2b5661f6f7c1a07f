/*
 * Empties a terminal of its business data, reports how far its queue of unsynced changes is from
 * draining, and can replace the data with a demo business. A clear takes the pull lock, saves
 * queued changes to a file when the caller allows their loss, and hands the file's fingerprints to
 * the wipe. The wipe checks the queue again inside its own transaction and refuses if anything
 * differs, upon which the clear exports afresh and tries again. The device credential is read
 * before the wipe and released to the cloud only after it has committed. Both the wipe and the
 * demo seed hold the pool's writer lock while they write, and failures travel back as text, some
 * of them opening with a code.
 */
#include "areas/business_data/service.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "access/claims.hpp"
#include "access/member_standing.hpp"
#include "access/password_hash.hpp"
#include "access/permissions.hpp"
#include "access/tokens.hpp"
#include "areas/business_data/store.hpp"
#include "areas/images/service.hpp"
#include "areas/sync_admin/service.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "cloud/http_client.hpp"
#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "device/claim_readers.hpp"
#include "device/cloud_token.hpp"
#include "device/device_state.hpp"
#include "outbox/export.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/pull_lock.hpp"
#include "runtime/tasks.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::business_data {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandsTarget = log::target::kStartupCommands;
// Longest a clear waits for the pull lock; after that the caller gets the SYNC_IN_PROGRESS text
// and nothing has been touched.
constexpr std::chrono::seconds kPullLockWait{30};
// Wipes tried in one clear. The loop counter starts at 0 and gives up on reaching 3, so three
// wipes can run, each refused one followed by a fresh export.
constexpr int kWipeAttempts = 3;
constexpr int kExportAttempts = 3;
// Given to each of the two release requests separately, so a slow cloud can hold up the end of a
// clear for about twice this long.
constexpr std::chrono::seconds kReleaseTimeout{8};
constexpr std::string_view kDefaultDemoPassword = "90817263";
// 32 MiB, or 33,554,432 bytes: the cap on the body of one demo picture.
constexpr std::size_t kDemoImageMaxBytes = std::size_t{32} * 1024 * 1024;

// Used when `sync` carries no fetch_entity. Without it neither the export nor the wipe can read
// what a queued row stands for, so both refuse to start.
constexpr std::string_view kSyncCallsMissing = "the sync code is not ready yet; try again in a moment";

// The entity's payload read on `conn`, exceptions turned into the failure
// text as any other read failure.
outbox::FetchOutcome fetch_on(const SyncCalls& sync, db::Connection& conn, std::string_view type, std::string_view id) {
    try {
        return sync.fetch_entity(conn, type, id);
    } catch (const std::exception& e) {
        // The wipe calls this in the middle of its transaction. An exception escaping from there
        // would skip the rollback and leave foreign keys off on a pooled connection, whereas a
        // failure text simply goes into the fingerprint like any other outcome.
        return std::unexpected(std::string(e.what()));
    }
}

// --- Coded errors ------------------------------------------------------------

std::string unsynced_text(std::int64_t n) {
    // The fixed word before the colon tells this refusal from the others, whatever count the
    // sentence holds.
    return "UNSYNCED_OPERATIONS: This terminal has " + std::to_string(n) +
           " change(s) not yet synced to the cloud, which may include sales. Clearing would delete them for good, "
           "so nothing was cleared. Let it sync first (check the sync status), then try again.";
}
// The answer once every permitted wipe has found the queue different from the export made just
// before it.
constexpr std::string_view kRetriesUsedUp =
    "UNSYNCED_OPERATIONS: Changes kept being queued while clearing, so nothing was cleared. Try again.";
constexpr std::string_view kSyncInProgress =
    "SYNC_IN_PROGRESS: A sync is in progress. Nothing was cleared; try again in a moment.";

// `n` is the count taken before the export began, not the number of rows that failed to be
// written.
std::string export_failed_text(std::int64_t n, std::string_view reason) {
    return "EXPORT_FAILED: The " + std::to_string(n) + " unsynced change(s) could not all be saved to a file (" +
           std::string(reason) + "), so nothing was discarded or cleared.";
}

std::string queue_grew_text(std::size_t exported, std::uint64_t confirmed) {
    return "QUEUE_GREW: " + std::to_string(exported) + " unsynced change(s) are queued now, not " +
           std::to_string(confirmed) + "; nothing was discarded. Confirm the new number.";
}

// --- Export before the clear ---------------------------------------------------

struct ExportOptions {
    // The number of changes the person agreed to discard; when empty, the size of the export is
    // not checked against anything.
    std::optional<std::uint64_t> confirmed_count;
    // When empty, each export asks for the default path again, which is derived from the clock.
    std::optional<fs::path> path;
};

// Saves the queue to a file and proves the file complete: after each export the queue is read
// again, and if it holds a key the file lacks, the whole export is repeated. Gives nullopt when
// nothing is queued, the export's result when the file covers the queue, or a coded text. Nothing
// is deleted here, so any failure leaves the data as it was.
std::expected<std::optional<outbox::UnsyncedExportResult>, std::string> export_queue_for_clear(
    runtime::AppState& state, const ExportOptions& options, const SyncCalls& sync) {
    auto n = store::count_pending_sync(*state.pool);
    if (!n) return std::unexpected("could not check for unsynced sales: " + n.error().text());
    // No file is written for an empty queue. The wipe then gets an empty map, so a change queued
    // after this count still stops it.
    if (*n == 0) return std::nullopt;
    if (!sync.fetch_entity) return std::unexpected(export_failed_text(*n, kSyncCallsMissing));
    const fs::path path = options.path.value_or(default_unsynced_export_path(state));

    std::optional<outbox::UnsyncedExportResult> done;
    for (int attempt = 0; attempt < kExportAttempts && !done; ++attempt) {
        auto exported = sync_admin::export_unsynced_operations(state, path, sync.fetch_entity);
        if (!exported) return std::unexpected(export_failed_text(*n, exported.error()));
        auto conn = state.pool->acquire();
        if (!conn)
            return std::unexpected(export_failed_text(*n, "could not re-read the queue: " + conn.error().text()));
        auto queued = store::queued_keys(conn->get());
        if (!queued) {
            return std::unexpected(export_failed_text(*n, "could not re-read the queue: " + queued.error().text()));
        }
        bool complete = true;
        for (const auto& row : *queued) {
            // Only the keys are compared, and only in one direction. A row that has left the queue
            // since the export does no harm, and a row whose payload changed under the same key is
            // caught later by the wipe's fingerprints.
            if (!exported->keys.contains({row.entity_type, row.entity_id})) {
                complete = false;
                break;
            }
        }
        // Setting `done` also ends the loop. Otherwise the next pass exports the whole queue again
        // to the same path.
        if (complete) done = std::move(*exported);
    }
    if (!done) {
        return std::unexpected(
            export_failed_text(*n, "sales kept being queued while exporting; nothing was discarded. Try again."));
    }
    // With 5 confirmed, an export of 7 rows is refused and the text asks for 7 to be confirmed,
    // while 5 or fewer go ahead. The count comes from the file, so it covers rows queued after the
    // person was asked.
    if (options.confirmed_count && done->row_count > *options.confirmed_count) {
        return std::unexpected(queue_grew_text(done->row_count, *options.confirmed_count));
    }
    return done;
}

// --- The device credential's release -------------------------------------------

struct DeviceTokenResponse {
    std::string token;
};
// The reply reader finds the field through this description, so a field added to the struct has to
// be listed here too.
BOOST_DESCRIBE_STRUCT(DeviceTokenResponse, (), (token))

void release_device_credential(runtime::AppState& state, const device::DeviceCredential& credential) {
    // Trades the device's id and secret for a token, then uses that token to have the device
    // release itself. The local data is already gone when this runs, so every failure is logged
    // and swallowed: a cloud that cannot be reached must not make a finished clear read as failed.
    cloud::RequestControl control;
    control.request_timeout = kReleaseTimeout;
    const std::string token_url = state.cloud_api_url + "/api/v1/devices/token";
    const nlohmann::json body{{"device_id", credential.device_id}, {"device_secret", credential.device_secret}};
    auto reply = state.http_client->request("POST", token_url, {{"Content-Type", "application/json"}}, body.dump(),
                                            control);
    if (!reply) {
        log::warn(kCommandsTarget, "device release skipped: {}", cloud::network_error_text(token_url, reply.error()));
        return;
    }
    if (!reply->is_success()) {
        log::warn(kCommandsTarget, "device release skipped: /devices/token returned {}",
                  cloud::status_line_text(reply->status));
        return;
    }
    auto parsed = cloud::read_reply_record<DeviceTokenResponse>(reply->body);
    if (!parsed) {
        log::warn(kCommandsTarget, "device release skipped: unreadable token response ({})", parsed.error().text);
        return;
    }
    const std::string release_url = state.cloud_api_url + "/api/v1/devices/self/release";
    // No body is sent: the bearer token alone tells the cloud which device is being released.
    auto released = state.http_client->request("POST", release_url, {cloud::bearer_header(parsed->token)}, std::nullopt,
                                               control);
    if (!released) {
        log::warn(kCommandsTarget, "device release failed: {}",
                  cloud::network_error_text(release_url, released.error()));
    } else if (!released->is_success()) {
        log::warn(kCommandsTarget, "device release returned {}", cloud::status_line_text(released->status));
    }
}

// --- The demo catalogue ----------------------------------------------------------

std::vector<std::string> split_fields(std::string_view line) {
    // Splits at every comma and trims each piece: "table, T1 ,6" gives "table", "T1" and "6", and
    // "a,,b" gives three fields with an empty one in the middle. Quotes have no special meaning,
    // so a field cannot contain a comma. The result has at least one field, even for an empty
    // line.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        const std::string_view field = line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
        fields.emplace_back(base::trim_white_space(field));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

// The whole field has to be a number: "12.5" gives 12.5, while "", "12.5x" and "+5" give 0, since
// std::from_chars takes no plus sign. The decimal mark is a point whatever the locale.
double decimal_or_zero(std::string_view field) {
    const std::string text(field);
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return 0;
    return value;
}

// Follows the same whole-field rule as the prices: "6" gives 6, while "", "six", "4.5" and a
// number too large for 32 bits give 4.
std::int32_t seats_or_four(std::string_view field) {
    const std::string text(field);
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return 4;
    return value;
}

// Made once per seeding; the account and every catalogue row refer to the same pair.
struct SeedIds {
    std::string business_id;
    std::string outlet_id;
};

// The catalogue's rows, one statement each; a failing statement loses its
// row (and an item's variant and add-on) and nothing else.
void seed_catalogue(runtime::AppState& state, db::Connection& conn, const SeedIds& ids, std::string_view csv) {
    // Maps a category's name to the id made for it in this run. Names must match exactly, so
    // "Drinks" and "drinks" become two categories, shown in the order in which they first appear.
    std::map<std::string, std::string> categories;
    std::int64_t display_order = 0;
    std::size_t at = csv.find('\n');
    if (at == std::string_view::npos) return;  // the header alone
    ++at;
    // `at` may equal the size, where find and substr are still valid and give an empty line; size
    // + 1 is the mark that ends the loop. For "h\na\n", of size 4, `at` goes 2, 4, 5: the row "a",
    // an empty line that is skipped, then the end.
    while (at <= csv.size()) {
        const std::size_t next = csv.find('\n', at);
        const std::string_view raw = csv.substr(at, next == std::string_view::npos ? csv.npos : next - at);
        at = next == std::string_view::npos ? csv.size() + 1 : next + 1;
        const std::string_view line = base::trim_white_space(raw);
        if (line.empty()) continue;
        const std::vector<std::string> f = split_fields(line);
        // Both kinds of row need a name in the second field, so f[1] can be read without a check
        // from here on.
        if (f.size() < 2) continue;
        // Reads a column that a short row may lack as empty. The empty string is static because
        // the lambda returns a reference, which has to stay valid after the call.
        const auto field = [&](std::size_t i) -> const std::string& {
            static const std::string kEmpty;
            return i < f.size() ? f[i] : kEmpty;
        };
        // A table row is the kind, the name and the seats, as in "table,T1,6"; columns after the
        // third are ignored.
        if (f[0] == "table") {
            if (f.size() < 3) continue;
            (void)store::insert_venue_table(conn, base::new_uuid_v4(), ids.business_id, ids.outlet_id, f[1],
                                            seats_or_four(f[2]));
            continue;
        }
        // An item needs the first eight columns, which makes f[2] to f[7] below valid to index
        // directly. The columns from index 8 on are optional and go through `field`. A row of an
        // unknown kind is skipped here as well.
        if (f[0] != "item" || f.size() < 8) continue;

        std::string category_id;
        if (auto known = categories.find(f[1]); known != categories.end()) {
            category_id = known->second;
        } else {
            category_id = base::new_uuid_v4();
            // The id is remembered only once its row is stored. After a failed insert, the next
            // item of that category tries again with a new id, and the display order keeps no gap.
            if (store::insert_category(conn, category_id, ids.business_id, f[1], display_order)) {
                ++display_order;
                categories.emplace(f[1], category_id);
            }
        }
        store::DemoItem item;
        item.id = base::new_uuid_v4();
        item.business_id = ids.business_id;
        item.category_id = category_id;
        item.name = f[2];
        item.description = f[3];
        item.base_price = decimal_or_zero(f[4]);
        item.tax_rate = decimal_or_zero(f[5]);
        item.tax_category = f[6].empty() ? "Food" : f[6];
        std::string inclusive = f[7];
        // Raises ASCII letters only, independent of the locale, so "true" and "True" both count.
        // Anything else, such as "yes" or "1", means the price does not include the tax.
        for (char& c : inclusive) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        item.tax_inclusive = inclusive == "TRUE";
        if (!store::insert_item(conn, item)) continue;
        if (!field(8).empty()) {
            (void)store::insert_variant(conn, base::new_uuid_v4(), ids.business_id, item.id, field(8),
                                        decimal_or_zero(field(9)));
        }
        if (!field(10).empty()) {
            (void)store::insert_addon(conn, base::new_uuid_v4(), ids.business_id, item.id, field(10),
                                      decimal_or_zero(field(11)));
        }
        if (!field(12).empty()) {
            // Pictures are fetched by background tasks because seeding runs under the writer lock,
            // which must not be held while waiting for the network.
            runtime::AppState* s = &state;
            const std::string business = ids.business_id;
            const std::string item_id = item.id;
            // A reference here, but the lambda captures it by value, so the task owns a copy of
            // the string. That matters because `f` is gone by the next row, possibly before the
            // task has run.
            const std::string& url = field(12);
            // The runner stops (and joins) its tasks before the state goes.
            (void)state.tasks().spawn("demo-image", [s, business, item_id, url](const runtime::StopSignal&) {
                download_demo_image(*s, business, item_id, url);
            });
        }
    }
}

}  // namespace

// --- Export files ------------------------------------------------------------

fs::path export_folder(const runtime::AppState& state) { return state.data_dir / "unsynced-exports"; }

fs::path default_unsynced_export_path(const runtime::AppState& state) {
    return outbox::default_export_path(state.data_dir, state.clock.now());
}

// Accepts only a file lying directly in the export folder under an export's name. With data folder
// D, "D/unsynced-exports/unsynced-sales-1.json" passes, while the same name in a subfolder fails
// because its parent differs. The check works on the text alone and does not look at the disk.
std::expected<fs::path, std::string> validate_export_path(const runtime::AppState& state, std::string_view text) {
    fs::path path{std::string(text)};
    const fs::path folder = path.parent_path();
    std::string name = path.filename().string();
    // An emptied name fails the prefix test below, so a name that is not valid UTF-8 takes the
    // ordinary refusal.
    if (!base::is_valid_utf8(name)) name.clear();
    // The folder is compared as written: a ".." that climbs out and back in
    // is no longer the export folder.
    const bool ok = !folder.empty() && folder == export_folder(state) && name.starts_with("unsynced-sales-") &&
                    name.ends_with(".json") && name.find("..") == std::string::npos;
    if (!ok) return std::unexpected("not an export path: " + std::string(text));
    return path;
}

// --- Switch-drain status -----------------------------------------------------

std::expected<nlohmann::ordered_json, std::string> switch_drain_status(runtime::AppState& state,
                                                                       const SyncCalls& sync) {
    // Puts together what a person needs to judge a pending switch: how much is queued, how much of
    // it cannot get through, and whether a sign-in for it exists. A queue that cannot be read is
    // an error; a name or id that is not found becomes null.
    db::DbPool& pool = *state.pool;

    auto next_retry = store::next_retry_at(pool);
    if (!next_retry) return std::unexpected("could not read the queue: " + next_retry.error().text());
    auto rows = store::drain_rows(pool);
    if (!rows) return std::unexpected("could not read the queue: " + rows.error().text());

    const std::int64_t pending = static_cast<std::int64_t>(rows->size());
    std::int64_t stuck = 0;
    std::optional<std::string> last_error;
    for (const auto& row : *rows) {
        // A later row overwrites an earlier one, so the text shown belongs to the last row with an
        // error in the order the store returns them.
        if (row.last_error) last_error = row.last_error;
        // Three refused batches are enough by themselves; the payload comparison below is needed
        // only for rows that were refused individually.
        bool is_stuck = row.batch_refusals >= 3;
        if (!is_stuck && row.refusals && row.refused_payload) {
            // Assumed true until shown otherwise, so refusals still count when the payload cannot
            // be read now. If it can be read and differs from what the cloud refused, the row is
            // not stuck, because the next upload sends something new.
            bool unchanged = true;
            if (sync.fetch_entity) {
                if (auto conn = pool.acquire()) {
                    const outbox::FetchOutcome now = fetch_on(sync, conn->get(), row.entity_type, row.entity_id);
                    if (now && now->has_value()) {
                        // With exceptions turned off, text that does not parse comes back as a
                        // discarded value, which counts as changed.
                        const nlohmann::json refused = nlohmann::json::parse(*row.refused_payload, nullptr, false);
                        unchanged = !refused.is_discarded() && refused == **now;
                    }
                }
            }
            const bool parent_missing = row.refusal && sync.is_parent_missing_error != nullptr &&
                                        sync.is_parent_missing_error(*row.refusal);
            // For an unchanged payload, five refusals are enough on their own, while three or four
            // count only if the refusal says a parent is missing. So 4 refusals for another reason
            // are not stuck, 4 with a missing parent are, and 2 never are.
            is_stuck = unchanged &&
                       (*row.refusals >= 5 || ((*row.refusals == 3 || *row.refusals == 4) && parent_missing));
        }
        if (is_stuck) ++stuck;
    }

    const std::optional<std::string> business_id = device::queue_business_id(state);
    const std::optional<std::string> business_name = business_id ? store::business_name(pool, *business_id)
                                                                 : std::nullopt;
    const std::optional<std::string> outlet_id = runtime::cloud_state_get(state, runtime::keys::kSelectedOutletId);
    const std::optional<std::string> outlet_name = outlet_id ? store::outlet_name(pool, *outlet_id) : std::nullopt;

    // Asked only in the branches where a credential or a token is present, so a missing sign-in is
    // reported in preference to a needed approval.
    const auto reapproval = [&]() -> std::optional<std::string> {
        auto reason = device::device_state_get(pool, runtime::keys::kDeviceReapprovalNeeded);
        if (!reason) return std::nullopt;
        return "This terminal needs to be approved again (" + *reason + ").";
    };
    std::optional<std::string> blocked;
    // An empty queue is never reported as blocked, whatever the state of the sign-in.
    if (pending > 0) {
        if (device::queue_token_business_check(state)) {
            if (device::load_device_credential(pool)) {
                blocked = reapproval();
            } else {
                const auto token = device::device_state_get(pool, runtime::keys::kSwitchDrainToken);
                const std::int64_t now = base::unix_seconds(state.clock.now());
                // Without a device credential, the stored drain token has to carry the upload. It
                // counts only if it is not a device token and the freshness call accepts it for
                // the business that owns the queue; if that call is not supplied, the token counts
                // as unusable.
                const bool usable = token && !device::is_device_token(*token) &&
                                    sync.device_token_fresh_for != nullptr &&
                                    sync.device_token_fresh_for(*token, business_id.value_or(""), now);
                if (!usable) {
                    blocked =
                        "No sign-in for the business being left is stored on this terminal, so its unsynced sales "
                        "cannot be uploaded.";
                }
            }
        } else if (!device::get_cloud_token(state)) {
            blocked = "This terminal is not signed in to the cloud.";
        } else {
            blocked = reapproval();
        }
    }
    const auto or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // The ordered type keeps the keys in the order they are assigned here.
    nlohmann::ordered_json status;
    status["pending"] = pending;
    status["stuck"] = stuck;
    status["switch_pending"] = device::queue_token_business_check(state);
    status["blocked_reason"] = or_null(blocked);
    status["business_id"] = or_null(business_id);
    status["business_name"] = or_null(business_name);
    status["outlet_id"] = or_null(outlet_id);
    status["outlet_name"] = or_null(outlet_name);
    status["sync_in_progress"] = state.sync_in_progress.load();
    status["last_error"] = or_null(last_error);
    status["next_retry_at"] = or_null(*next_retry);
    // Offered when nothing more can be expected to upload: the queue is blocked, or every row in
    // it is stuck. With 4 pending, 4 stuck offers it and 1 stuck does not unless the queue is
    // blocked. The test for pending > 0 is needed because an empty queue would otherwise match as
    // 0 == 0.
    status["escape_offered"] = pending > 0 && (blocked.has_value() || stuck == pending);
    return status;
}

// --- Clearing the business data ----------------------------------------------

std::expected<WipeOutcome, std::string> wipe_business_data(runtime::AppState& state,
                                                           const std::map<outbox::ExportKey, std::string>& expected,
                                                           const SyncCalls& sync) {
    // Deletes everything in one transaction, provided each queued row is in `expected` with the
    // same fingerprint. A queue that differs is not an error but an outcome with cleared = false
    // and the number of differing rows, so that the caller can export again. An empty map means
    // that nothing at all may be queued.
    db::DbPool& pool = *state.pool;
    if (!sync.fetch_entity) return std::unexpected(std::string(kSyncCallsMissing));

    // 1. The owner's sign-in survives the wipe; a device token does not.
    std::optional<std::string> stored;
    {
        // The block ends this connection's use before the wipe acquires its own, so one call does
        // not hold two of the pool's connections at once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("read token (" + conn.error().text() + ")");
        auto read = store::stored_cloud_token(conn->get());
        if (!read) return std::unexpected("read token (" + read.error().text() + ")");
        if (*read && !(*read)->empty()) stored = **read;
    }
    std::optional<std::string> keep;
    // The token in memory is preferred over the stored one. If neither is an owner's sign-in,
    // `keep` stays empty and the terminal ends up signed out.
    for (const auto& candidate : {state.cloud_token(), stored}) {
        if (candidate && !candidate->empty() && !device::is_device_token(*candidate)) {
            keep = candidate;
            break;
        }
    }

    // 2-4. One connection of the pool, foreign keys off on it alone, and the
    // writers' lock so that no batch of the writer runs meanwhile.
    auto pooled = pool.acquire();
    if (!pooled) return std::unexpected("acquire: " + pooled.error().text());
    // The connection is taken first and the writers' lock second, as in insert_demo_data. Keep the
    // two alike: with opposite orders and a drained pool, each could wait for what the other
    // holds.
    db::Connection& conn = pooled->get();
    std::lock_guard writers(pool.writer_lock());
    (void)conn.execute_batch("PRAGMA foreign_keys = OFF");
    const auto restore_foreign_keys = [&] { (void)conn.execute_batch("PRAGMA foreign_keys = ON"); };
    const auto fail = [&](std::string text) -> std::unexpected<std::string> {
        (void)conn.execute_batch("ROLLBACK");
        restore_foreign_keys();
        return std::unexpected(std::move(text));
    };
    // IMMEDIATE takes the database's write lock at once, so no other connection can queue a change
    // between the check below and the deletes. If it fails, there is no transaction to roll back.
    if (auto began = conn.execute_batch("BEGIN IMMEDIATE"); !began) {
        restore_foreign_keys();
        return std::unexpected("begin: " + began.error().text());
    }

    // 5-6. Only what the export holds may go.
    auto queued = store::queued_keys(conn);
    if (!queued) return fail("could not read the queue: " + queued.error().text());
    std::size_t changed = 0;
    for (const auto& row : *queued) {
        const auto it = expected.find({row.entity_type, row.entity_id});
        // The payload is read on the connection that holds the transaction, so the fingerprint
        // describes exactly what would be deleted. If A and B were exported, A was then edited and
        // C was queued, `changed` is 2. An exported row that has since left the queue is not
        // counted.
        const std::string now = outbox::sha256_fingerprint_hex(row.operation,
                                                               fetch_on(sync, conn, row.entity_type, row.entity_id));
        if (it == expected.end() || it->second != now) ++changed;
    }
    if (changed > 0) {
        (void)conn.execute_batch("ROLLBACK");
        restore_foreign_keys();
        return WipeOutcome{false, changed};
    }

    // 7. Every business table; one that cannot be emptied undoes the wipe,
    // so a clear never reads as done while data stayed behind.
    if (auto deleted = store::delete_business_tables(conn); !deleted) {
        const std::string text = "clear_business_data: failed to clear " + std::string(deleted.error().table) + ": " +
                                 deleted.error().error.text();
        log::warn(kCommandsTarget, "{}", text);
        return fail(text + "; nothing was cleared");
    }
    // 8. The next pull fetches everything.
    (void)store::reset_pull_cursors(conn);
    // 9-10. The terminal's identity stays, and the owner's sign-in.
    if (auto cleared = store::delete_unkept_state(conn); !cleared) {
        return fail("clear cloud_sync_state: " + cleared.error().text());
    }
    // Written after the state has been deleted, since the delete would otherwise take the token
    // along, and before the commit, so the sign-in is kept or the whole wipe is undone.
    if (keep) {
        if (auto kept = store::keep_owner_token(conn, *keep); !kept) {
            return fail("keep owner token (" + kept.error().text() + ")");
        }
    }
    // 11-13.
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
        return fail("commit the clear: " + committed.error().text());
    }
    // The token in memory changes only after the commit, so a wipe that was rolled back leaves
    // memory and database in agreement. An empty `keep` clears it.
    state.set_cloud_token(keep);
    restore_foreign_keys();
    log::info(kCommandsTarget, "Business data cleared for workspace switch");
    return WipeOutcome{true, 0};
}

// Gives the export's path as text, nullopt if there was nothing to export, or the reason for
// refusing. The pull lock is held until the return, so it also covers the release requests at the
// end. Every refusal comes before a wipe has committed; after that, the remaining steps no longer
// return an error.
std::expected<std::optional<std::string>, std::string> clear_business_data(runtime::AppState& state,
                                                                           const ClearRequest& request,
                                                                           const SyncCalls& sync) {
    // 1-2.
    std::optional<fs::path> path;
    if (request.export_path) {
        auto valid = validate_export_path(state, *request.export_path);
        if (!valid) return std::unexpected(valid.error());
        path = std::move(*valid);
    }
    std::optional<ExportOptions> options;
    // Empty `options` means that the caller did not agree to lose anything, and any queued change
    // then refuses the clear. The path is validated above in either case.
    if (request.allow_unsynced) options = ExportOptions{request.confirmed_count, path};

    // 3. No pull writes cloud rows while the terminal is being cleared.
    std::unique_lock pull(runtime::pull_lock(), std::defer_lock);
    // The lock is built unlocked so that this timed attempt does the waiting; taking it in the
    // constructor would wait without limit.
    if (!runtime::try_pull_lock_for(pull, kPullLockWait)) return std::unexpected(std::string(kSyncInProgress));

    // 4.
    std::optional<outbox::UnsyncedExportResult> exported;
    if (!options) {
        auto n = store::count_pending_sync(*state.pool);
        if (!n) return std::unexpected("could not check for unsynced sales: " + n.error().text());
        // An early answer that spares the wipe. It is not sufficient by itself, since a sale can
        // be queued right after the count, which is why the wipe checks again under its write
        // lock.
        if (*n > 0) return std::unexpected(unsynced_text(*n));
    } else {
        auto done = export_queue_for_clear(state, *options, sync);
        if (!done) return std::unexpected(done.error());
        exported = std::move(*done);
    }

    // 5. Before the wipe deletes it.
    const std::optional<device::DeviceCredential> credential = device::load_device_credential(*state.pool);

    // 6.
    for (int attempts = 0;; ++attempts) {
        // Each round wipes with the latest fingerprints and, if refused, exports again. The
        // confirmed count is tested at each export, so a queue growing past it ends the loop with
        // QUEUE_GREW before the tries are used up.
        if (attempts == kWipeAttempts) return std::unexpected(std::string(kRetriesUsedUp));
        auto wiped = wipe_business_data(state,
                                        exported ? exported->fingerprints : std::map<outbox::ExportKey, std::string>{},
                                        sync);
        if (!wiped) return std::unexpected(wiped.error());
        if (wiped->cleared) break;
        // Without an export the map was empty, so every queued row counted as changed and this
        // number is the full count of unsynced changes.
        if (!options) return std::unexpected(unsynced_text(static_cast<std::int64_t>(wiped->changed)));
        auto again = export_queue_for_clear(state, *options, sync);
        if (!again) return std::unexpected(again.error());
        // This can become empty if the queue drained in the meantime; the next wipe then requires
        // the queue to be empty.
        exported = std::move(*again);
    }
    // Run after the commit, as it is after the seed in insert_demo_data, so that the sockets are
    // judged against the new state and not the cleared one.
    access::load_role_perms(state);
    // The members went with the business: their open sockets go too.
    access::end_refused_live_sockets(state);

    // 7-8.
    if (credential) release_device_credential(state, *credential);
    if (!exported) return std::nullopt;
    std::string shown = exported->path.string();
    telemetry::log_event("Discarded " + std::to_string(exported->row_count) +
                             " unsynced change(s) on a switch; exported first to " + shown,
                         telemetry::DeviceLogLevel::warn);
    return shown;
}

// --- Demo data -----------------------------------------------------------------

std::string demo_owner_password() {
    const char* configured = std::getenv("PLIVON_DEMO_OWNER_PASSWORD");
    // A variable that is set but empty counts as not set.
    if (configured != nullptr && *configured != '\0') return configured;
    return std::string(kDefaultDemoPassword);
}

namespace {

// Deletes every business table's rows, the pull cursors and the cloud state
// but the device secret, in one transaction (foreign keys off for it, since
// the tables go in no particular order). Gives the tables that held rows.
std::expected<std::vector<store::TableCleared>, std::string> clear_for_demo(db::Connection& conn) {
    if (auto off = conn.execute_batch("PRAGMA foreign_keys = OFF"); !off)
        return std::unexpected("could not clear the old data: " + off.error().text());
    const auto failed = [&](const db::DbError& e) {
        (void)conn.execute_batch("ROLLBACK");
        (void)conn.execute_batch("PRAGMA foreign_keys = ON");
        return std::unexpected("could not clear the old data: " + e.text());
    };
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return failed(begun.error());
    auto tables = store::delete_business_tables(conn);
    if (!tables) return failed(tables.error().error);
    if (auto r = store::reset_pull_cursors(conn); !r) return failed(r.error());
    if (auto r = store::delete_state_but_secret(conn); !r) return failed(r.error());
    if (auto r = conn.execute_batch("COMMIT"); !r) return failed(r.error());
    (void)conn.execute_batch("PRAGMA foreign_keys = ON");
    // Leaves only tables that really lost rows: with 12 orders and 0 bills deleted, only the
    // orders are reported.
    std::erase_if(*tables, [](const store::TableCleared& t) { return t.rows <= 0; });
    // The dereferenced value is not a plain local, so the vector would be copied here without the
    // move.
    return std::move(*tables);
}

// "12 orders, 10 bills, ..." of the tables a seed emptied, or "nothing".
std::string replaced_text(const std::vector<store::TableCleared>& replaced) {
    if (replaced.empty()) return "nothing";
    std::string text;
    for (const store::TableCleared& t : replaced) {
        if (!text.empty()) text += ", ";
        text += std::to_string(t.rows) + " " + std::string(t.table);
    }
    return text;
}

}  // namespace

// Wipes the terminal and seeds a demo business, then returns JSON with its ids, the deleted row
// counts and a token. All that can be refused beforehand (unsynced changes, a failing hash) is
// checked before anything is deleted. The clear commits by itself; the account, the roles and the
// catalogue are written after it in steps of their own, of which only a failing account insert is
// returned as an error.
std::expected<std::string, std::string> insert_demo_data(runtime::AppState& state, std::string_view catalogue) {
    db::DbPool& pool = *state.pool;
    // Never throws away changes the cloud has not received.
    auto pending = store::count_pending_sync(pool);
    if (!pending) return std::unexpected("could not check for unsynced sales: " + pending.error().text());
    if (*pending > 0) return std::unexpected(unsynced_text(*pending));

    // The hash first: it takes a while, and a failure then wipes nothing.
    auto hash = access::hash_password(demo_owner_password(), 12);
    if (!hash) return std::unexpected(hash.error());

    auto pooled = pool.acquire();
    if (!pooled) return std::unexpected(pooled.error().text());
    db::Connection& conn = pooled->get();
    const SeedIds ids{base::new_uuid_v4(), base::new_uuid_v4()};
    store::DemoAccount account;
    account.organization_id = base::new_uuid_v4();
    account.business_id = ids.business_id;
    account.outlet_id = ids.outlet_id;
    account.user_id = base::new_uuid_v4();
    account.email = std::string(kDemoOwnerEmail);
    account.password_hash = std::move(*hash);
    account.name = "Morvessa";
    account.user_name = "Drosket Demo";
    std::vector<store::TableCleared> replaced;
    {
        // Writes on a pooled connection queue behind the writer's batches.
        std::lock_guard writers(pool.writer_lock());
        // The old data goes all at once or not at all: a demo business
        // seeded beside half of the old one would be neither.
        auto cleared = clear_for_demo(conn);
        if (!cleared) return std::unexpected(cleared.error());
        replaced = std::move(*cleared);
        // The mode is stored first and set in memory and in the device log only once that worked,
        // so a failed write does not leave the running program in a mode the database does not
        // know.
        if (auto local = store::store_local_mode(conn); !local) return std::unexpected(local.error().text());
        state.set_app_mode("local");
        telemetry::set_device_log_local_mode(true);

        if (auto inserted = store::insert_demo_account(conn, account); !inserted) {
            return std::unexpected(inserted.error().text());
        }

        // The built-in roles, all or none.
        if (conn.execute_batch("BEGIN IMMEDIATE")) {
            bool ok = true;
            for (const auto& role : access::default_role_templates()) {
                std::string permissions = "[]";
                // Dumping JSON throws on text that is not valid UTF-8. The role is then stored
                // with an empty permission list, which grants nothing extra.
                try {
                    permissions = nlohmann::json(role.permissions).dump();
                } catch (const std::exception&) {
                    permissions = "[]";
                }
                if (!store::insert_role(conn, base::new_uuid_v4(), ids.business_id, role.name, role.slug,
                                        permissions)) {
                    ok = false;
                    break;
                }
            }
            if (!ok || !conn.execute_batch("COMMIT")) (void)conn.execute_batch("ROLLBACK");
        }
        (void)runtime::cloud_state_put(conn, runtime::keys::kSelectedBusinessId, ids.business_id);
        (void)runtime::cloud_state_put(conn, runtime::keys::kSelectedOutletId, ids.outlet_id);
        seed_catalogue(state, conn, ids, catalogue);
    }
    // Handed back early, so the steps below do not run while this call still occupies a pooled
    // connection.
    pooled->release();
    access::load_role_perms(state);

    // Built from the same ids the seed has just stored, so the caller is signed in as the new
    // owner without entering the password.
    const access::Claims claims = access::new_claims(account.user_id, account.organization_id, ids.business_id,
                                                     ids.outlet_id, "owner", std::nullopt, 30, state.clock.now());
    auto token = access::sign_token(claims, state.jwt_secret);
    if (!token) return std::unexpected(token.error());
    // The seed replaced whatever the till held: the owner is told what went,
    // in the log and in the reply, not only that the demo is in.
    log::info(kCommandsTarget, "Demo data seeded successfully for business {}", ids.business_id);
    if (replaced.empty()) {
        log::info(kCommandsTarget, "The demo data replaced no earlier data (the till was empty)");
    } else {
        log::warn(kCommandsTarget, "The demo data replaced the till's earlier data, deleted: {}",
                  replaced_text(replaced));
    }
    nlohmann::json rows = nlohmann::json::object();
    // One key per emptied table, such as "orders": 12; the object stays empty when the terminal
    // held nothing.
    for (const store::TableCleared& t : replaced) rows[std::string(t.table)] = t.rows;
    const nlohmann::json reply{{"business_id", ids.business_id},
                               {"outlet_id", ids.outlet_id},
                               {"replaced", std::move(rows)},
                               {"token", *token}};
    return reply.dump();
}

// Runs as a task after the item is stored, with no caller to answer, so each failure ends in a log
// line and the item stays in the catalogue.
void download_demo_image(runtime::AppState& state, const std::string& business_id, const std::string& item_id,
                         const std::string& image_url) {
    // The text can include an address from the catalogue, hence the wrapper for untrusted text
    // around it.
    const auto failed = [&](const std::string& text) {
        log::warn(kCommandsTarget, "Demo image download failed for {}: {}", item_id, log::untrusted(text));
    };
    // Only the cloud's own pictures: an address from a data row never makes
    // the till fetch from anywhere else.
    std::string base = state.cloud_api_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The slash after the base matters. For a base "X", "X/p.png" passes and "Xtra/p.png" does
    // not, though it starts with the same letters. An empty base is refused separately, since any
    // address beginning with a slash would match it.
    if (base.empty() || !image_url.starts_with(base + "/")) {
        failed("the address is not on the cloud API (" + base + ")");
        return;
    }
    // A client of its own, so the size cap applies to this download and not to the shared client's
    // requests.
    cloud::HttpClient::Options options;
    options.max_body_bytes = kDemoImageMaxBytes;
    const cloud::HttpClient client(options);
    auto reply = client.get(image_url);
    if (!reply) {
        failed(cloud::network_error_text(image_url, reply.error()));
        return;
    }
    if (!reply->is_success()) {
        failed("HTTP " + cloud::status_line_text(reply->status));
        return;
    }
    if (auto stored = images::store_item_picture(state, business_id, item_id, reply->body); !stored) {
        failed(stored.error());
    }
}

// --- The window's save of an export ------------------------------------------

std::expected<void, std::string> write_export_content(const fs::path& path, std::string_view content) {
    const auto os_error = [](int code) { return std::error_code(code, std::generic_category()).message(); };
    // A new file can be read and written by its owner alone. O_TRUNC empties an existing one, so
    // shorter content leaves no old tail behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::size_t done = 0;
    // write may take fewer bytes than it was given: if 4 of 10 go out, the next call starts at
    // offset 4 with 6 left. An interrupted call is repeated from the same offset, and empty
    // content just leaves an empty file.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which can overwrite errno and hide the real cause.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so success is returned only after
    // this has passed.
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace plivon::business_data
