// The restore of a backup: checks on the prepared copy, the terminal's
// identity carried into it, and the swap.

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "areas/backups/files.hpp"
#include "areas/backups/records.hpp"
#include "areas/backups/service.hpp"
#include "areas/backups/source.hpp"
#include "areas/backups/store.hpp"
#include "areas/notifications/service.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "device/claim_readers.hpp"
#include "platform/startup_status.hpp"
#include "runtime/app_state.hpp"
#include "runtime/keys.hpp"
#include "runtime/kv.hpp"
#include "runtime/tasks.hpp"
#include "runtime/write_gate.hpp"  // NOLINT(misc-include-cleaner): WriteGate is used through AppState's pointer

namespace plivon::backups {
namespace fs = std::filesystem;
namespace keys = runtime::keys;

namespace {

constexpr std::string_view kRestoreTarget = log::target::kBackup;

RestoreError restore_error(std::string code, std::string message) {
    RestoreError e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}
std::unexpected<RestoreError> refuse(std::string code, std::string message) {
    return std::unexpected(restore_error(std::move(code), std::move(message)));
}

// One restore at a time: two would share the one prepared copy.
std::atomic<bool>& restore_running() {
    static std::atomic<bool> running{false};
    return running;
}

bool metadata_readable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kRestoreStoppedText =
    "The restore was cut short because the program is stopping. Nothing was changed.";

// How long a restore waits for the writes already running when it starts.
constexpr auto kWriteDrainLimit = std::chrono::seconds(10);

// Refuses new writes and waits for the running ones, a tenth of a second at a
// time so a stop is seen at once.
std::expected<void, RestoreError> hold_writes(runtime::AppState& state, const runtime::StopSignal* stop) {
    if (!state.write_gate) return {};
    const auto until = std::chrono::steady_clock::now() + kWriteDrainLimit;
    while (!state.write_gate->refuse_writes(std::chrono::milliseconds(100))) {
        if (stop != nullptr && stop->stop_requested()) {
            return std::unexpected(restore_error("restore_failed", std::string(kRestoreStoppedText)));
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::unexpected(
                restore_error("restore_failed",
                              "The tills' writes did not finish in time, so the restore did not start. Nothing "
                              "was changed. Try again."));
        }
    }
    return {};
}

RestoreError restore_not_replaced_error(std::string_view reason) {
    return restore_error("restart_required",
                         "The database was NOT replaced \u2014 your data is unchanged (" + std::string(reason) +
                             "). The app has already closed its database connection, though, so close it and open "
                             "it again before carrying on.");
}

std::expected<bool, std::string> table_exists(db::Connection& conn, std::string_view name) {
    auto exists = store::table_exists(conn, name);
    if (!exists) return std::unexpected("schema check: " + exists.error().text());
    return *exists;
}

// The sign-in keys (the signing secret among them), the terminal settings
// keys and the device keys.
constexpr std::array<std::string_view, 4> kSignInKeys{keys::kCloudAuthToken, keys::kSelectedOutletId,
                                                      keys::kSelectedBusinessId, keys::kJwtSecret};
constexpr std::array<std::string_view, 3> kTerminalSettingKeys{keys::kLocalCounterId, keys::kLocalCounterPrefix,
                                                               keys::kIsDeauthorized};
constexpr std::array<std::string_view, 3> kDeviceKeys{keys::kDeviceInstallId, keys::kDeviceId, keys::kDeviceSecret};

using ValueMap = std::map<std::string, std::string, std::less<>>;

struct TerminalIdentity {
    std::optional<std::string> app_mode;
    ValueMap sign_in;
    ValueMap settings;
    ValueMap device;
};

std::optional<std::string> value_of(const ValueMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::expected<TerminalIdentity, std::string> read_identity_keys(db::Connection& conn) {
    TerminalIdentity identity;
    auto has_state = table_exists(conn, "cloud_sync_state");
    if (!has_state) return std::unexpected(has_state.error());
    if (*has_state) {
        const auto read = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
            auto v = runtime::cloud_state_read(conn, key);
            if (!v) return std::unexpected("read cloud_sync_state." + std::string(key) + ": " + v.error().text());
            return *v;
        };
        for (std::string_view key : kSignInKeys) {
            auto v = read(key);
            if (!v) return std::unexpected(v.error());
            if (*v) identity.sign_in.emplace(key, **v);
        }
        for (std::string_view key : kDeviceKeys) {
            auto v = read(key);
            if (!v) return std::unexpected(v.error());
            if (*v) identity.device.emplace(key, **v);
        }
        auto mode = read(keys::kAppMode);
        if (!mode) return std::unexpected(mode.error());
        identity.app_mode = *mode;
    }
    auto has_settings = table_exists(conn, "app_settings");
    if (!has_settings) return std::unexpected(has_settings.error());
    if (*has_settings) {
        for (std::string_view key : kTerminalSettingKeys) {
            auto v = runtime::app_setting_get(conn, key);
            if (!v) return std::unexpected("read app_settings." + std::string(key) + ": " + v.error().text());
            if (*v) identity.settings.emplace(key, **v);
        }
    }
    return identity;
}

std::expected<void, std::string> scrub_keys(db::Connection& conn, std::string_view table,
                                            const std::vector<std::string>& keys_to_remove) {
    if (keys_to_remove.empty()) return {};
    auto exists = table_exists(conn, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    for (const auto& key : keys_to_remove) {
        auto removed = table == "app_settings" ? runtime::app_setting_delete(conn, key)
                                               : runtime::cloud_state_delete(conn, key);
        if (!removed) return std::unexpected("scrub " + std::string(table) + ": " + removed.error().text());
    }
    return {};
}

// Carries this terminal's identity into the copy; the keys dropped, in the
// order examined.
std::expected<std::vector<std::string>, std::string> carry_identity(db::Connection& copy, const TerminalIdentity& live,
                                                                    const TerminalIdentity& snapshot) {
    std::vector<std::string> dropped;
    std::vector<std::string> state_removals;
    std::vector<std::string> settings_removals;
    std::optional<std::string> device_token;
    std::optional<std::string> signing_secret;
    const auto drop_state = [&](std::string_view key) { dropped.push_back("cloud_sync_state." + std::string(key)); };

    for (std::string_view key : kSignInKeys) {
        const auto live_value = value_of(live.sign_in, key);
        const auto copy_value = value_of(snapshot.sign_in, key);
        if (key == keys::kJwtSecret) {
            // The running database's signing secret stays, so the tokens the
            // tills hold stay valid; a different secret in the copy is
            // dropped for it.
            if (copy_value && copy_value != live_value) drop_state(key);
            if (live_value) {
                signing_secret = live_value;
            } else if (copy_value) {
                state_removals.emplace_back(key);
            }
            continue;
        }
        if (key == keys::kCloudAuthToken && !copy_value && live_value) {
            if (device::is_device_token(*live_value)) {
                device_token = live_value;
            } else {
                drop_state(key);
            }
            continue;
        }
        if (copy_value == live_value) continue;
        if (copy_value) {
            state_removals.emplace_back(key);
            drop_state(key);
            continue;
        }
        drop_state(key);
    }
    for (std::string_view key : kTerminalSettingKeys) {
        const auto live_value = value_of(live.settings, key);
        const auto copy_value = value_of(snapshot.settings, key);
        if (copy_value == live_value) continue;
        dropped.push_back("app_settings." + std::string(key));
        if (copy_value) settings_removals.emplace_back(key);
    }
    if (auto r = scrub_keys(copy, "cloud_sync_state", state_removals); !r) return std::unexpected(r.error());
    if (auto r = scrub_keys(copy, "app_settings", settings_removals); !r) return std::unexpected(r.error());

    if (signing_secret) {
        if (auto r = runtime::cloud_state_put(copy, keys::kJwtSecret, *signing_secret); !r) {
            return std::unexpected("carry jwt_secret: " + r.error().text());
        }
    }
    for (std::string_view key : kDeviceKeys) {
        const auto live_value = value_of(live.device, key);
        const auto copy_value = value_of(snapshot.device, key);
        if (copy_value && copy_value != live_value) drop_state(key);
        if (live_value) {
            if (auto r = runtime::cloud_state_put(copy, key, *live_value); !r) {
                return std::unexpected("carry " + std::string(key) + ": " + r.error().text());
            }
        } else if (auto r = scrub_keys(copy, "cloud_sync_state", {std::string(key)}); !r) {
            return std::unexpected(r.error());
        }
    }
    if (device_token && dropped.empty()) {
        if (auto r = runtime::cloud_state_put(copy, keys::kCloudAuthToken, *device_token); !r) {
            return std::unexpected("carry cloud_auth_token (" + r.error().text() + ")");
        }
    }
    if (live.app_mode) {
        if (auto r = runtime::cloud_state_put(copy, keys::kAppMode, *live.app_mode); !r) {
            return std::unexpected("set app_mode: " + r.error().text());
        }
    } else if (auto r = runtime::cloud_state_delete(copy, keys::kAppMode); !r) {
        return std::unexpected("clear app_mode: " + r.error().text());
    }
    return dropped;
}

// "database change 50 (shift unpaid index)", or for several
// "database changes 1 (initial), 2 (cgst sgst) ... and 3 more".
std::string changes_text(const std::vector<std::int64_t>& versions) {
    constexpr std::size_t kNamed = 5;
    std::string text = versions.size() == 1 ? "database change " : "database changes ";
    for (std::size_t i = 0; i < versions.size() && i < kNamed; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(versions[i]);
        for (const auto& m : db::embedded_migrations()) {
            if (m.version == versions[i]) text += " (" + m.description + ")";
        }
    }
    if (versions.size() > kNamed) text += fmt::format(" and {} more", versions.size() - kNamed);
    return text;
}

// The schema check: the copy's migration history must be one this build
// keeps as it is. The start runs the migrations on the restored file, and a
// history it refuses (a change of another version, a change recorded
// unfinished or with another checksum) makes it set the file aside and
// begin with an empty database; a change missing below the latest would be
// run on a schema that may already hold it.
std::expected<void, std::string> check_schema(db::Connection& copy) {
    auto has_ledger = table_exists(copy, db::kLedgerTable);
    if (!has_ledger) return std::unexpected(has_ledger.error());
    if (!*has_ledger) {
        return std::unexpected(std::string(
            "This file has no migration history, so there is no way to tell which version of Plivon wrote it. "
            "Restoring it would leave the app unable to open its own database."));
    }
    auto faults = db::check_ledger(copy);
    if (!faults) return std::unexpected("read migration versions: " + faults.error().text());
    if (!faults->unknown.empty()) {
        return std::unexpected(
            "This backup was written by a newer version of Plivon (it carries database change " +
            std::to_string(faults->unknown.front()) +
            ", which this version does not have). Restoring it would leave the app unable to open the database, and "
            "it would start again with an empty one. Update Plivon on this terminal first, then restore.");
    }
    if (!faults->any()) return {};
    std::vector<std::string> found;
    const auto plural = [](const std::vector<std::int64_t>& v) { return v.size() == 1 ? "is" : "are"; };
    for (const auto& version : faults->malformed) {
        found.push_back(version ? "a database change is recorded under the version " + base::utf8_lossy(*version) +
                                      ", which is not a whole number"
                                : std::string("a database change is recorded without a version"));
    }
    if (!faults->partial.empty()) {
        found.push_back(changes_text(faults->partial) + " " + plural(faults->partial) +
                        " recorded as not applied in full");
    }
    if (!faults->modified.empty()) {
        found.push_back(changes_text(faults->modified) + " " + plural(faults->modified) +
                        " recorded with another checksum than this version's");
    }
    if (!faults->missing.empty()) {
        found.push_back(changes_text(faults->missing) + " " + plural(faults->missing) +
                        " missing from its history, though later ones are there");
    }
    std::string text = "This backup's record of database changes is not one this version of Plivon keeps (";
    for (std::size_t i = 0; i < found.size(); ++i) text += (i > 0 ? "; " : "") + found[i];
    return std::unexpected(text +
                           "). Restoring it would leave the app unable to open the database, and it would start "
                           "again with an empty one. It was changed outside Plivon, so it was not restored. Nothing "
                           "was changed.");
}

// The whole schema of a database: each table with its text, its columns and
// its indexes (those of its constraints too), and the text of every index,
// trigger and view.
struct TableShape {
    std::string sql;
    std::vector<std::string> columns;  // "name: type, constraints", in order
};
struct SchemaShape {
    std::map<std::string, TableShape, std::less<>> tables;
    std::map<std::string, std::string, std::less<>> indexes;  // name -> "on table ...: sql"
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> code;  // trigger or view -> type, sql
};

std::string column_text(const store::TableColumn& c) {
    std::string text = c.name + " " + (c.type.empty() ? std::string("(no type)") : c.type);
    if (c.notnull != 0) text += " NOT NULL";
    if (c.dflt_value) text += " DEFAULT " + *c.dflt_value;
    if (c.pk != 0) text += " PRIMARY KEY (" + std::to_string(c.pk) + ")";
    if (c.hidden != 0) text += " hidden (" + std::to_string(c.hidden) + ")";
    return text;
}

std::expected<SchemaShape, std::string> read_shape(db::Connection& conn) {
    auto rows = store::schema_objects(conn);
    if (!rows) return std::unexpected("schema check: " + rows.error().text());
    SchemaShape shape;
    for (auto& row : *rows) {
        if (row.type == "table") {
            TableShape table;
            table.sql = row.sql.value_or("");
            auto columns = store::table_columns(conn, row.name);
            if (!columns) return std::unexpected("schema check: " + columns.error().text());
            for (const auto& c : *columns) table.columns.push_back(column_text(c));
            auto indexes = store::table_indexes(conn, row.name);
            if (!indexes) return std::unexpected("schema check: " + indexes.error().text());
            for (const auto& i : *indexes) {
                std::string text = "on " + row.name + (i.is_unique != 0 ? " unique" : "") + " (" + i.columns + ")";
                if (i.partial != 0) text += " partial";
                text += " from " + i.origin;
                // An index of a constraint has no text of its own; a made one
                // adds its text below.
                shape.indexes[i.name] += text;
            }
            shape.tables.emplace(std::move(row.name), std::move(table));
        } else if (row.type == "index") {
            shape.indexes[row.name] += ": " + row.sql.value_or("");
        } else {
            shape.code.emplace(std::move(row.name), std::make_pair(std::move(row.type), row.sql.value_or("")));
        }
    }
    return shape;
}

// The shape the migrations up to `version` make, built once per version on
// a database in memory.
std::expected<SchemaShape, std::string> migrated_shape(std::optional<std::int64_t> version) {
    static std::mutex mutex;
    static std::map<std::int64_t, SchemaShape> built;
    const std::int64_t key = version.value_or(0);
    std::lock_guard lock(mutex);
    if (auto it = built.find(key); it != built.end()) return it->second;
    auto conn = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) return std::unexpected("build the reference schema: " + conn.error().text());
    (void)(*conn)->execute_batch("PRAGMA foreign_keys = OFF");
    if (version) {
        // The runner makes its ledger before the first migration.
        if (auto ledger = (*conn)->execute_batch(db::ledger_table_sql()); !ledger) {
            return std::unexpected("build the reference schema: " + ledger.error().text());
        }
        for (const auto& m : db::embedded_migrations_up_to(*version)) {
            if (auto ran = (*conn)->execute_batch(m.sql); !ran) {
                return std::unexpected("build the reference schema (" + std::to_string(m.version) +
                                       "): " + ran.error().text());
            }
        }
    }
    auto shape = read_shape(**conn);
    if (!shape) return std::unexpected(shape.error());
    return built.emplace(key, std::move(*shape)).first->second;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& p : parts) {
        if (!text.empty()) text += separator;
        text += p;
    }
    return text;
}

// How a table of the copy differs from the one its history makes.
void compare_table(const std::string& name, const TableShape& expected, const TableShape& found,
                   std::vector<std::string>& differences) {
    const auto column_name = [](const std::string& text) { return text.substr(0, text.find(' ')); };
    std::map<std::string, std::string> expected_columns, found_columns;
    for (const auto& c : expected.columns) expected_columns.emplace(column_name(c), c);
    for (const auto& c : found.columns) found_columns.emplace(column_name(c), c);
    std::vector<std::string> column_differences;
    for (const auto& [column, text] : expected_columns) {
        const auto it = found_columns.find(column);
        if (it == found_columns.end()) {
            column_differences.push_back("column " + column + " is missing");
        } else if (it->second != text) {
            column_differences.push_back("column " + it->second + " should be " + text);
        }
    }
    for (const auto& [column, text] : found_columns) {
        if (!expected_columns.contains(column)) column_differences.push_back("column " + column + " is extra");
    }
    if (column_differences.empty() && expected.columns != found.columns) {
        column_differences.emplace_back("its columns are in another order");
    }
    if (column_differences.empty() && expected.sql != found.sql) {
        column_differences.emplace_back("its definition differs");
    }
    if (!column_differences.empty()) differences.push_back("table " + name + ": " + joined(column_differences, ", "));
}

// The copy against what its own history makes, all of it: the same tables
// with the same columns and constraints, the same indexes, and no trigger or
// view but the history's own, word for word. A table of another shape breaks
// the reads and writes of its area (an order stored and then not found); an
// index missing lets duplicates in; a trigger added by hand would run on
// every later write of the restored database.
std::expected<void, std::string> check_structure(db::Connection& copy) {
    auto version = db::schema_version(copy);
    if (!version) return std::unexpected("read migration versions: " + version.error().text());
    auto expected_shape = migrated_shape(*version);
    if (!expected_shape) return std::unexpected(expected_shape.error());
    auto found = read_shape(copy);
    if (!found) return std::unexpected(found.error());

    std::vector<std::string> missing;
    std::vector<std::string> differences;
    std::vector<std::string> foreign;
    for (const auto& [name, table] : expected_shape->tables) {
        const auto it = found->tables.find(name);
        if (it == found->tables.end()) {
            missing.push_back(name);
        } else {
            compare_table(name, table, it->second, differences);
        }
    }
    for (const auto& [name, table] : found->tables) {
        if (!expected_shape->tables.contains(name)) differences.push_back("table " + name + " is extra");
    }
    for (const auto& [name, text] : expected_shape->indexes) {
        const auto it = found->indexes.find(name);
        if (it == found->indexes.end()) {
            differences.push_back("index " + name + " is missing");
        } else if (it->second != text) {
            differences.push_back("index " + name + " differs");
        }
    }
    for (const auto& [name, text] : found->indexes) {
        if (!expected_shape->indexes.contains(name)) differences.push_back("index " + name + " is extra");
    }
    for (const auto& [name, code] : found->code) {
        const auto it = expected_shape->code.find(name);
        if (it == expected_shape->code.end() || it->second != code) foreign.push_back(code.first + " " + name);
    }
    for (const auto& [name, code] : expected_shape->code) {
        if (!found->code.contains(name)) differences.push_back(code.first + " " + name + " is missing");
    }
    if (!missing.empty()) {
        return std::unexpected("This backup lacks tables that its own version of the database has (" +
                               joined(missing, ", ") +
                               "). Restoring it would leave the app unable to work with its data. Nothing was "
                               "changed.");
    }
    if (!foreign.empty()) {
        return std::unexpected("This backup carries database code that Plivon does not make (" + joined(foreign, ", ") +
                               "), which would change data as it is written. It was changed outside Plivon, so it "
                               "was not restored. Nothing was changed.");
    }
    if (!differences.empty()) {
        return std::unexpected("This backup's database is not the one its own version of Plivon makes (" +
                               joined(differences, "; ") +
                               "). It was changed outside Plivon, and the app could not work with it, so it was not "
                               "restored. Nothing was changed.");
    }
    return {};
}

// --- the source of a restore ------------------------------------------------

// How long a restore waits for its source to show a sign of life (the end of
// a check, a piece of the copy) before it gives up on it: a file on a network
// drive that stopped answering, a disk that went away.
std::atomic<std::int64_t>& source_stall_limit_ms() {
    static std::atomic<std::int64_t> limit{30'000};
    return limit;
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a source step hands the restore: the copy of the source it made, or
// none for a step that only looks.
using StepResult = std::expected<std::optional<SourceCopy>, RestoreError>;
using SourceBody = std::function<StepResult(const fs::path&, const runtime::StopSignal&, const std::function<void()>&)>;

struct SourceStep {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool left_behind = false;
    std::optional<StepResult> result;
    std::atomic<std::int64_t> alive_at{steady_ms()};
    runtime::StopSource cancel;
};

// The threads of the source steps that restores gave up on. A step left
// behind was told to stop and ends at its next sign of life; it holds no
// claim of a restore, and what it made (the folder of its copy) goes with
// it. Each is joined once it has ended: by the next restore, or at the
// program's end (end_restore_steps), which waits a moment for those still
// running. One that a read in the system holds past that cannot be ended
// from here; the end of the process takes it.
class LeftSteps {
public:
    static LeftSteps& instance() {
        static LeftSteps steps;
        return steps;
    }

    void adopt(std::thread thread, std::shared_ptr<SourceStep> step, fs::path source) {
        reap();
        std::lock_guard lock(mutex_);
        left_.push_back(Left{std::move(thread), std::move(step), std::move(source)});
    }

    // Joins the steps that have ended.
    void reap() { (void)end(std::chrono::milliseconds(0), false); }

    // Waits up to `grace` for every step to end and joins those that did;
    // the sources of those still running.
    std::vector<fs::path> end(std::chrono::milliseconds grace, bool wait = true) {
        std::list<Left> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(left_);
        }
        const auto until = std::chrono::steady_clock::now() + grace;
        std::vector<fs::path> running;
        for (auto it = taken.begin(); it != taken.end();) {
            bool ended = false;
            {
                std::unique_lock lock(it->step->mutex);
                ended = wait ? it->step->finished.wait_until(lock, until, [&] { return it->step->done; })
                             : it->step->done;
            }
            if (ended) {
                it->thread.join();
                it = taken.erase(it);
            } else {
                running.push_back(it->source);
                ++it;
            }
        }
        std::lock_guard lock(mutex_);
        left_.splice(left_.end(), taken);
        return running;
    }

    LeftSteps(const LeftSteps&) = delete;
    LeftSteps& operator=(const LeftSteps&) = delete;
    ~LeftSteps() {
        (void)end(std::chrono::milliseconds(0), false);
        // Still in a read that the system does not end: the process's end
        // ends it, and it touches nothing that goes before (its step is its
        // own, the folders of copies are never freed).
        for (auto& left : left_) left.thread.detach();
    }

private:
    LeftSteps() = default;
    struct Left {
        std::thread thread;
        std::shared_ptr<SourceStep> step;
        fs::path source;
    };
    std::mutex mutex_;
    std::list<Left> left_;
};

// One step of a restore that reads its source, on a thread of its own: a read
// that never returns (a hung network drive) cannot hold the restore, nor the
// program's stop. The step ends with its result; or the restore gives up on
// it at a stop or once it has shown no sign of life for the stall limit, and
// leaves it behind, told to stop (see LeftSteps): the restore's claim goes
// with the restore, and no copy the step made reaches the data folder.
StepResult bounded_source_step(const fs::path& chosen, const runtime::StopSignal* stop, SourceBody body) {
    LeftSteps::instance().reap();
    auto step = std::make_shared<SourceStep>();
    std::thread worker([step, chosen, body = std::move(body)] {
        const runtime::StopSignal cancel = step->cancel.signal();
        const std::function<void()> alive = [&step] { step->alive_at.store(steady_ms()); };
        probe_source(chosen);
        alive();
        StepResult result = cancel.stop_requested() ? StepResult(std::nullopt) : body(chosen, cancel, alive);
        std::unique_lock lock(step->mutex);
        step->done = true;
        // Nobody waits for the result of a step left behind: it goes at the
        // end of this thread, and its copy with it.
        if (!step->left_behind) step->result.emplace(std::move(result));
        step->finished.notify_all();
    });
    std::unique_lock lock(step->mutex);
    for (;;) {
        if (step->finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return step->done; })) {
            lock.unlock();
            worker.join();
            return std::move(*step->result);
        }
        const bool stopping = stop != nullptr && stop->stop_requested();
        const std::int64_t quiet_ms = steady_ms() - step->alive_at.load();
        if (!stopping && quiet_ms < source_stall_limit_ms().load()) continue;
        step->left_behind = true;
        step->cancel.request_stop();
        lock.unlock();
        LeftSteps::instance().adopt(std::move(worker), step, chosen);
        log::warn(kRestoreTarget, "restore: gave up waiting for its source {} ({})", base::utf8_lossy(chosen.string()),
                  stopping ? "the program is stopping" : "it stopped answering");
        if (stopping) return refuse("restore_failed", std::string(kRestoreStoppedText));
        return refuse("restore_failed",
                      fmt::format("The backup file stopped answering (nothing came from it for {} s), so the restore "
                                  "was given up. Is it on a network drive or a removable disk that is no longer "
                                  "there? Nothing was changed.",
                                  quiet_ms / 1000));
    }
}

