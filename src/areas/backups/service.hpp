#pragma once
// Backups of the outlet database and the restore of one.
//
// A backup is a self-contained SQLite copy of the live database, taken with
// VACUUM INTO on one pooled connection: it reads one snapshot in a single
// read transaction while the tills keep writing (the log lets writers go on,
// and no writer waits for it), and writes a compacted file. SQLite's online
// backup API would have to copy the whole file in one step to get the same
// snapshot (copied in pieces it starts again each time another connection
// writes, which on a busy till is always), and it copies free pages too.
//
// The copy leaves out what belongs to this terminal alone: the device and
// pairing secrets, the switch-drain token, the token-signing secret, and a
// device token stored as the cloud token (an owner's sign-in token stays).
// Two series share the backup folder, one file per local date and one per
// ISO week, each pruned to its size after every write. Writes are one at a
// time in the process, so two never share a temporary file.
//
// A restore refuses the tills' writes from its start (503, try again), copies
// the chosen file and its side files through descriptors it checked into a
// folder of its own, where SQLite takes in what the write-ahead log holds
// (only regular files, and every read of them bounded), checks the copy
// (file, schema history and the whole schema that history makes, bill
// numbering), carries this terminal's
// identity into it (device keys, the signing secret, the application mode),
// closes the live database and puts the copy in its place, after which the
// program starts again on it. A stop before the swap leaves the old
// database; one after it ends the program on the new one.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "areas/backups/files.hpp"
#include "areas/backups/records.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "platform/startup_status.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::backups {

enum class BackupKind { daily, weekly };

// How often the scheduler checks whether a backup is due.
inline constexpr std::chrono::seconds kBackupCheckInterval{3600};

// The state's clock read in the PC's local time.
LocalStamp local_now(const runtime::AppState& state);

// --- settings (cloud_sync_state; read afresh on every call, never failing) ---

bool read_backup_enabled(db::DbPool& pool);
std::int64_t read_daily_retain(db::DbPool& pool);
std::int64_t read_weekly_retain(db::DbPool& pool);
std::optional<std::string> read_preferred_time(db::DbPool& pool);
// A retain value: signed 64-bit decimal, optional leading sign, digits only.
std::optional<std::int64_t> parse_retain(std::string_view text);
// The stored folder when not blank, else `backups` in the data folder;
// created when missing.
std::filesystem::path resolve_backup_folder(const runtime::AppState& state);
// Why the server cannot keep backups in `folder` (made when missing), with
// what a service's unit needs to allow it; none when a file can be made and
// removed there.
std::optional<std::string> backup_folder_refusal(const std::filesystem::path& folder);
std::expected<void, std::string> backup_state_set(db::DbPool& pool, std::string_view key, std::string_view value);

// --- writing ---

// Free space the tills keep: a backup that would leave less than this free
// beside the database (after its copy) is skipped.
inline constexpr std::uint64_t kTillSpaceReserve = 64ull * 1024 * 1024;

// Where a copy is made before it is whole: the data folder, 0600. Cleared at
// each start with the series' temporary files in the backup folder.
inline constexpr std::string_view kPartialBackupFileName = "backup-partial.db";
std::filesystem::path partial_backup_path(const std::filesystem::path& data_dir);
void clear_partial_backups(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// The free bytes of the file system holding a path (none when unknown).
// Tests set their own figure; null goes back to the file system's.
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path&);
void set_free_space_probe(FreeSpaceProbe probe);
std::optional<std::uint64_t> free_space_at(const std::filesystem::path& path);

// Writes one backup file under `name` in the backup folder, stores the
// series' progress key and prunes both series. The copy is made in the data
// folder and moved in once its secrets are stripped; it is not begun when it
// would not fit (see kTillSpaceReserve), and a failed one is removed. The
// full path, or the failing step's text. A raised `stop` ends the copy at
// once and removes it (a refusal); one raised before it begins begins none.
std::expected<std::filesystem::path, std::string> write_backup(runtime::AppState& state, std::string_view name,
                                                               BackupKind kind,
                                                               const runtime::StopSignal* stop = nullptr);

