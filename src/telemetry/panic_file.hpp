#pragma once
// The panic file: one line per panic, next to the log file, written
// synchronously by the panicking thread and moved into the device log at
// the next start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::telemetry {

inline constexpr std::string_view kPanicFileName = "panic-pending.txt";
inline constexpr std::string_view kPanicStagedName = "panic-pending.processing";
inline constexpr std::uintmax_t kPanicFileLimit = 1048576;

void record_panic(const std::string& text);
void append_panic_file(std::string_view text);

// The folder the device-log sink writes to, once installed; the panic file
// follows it. Unset, the log folder (log_dir) is used.
void set_panic_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> panic_folder();

// The escaping of one panic message (backslash, line feed, carriage return).
std::string escape_panic_message(std::string_view text);

}  // namespace plivon::telemetry

#include <vector>

#include "db/pool.hpp"
#include "telemetry/device_log.hpp"

namespace plivon::telemetry {

// Moves the reports left in the panic file(s) by earlier runs into the
// device-log queue. Each report is read at most once: the file is staged,
// read, deleted, then queued. Nothing here can stop the start-up.
void drain_panic_files(db::DbPool& pool);

// The reports of a staged panic file (empty on any failure, with a warning).
std::vector<DeviceLogRow> read_panic_file(const std::filesystem::path& path);
// One report line: "<time>\t<escaped message>".
std::optional<DeviceLogRow> parse_panic_line(std::string_view line);

inline constexpr std::size_t kPanicDrainMaxLines = 500;

}  // namespace plivon::telemetry