// The source step of a restore: the file checked, then copied into a folder
// of the restore's own beside the live database when it fits there (leaving
// the tills their reserve).
StepResult stage_from_source(const fs::path& chosen, const fs::path& data_dir, const runtime::StopSignal& cancel,
                             const std::function<void()>& alive) {
    auto checked = check_restore_source(chosen);
    alive();
    if (!checked) {
        if (checked.error() == "Backup file not found.") return refuse("backup_missing", checked.error());
        return refuse("restore_failed", checked.error());
    }
    StagingWatch watch;
    watch.stop = &cancel;
    watch.alive = alive;
    watch.room = [&data_dir](std::uint64_t needed) -> std::expected<void, std::string> {
        const auto free = free_space_at(data_dir);
        if (free && *free < needed + kTillSpaceReserve) {
            return std::unexpected(fmt::format(
                "There is not enough free space in {} for the restore's copy of the backup: it needs about {:.1f} "
                "MB, {:.1f} MB are free and {:.1f} MB stay free for the tills. Free some space and try again. "
                "Nothing was changed.",
                base::utf8_lossy(data_dir.string()), static_cast<double>(needed) / 1e6,
                static_cast<double>(*free) / 1e6, static_cast<double>(kTillSpaceReserve) / 1e6));
        }
        return {};
    };
    auto copied = copy_restore_source(*checked, data_dir, watch);
    if (copied) return std::optional<SourceCopy>(std::move(*copied));
    if (cancel.stop_requested()) return refuse("restore_failed", std::string(kRestoreStoppedText));
    if (copied.error().ends_with("Nothing was changed.")) return refuse("restore_failed", copied.error());
    return refuse("restore_failed", "stage backup: " + copied.error());
}