// Writes the day's and then the week's backup when due; the week's is not
// begun once `stop` is raised.
std::expected<void, std::string> check_backup_due(runtime::AppState& state, const runtime::StopSignal* stop = nullptr);

// The scheduler's body: clears an abandoned restore copy (with the folders
// of its source's copies) and unfinished backup copies, checks at once,
// then every `interval` on the grid it started on (missed checks are
// skipped), until stopped.
void run_backup_scheduler(runtime::AppState& state, const runtime::StopSignal& stop,
                          std::chrono::milliseconds interval = kBackupCheckInterval);
// Starts it as the background task "backup-scheduler".
void start_backup_scheduler(runtime::AppState& state);

// --- the backup screen ---

BackupSettings get_backup_config(runtime::AppState& state);

struct BackupConfigChange {
    bool enabled = true;
    std::optional<std::string> folder;
    std::int64_t daily_retain = 3;
    std::int64_t weekly_retain = 2;
    std::optional<std::string> preferred_time;
};
std::expected<void, std::string> set_backup_config(runtime::AppState& state, const BackupConfigChange& change);

// Writes the day's and the week's file now, whether backups are on or not;
// their two paths, daily first. A raised `stop` cuts the copy short and
// begins no other.
std::expected<std::array<std::string, 2>, std::string> run_backup_now(runtime::AppState& state,
                                                                      const runtime::StopSignal* stop = nullptr);

BackupList list_backups(runtime::AppState& state);

// --- restore ---

// The order of bill numbers: more characters is greater, then bytes.
int compare_bill_numbers(std::string_view a, std::string_view b);
// The number without its trailing ASCII digits.
std::string_view bill_series_prefix(std::string_view bill_number);
std::string describe_bill_series_regression(const BillSeriesConflict& conflict);
std::string bill_regression_message(const std::vector<BillSeriesConflict>& conflicts);

// Turns the prepared copy into the live database (see the top of the file):
// the keys of the copy whose values were dropped, or why nothing was
// replaced. From the close of the live pool on, the program must start
// again, also after a `restart_required` refusal.
// A raised `stop` ends it, nothing changed, as long as the live pool is open.
std::expected<std::vector<std::string>, RestoreError> restore_from_backup(runtime::AppState& state,
                                                                          const std::filesystem::path& staging,
                                                                          bool confirm_bill_numbers,
                                                                          const runtime::StopSignal* stop = nullptr);

// How long a restore waits for its source to answer (the end of a check, a
// piece of its copy) before it gives up on it; 30 s unless a test sets it.
void set_source_stall_limit(std::chrono::milliseconds limit);

// What the start tells the tills of a restore it undid (the restored
// database did not open, so the one it replaced was put back): a warning in
// the log, a notification for every business, and the notice it returns for
// the start-up status. Each says why, where the restored file was set aside
// and how large it is, and, when the free space left beside the database is
// below the tills' reserve (kTillSpaceReserve), says so.
platform::StartupNotice announce_restore_undone(runtime::AppState& state, const db::RestoreUndone& undone);

// Waits up to `grace` for the reads of sources that restores gave up on (told
// to stop, each ends at its next piece) and joins their threads; logs each
// one still held by the system then, which the end of the process takes with
// it. The number still running. The program's stop calls it.
std::size_t end_restore_steps(std::chrono::milliseconds grace);

struct RestoreRequest {
    std::string path;
    std::optional<std::string> source;  // "internal" (default), "public", "staged"
    bool confirm_bill_numbers = false;
    // The program's stop: raised, the restore ends before the swap with
    // nothing changed.
    const runtime::StopSignal* stop = nullptr;
};
// The restore command: refuses in cloud mode, prepares the copy in the data
// folder (or takes the one an earlier attempt left, for "staged"), runs the
// restore and logs it. On success the caller restarts the program. One
// restore runs at a time; another one meanwhile is refused. A restore that
// gave up on its source holds nothing once it has answered: the next one may
// begin at once.
std::expected<void, RestoreError> restore_backup(runtime::AppState& state, const RestoreRequest& request);

}  // namespace plivon::backups
