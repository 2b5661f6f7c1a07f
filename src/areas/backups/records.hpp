#pragma once
// The JSON forms of the backup screen's replies and of a refused restore.
// Keys come in declared order; an absent optional is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

namespace plivon::backups {

struct BackupSettings {
    bool enabled = true;
    std::string folder;
    std::int64_t daily_retain = 3;
    std::int64_t weekly_retain = 2;
    std::optional<std::string> preferred_time;
    std::optional<std::string> last_backup_at;
};
BOOST_DESCRIBE_STRUCT(BackupSettings, (),
                      (enabled, folder, daily_retain, weekly_retain, preferred_time, last_backup_at))

struct BackupEntry {
    std::string name;
    std::string path;
    std::uint64_t size_kb = 0;
    std::string kind;
    std::string created_at;
    std::string source = "internal";
    std::optional<std::int64_t> public_id;
};
BOOST_DESCRIBE_STRUCT(BackupEntry, (), (name, path, size_kb, kind, created_at, source, public_id))

struct BackupList {
    std::vector<BackupEntry> entries;
    std::optional<std::string> public_error;
};
BOOST_DESCRIBE_STRUCT(BackupList, (), (entries, public_error))

// One bill series that a restore would move backwards.
struct BillSeriesConflict {
    std::string outlet_id;
    std::string namespace_;  // written as "namespace"
    std::string live_last;
    std::optional<std::string> snapshot_last;
};

struct RestoreError {
    std::string code;
    std::string message;
    std::vector<BillSeriesConflict> conflicts;
    bool staged = false;
};

// The JSON text of a refused restore: {"code","message","conflicts","staged"}.
std::string restore_error_json(const RestoreError& error);

}  // namespace plivon::backups