struct SeriesKey {
    std::string outlet_id;
    std::string prefix;
    auto operator<=>(const SeriesKey&) const = default;
};

std::expected<std::vector<BillSeriesConflict>, std::string> check_bill_numbers(db::Connection& live,
                                                                               db::Connection& copy) {
    auto has_bills = table_exists(live, "bills");
    if (!has_bills) return std::unexpected(has_bills.error());
    if (!*has_bills) return std::vector<BillSeriesConflict>{};
    auto issued = store::issued_bill_numbers(live);
    if (!issued) return std::unexpected("read issued bill numbers: " + issued.error().text());
    std::map<SeriesKey, std::string> last_by_series;  // ordered by outlet, then prefix, in bytes
    for (auto& bill : *issued) {
        SeriesKey key{bill.outlet_id, std::string(bill_series_prefix(bill.bill_number))};
        auto [it, inserted] = last_by_series.try_emplace(std::move(key), bill.bill_number);
        if (!inserted && compare_bill_numbers(bill.bill_number, it->second) > 0) it->second = bill.bill_number;
    }
    std::vector<BillSeriesConflict> conflicts;
    if (last_by_series.empty()) return conflicts;
    auto copy_has_bills = table_exists(copy, "bills");
    if (!copy_has_bills) return std::unexpected(copy_has_bills.error());
    for (const auto& [series, live_last] : last_by_series) {
        std::optional<std::string> snapshot_last;
        if (*copy_has_bills) {
            auto last = store::last_bill_number(copy, series.outlet_id, series.prefix);
            if (!last) return std::unexpected("read last bill number: " + last.error().text());
            snapshot_last = *last;
        }
        if (!snapshot_last || compare_bill_numbers(*snapshot_last, live_last) < 0) {
            conflicts.push_back(BillSeriesConflict{series.outlet_id, series.prefix, live_last, snapshot_last});
        }
    }
    return conflicts;
}

}  // namespace

void set_source_stall_limit(std::chrono::milliseconds limit) { source_stall_limit_ms().store(limit.count()); }

std::string restore_error_json(const RestoreError& error) {
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const auto& c : error.conflicts) {
        nlohmann::ordered_json item;
        item["outlet_id"] = c.outlet_id;
        item["namespace"] = c.namespace_;
        item["live_last"] = c.live_last;
        item["snapshot_last"] = c.snapshot_last ? nlohmann::ordered_json(*c.snapshot_last) : nullptr;
        conflicts.push_back(std::move(item));
    }
    nlohmann::ordered_json out;
    out["code"] = error.code;
    out["message"] = error.message;
    out["conflicts"] = std::move(conflicts);
    out["staged"] = error.staged;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int compare_bill_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view bill_series_prefix(std::string_view bill_number) {
    std::size_t end = bill_number.size();
    while (end > 0 && bill_number[end - 1] >= '0' && bill_number[end - 1] <= '9') --end;
    return bill_number.substr(0, end);
}

std::string describe_bill_series_regression(const BillSeriesConflict& conflict) {
    std::string text = conflict.namespace_ + " is at " + conflict.live_last;
    if (conflict.snapshot_last) return text + ", the backup stops at " + *conflict.snapshot_last;
    return text + ", and the backup holds none of that series";
}

std::string bill_regression_message(const std::vector<BillSeriesConflict>& conflicts) {
    std::string joined;
    for (const auto& c : conflicts) {
        if (!joined.empty()) joined += "; ";
        joined += describe_bill_series_regression(c);
    }
    return "This backup would move bill numbering backwards (" + joined +
           "). Restoring it would reissue invoice numbers that are already on record, which GST does not allow. "
           "Choose \"Restore anyway\" only if you are certain those bills should be discarded.";
}

std::expected<std::vector<std::string>, RestoreError> restore_from_backup(runtime::AppState& state,
                                                                          const fs::path& staging,
                                                                          bool confirm_bill_numbers,
                                                                          const runtime::StopSignal* stop) {
    const auto stopping = [stop] { return stop != nullptr && stop->stop_requested(); };
    const auto stopped = [] { return refuse("restore_failed", std::string(kRestoreStoppedText)); };

    // 1. The file.
    if (auto valid = validate_backup_file(staging, stop); !valid) {
        if (stopping()) return stopped();
        return refuse("restore_failed", valid.error());
    }

    // 2-4. Schema history and bill numbering, on the copy as it came.
    {
        auto copy = db::Connection::open(staging.string(), SQLITE_OPEN_READWRITE);
        if (!copy) return refuse("restore_failed", "open backup db: " + copy.error().text());
        (void)(*copy)->execute_batch("PRAGMA foreign_keys = ON");
        if (auto schema = check_schema(**copy); !schema) return refuse("schema_from_the_future", schema.error());
        if (auto shape = check_structure(**copy); !shape) return refuse("restore_failed", shape.error());
        if (!confirm_bill_numbers) {
            auto live = state.pool->acquire();
            if (!live) return refuse("restore_failed", live.error().text());
            auto conflicts = check_bill_numbers(**live, **copy);
            if (!conflicts) return refuse("restore_failed", conflicts.error());
            if (!conflicts->empty()) {
                RestoreError e = restore_error("bill_number_regression", bill_regression_message(*conflicts));
                e.conflicts = std::move(*conflicts);
                e.staged = true;
                return std::unexpected(std::move(e));
            }
        }
    }

    // 5. This terminal's identity.
    std::expected<TerminalIdentity, std::string> live_identity = std::unexpected(std::string());
    {
        auto live = state.pool->acquire();
        if (!live) return refuse("restore_failed", live.error().text());
        live_identity = read_identity_keys(**live);
    }
    if (!live_identity) return refuse("restore_failed", live_identity.error());

    // 6-8. The copy, reopened in rollback-journal mode, takes it.
    std::vector<std::string> dropped;
    {
        auto copy = db::Connection::open(staging.string(), SQLITE_OPEN_READWRITE);
        if (!copy) return refuse("restore_failed", "open staging db: " + copy.error().text());
        if (auto mode = (*copy)->execute_batch("PRAGMA journal_mode = DELETE"); !mode) {
            return refuse("restore_failed", "open staging db: " + mode.error().text());
        }
        auto copy_identity = read_identity_keys(**copy);
        if (!copy_identity) return refuse("restore_failed", copy_identity.error());
        auto carried = carry_identity(**copy, *live_identity, *copy_identity);
        if (!carried) return refuse("restore_failed", carried.error());
        dropped = std::move(*carried);
    }

    // 9-10. Closed cleanly, and whole.
    if (auto side = find_leftover_side_file(staging)) {
        return refuse("staging_not_clean", "The prepared copy was not closed cleanly (" +
                                               base::utf8_lossy(side->string()) +
                                               " is still present), so it was not used. Nothing was changed. Try the "
                                               "restore again.");
    }
    if (auto valid = validate_backup_file(staging, stop); !valid) {
        if (stopping()) return stopped();
        return refuse("restore_failed", valid.error());
    }
    // The last moment a stop leaves everything as it was; past it the swap
    // is short and is finished.
    if (stopping()) return stopped();

    // 11-13. The live database folded and closed; from here on no request
    // reaches it.
    if (state.write_gate) state.write_gate->refuse_all();
    (void)state.pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    state.pool->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // 14. The swap.
    const fs::path live_path = state.data_dir / std::string(db::kDatabaseFileName);
    if (auto swapped = replace_database_file(staging, live_path); !swapped) {
        return std::unexpected(restore_not_replaced_error(swapped.error()));
    }
    return dropped;
}

std::expected<void, RestoreError> restore_backup(runtime::AppState& state, const RestoreRequest& request) {
    if (state.get_app_mode() == std::optional<std::string>("cloud")) {
        return refuse("cloud_mode", "Restore is disabled in cloud mode \u2014 cloud data is restored from the cloud.");
    }
    bool expected = false;
    if (!restore_running().compare_exchange_strong(expected, true)) {
        return refuse("restore_failed", "Another restore is running; wait for it to finish.");
    }
    // Released when this returns, whatever a source step left behind still
    // does: such a step reaches neither the prepared copy nor the live
    // database.
    struct Release {
        ~Release() { restore_running().store(false); }
    } release;

    const fs::path staging = staging_path(state.data_dir);
    const std::string source = request.source.value_or("internal");
    const fs::path chosen(request.path);
    if (source == "staged") {
        if (!metadata_readable(staging)) return refuse("backup_missing", "Backup file not found.");
    } else {
        db::remove_database_files(staging);
        if (source == "public") return refuse("public_unsupported", "Public backup copies exist on Android only.");
    }

    // From here the tills' writes are refused (and those running waited for):
    // one taken now would be acknowledged and then lost with the old file,
    // or slip past the bill-number check. A restore that stops short of the
    // swap opens the gate again.
    struct Reopen {
        runtime::AppState& state;
        ~Reopen() {
            if (state.write_gate && state.pool && !state.pool->is_closed()) state.write_gate->reopen();
        }
    } reopen{state};
    if (source != "staged") {
        // Whether the file is there at all, before the tills are held.
        if (auto found = bounded_source_step(chosen, request.stop,
                                             [](const fs::path& path, const runtime::StopSignal&,
                                                const std::function<void()>&) -> StepResult {
                                                 if (!metadata_readable(path)) {
                                                     return refuse("backup_missing", "Backup file not found.");
                                                 }
                                                 return std::nullopt;
                                             });
            !found) {
            return std::unexpected(std::move(found.error()));
        }
    }
    if (auto held = hold_writes(state, request.stop); !held) return std::unexpected(std::move(held.error()));

    if (source != "staged") {
        const fs::path data_dir = state.data_dir;
        auto copied = bounded_source_step(chosen, request.stop,
                                          [data_dir](const fs::path& path, const runtime::StopSignal& cancel,
                                                     const std::function<void()>& alive) -> StepResult {
                                              return stage_from_source(path, data_dir, cancel, alive);
                                          });
        if (!copied) return std::unexpected(std::move(copied.error()));
        // Only the restore's own copy is opened by SQLite, in its own folder.
        if (auto prepared = prepare_staged_copy(std::move(**copied), staging, request.stop); !prepared) {
            if (request.stop != nullptr && request.stop->stop_requested()) {
                return refuse("restore_failed", std::string(kRestoreStoppedText));
            }
            return refuse("restore_failed", prepared.error());
        }
    }

    auto restored = restore_from_backup(state, staging, request.confirm_bill_numbers, request.stop);
    if (!restored) {
        RestoreError e = std::move(restored.error());
        e.staged = true;
        return std::unexpected(std::move(e));
    }
    const std::string named = source == "staged" ? request.path + " (as named by the retry)" : request.path;
    log::info(kRestoreTarget, "restored {} ({}, {} identity keys dropped{}); restarting", named, source,
              restored->size(), request.confirm_bill_numbers ? ", bill-number override used" : "");
    return {};
}

platform::StartupNotice announce_restore_undone(runtime::AppState& state, const db::RestoreUndone& undone) {
    const auto megabytes = [](std::uint64_t bytes) {
        return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    };
    std::optional<std::uint64_t> kept_bytes;
    if (undone.set_aside) {
        std::error_code ec;
        const auto size = fs::file_size(*undone.set_aside, ec);
        if (!ec) kept_bytes = size;
    }
    const auto free = free_space_at(state.data_dir);
    const bool low_space = free && *free < kTillSpaceReserve;

    std::string message = "The restore was undone: the restored database could not be opened (" + undone.reason +
                          "), so the database from before the restore was put back, and the tills carry on with it.";
    if (undone.set_aside) {
        message += " The restored copy is kept as " + base::utf8_lossy(undone.set_aside->string()) +
                   (kept_bytes ? " (" + megabytes(*kept_bytes) + ")" : std::string()) + ".";
    }
    if (low_space) {
        message += fmt::format(" Only {} is left free in {}, less than the {} kept free for the tills: {}.",
                               megabytes(*free), base::utf8_lossy(state.data_dir.string()),
                               megabytes(kTillSpaceReserve),
                               undone.set_aside ? "move the restored copy to other storage, or delete it once it is "
                                                  "no longer needed"
                                                : "free some space");
    }
    log::warn(kRestoreTarget, "{}", message);

    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["reason"] = undone.reason;
    details["kept_as"] = undone.set_aside ? nlohmann::ordered_json(base::utf8_lossy(undone.set_aside->string()))
                                          : nlohmann::ordered_json(nullptr);
    details["kept_bytes"] = kept_bytes ? nlohmann::ordered_json(*kept_bytes) : nlohmann::ordered_json(nullptr);
    details["free_bytes"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    details["reserve_bytes"] = kTillSpaceReserve;
    details["low_space"] = low_space;

    notifications::SystemNotice notice;
    notice.type = "system.restore_undone";
    notice.severity = low_space ? "critical" : "warning";
    notice.dedupe_key = "restore_undone:" + (undone.set_aside ? base::utf8_lossy(undone.set_aside->filename().string())
                                                              : base::format_rfc3339_millis(state.clock.now()));
    notice.params = details;
    notice.params["message"] = message;
    if (auto raised = notifications::raise_system_notice(state, notice); !raised) {
        log::error(kRestoreTarget, "could not raise the notification of the restore undone: {}", raised.error().text());
    }
    return platform::StartupNotice{"restore_undone", std::move(message), std::move(details)};
}

std::size_t end_restore_steps(std::chrono::milliseconds grace) {
    const auto running = LeftSteps::instance().end(grace);
    for (const auto& source : running) {
        log::warn(kRestoreTarget,
                  "restore: the read of {}, given up on, still waits on the system; the program ends without it",
                  base::utf8_lossy(source.string()));
    }
    return running.size();
}

}  // namespace plivon::backups
