/*
 * Carries panic messages across a restart: append_panic_file writes each one as a scrubbed,
 * escaped line, and drain_panic_files turns the lines into device-log rows. Writing needs only the
 * file system, no database. The reader splits at line feeds, so it relies on the escaping to keep
 * a message with line breaks on one line. The writer uses the folder given to set_panic_folder, or
 * else the log folder; the drain looks beside the active log file and in the log folder.
 */
#include "telemetry/panic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ios>
#include <mutex>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "db/pool.hpp"
#include "platform/paths.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/scrub.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace plivon::telemetry {
namespace {

// Guards g_folder, which a panicking thread may read while another sets it.
std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

void set_panic_folder(std::filesystem::path folder) {
    std::lock_guard lock(g_folder_mutex);
    // The first call wins; later ones leave the folder as it is.
    if (!g_folder) g_folder = std::move(folder);
}

std::optional<std::filesystem::path> panic_folder() {
    std::lock_guard lock(g_folder_mutex);
    return g_folder;
}

std::string escape_panic_message(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // The backslash is escaped too, so that a literal backslash followed by n in the message
        // is not read back as a line feed.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

void record_panic(const std::string& text) { append_panic_file(text); }

void append_panic_file(std::string_view text) {
    std::filesystem::path folder = panic_folder().value_or(platform::log_dir());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Scrubbing comes before the cut, so a number at the cut is still seen whole. Escaping comes
    // after it, so the cut cannot split an escape pair, though the written line may grow past the
    // message limit.
    const std::string message = truncate_log_message(scrub_log_text(text));
    std::string line = base::format_rfc3339_millis(std::chrono::system_clock::now());
    line.push_back('\t');
    line += escape_panic_message(message);
    line.push_back('\n');
    const std::filesystem::path path = folder / kPanicFileName;
    // A missing file sets ec, which skips the limit check and lets the first panic create the
    // file. A report that would push the file over the limit is dropped, because read_panic_file
    // discards a file over that limit as a whole.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size + line.size() > kPanicFileLimit) return;
    // One write of the whole line in append mode, so two panicking threads
    // each add a complete line.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace plivon::telemetry

namespace plivon::telemetry {
namespace {

constexpr std::string_view kDrainTarget = log::target::kPanicFile;

// True for empty text as well; the range from tab to carriage return covers codes 9 to 13.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string unescape_panic_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash at the very end has no partner and is kept as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        if (next == '\\') out.push_back('\\');
        else if (next == 'n') out.push_back('\n');
        else if (next == 'r') out.push_back('\r');
        else {
            // An unknown pair is kept whole: a backslash and t stay two characters.
            out.push_back('\\');
            out.push_back(next);
        }
        // Steps over the second character of the pair, so an escaped backslash followed by n gives
        // a backslash and an n, not a line feed.
        ++i;
    }
    return out;
}

std::size_t drain_folder(db::DbPool& pool, const std::filesystem::path& folder) {
    const auto pending = folder / kPanicFileName;
    const auto staged = folder / kPanicStagedName;
    std::error_code ec;
    // A staged file remains when an earlier drain stopped between the rename and the removal, or
    // when the removal failed. It is dropped rather than read again, so that no report is queued
    // twice.
    if (std::filesystem::exists(staged, ec)) {
        log::warn(kDrainTarget, "discarding a partially-processed panic file at {} — it was already read once",
                  staged.string());
        // remove returns false without an error when the file is already gone, and that is no
        // obstacle. On a real error the pending file stays where it is for a later run.
        if (!std::filesystem::remove(staged, ec) && ec) {
            log::warn(kDrainTarget, "could not remove the stale panic file: {}", ec.message());
            return 0;
        }
    }
    if (!std::filesystem::exists(pending, ec)) return 0;
    // Renaming frees the pending name, so a panic during the drain starts a new file instead of
    // adding to the one being read.
    std::filesystem::rename(pending, staged, ec);
    if (ec) {
        log::warn(kDrainTarget, "could not stage the panic file for reading: {}", ec.message());
        return 0;
    }
    const auto rows = read_panic_file(staged);
    // Removed before the rows are queued: a crash in between loses reports but cannot repeat them.
    std::filesystem::remove(staged, ec);
    if (ec) log::warn(kDrainTarget, "could not remove the drained panic file: {}", ec.message());
    std::size_t queued = 0;
    for (const auto& row : rows) {
        if (enqueue_device_log(pool, row)) ++queued;
    }
    return queued;
}

}  // namespace

// Splits at the first tab, so tabs inside the message, which the escaping leaves alone, survive.
// The time is taken over as text without being parsed. A line without a tab or with a blank
// message gives no row.
std::optional<DeviceLogRow> parse_panic_line(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::string message = unescape_panic_message(line.substr(tab + 1));
    if (blank(message)) return std::nullopt;
    DeviceLogRow row;
    row.logged_at = std::string(line.substr(0, tab));
    row.level = DeviceLogLevel::panic;
    row.message = std::move(message);
    row.count = 1;
    return row;
}

std::vector<DeviceLogRow> read_panic_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        log::warn(kDrainTarget, "could not stat the panic file: {}", ec.message());
        return {};
    }
    // Checked before reading, so an oversized file is never loaded into memory; exactly 1048576
    // bytes still passes.
    if (size > kPanicFileLimit) {
        log::warn(kDrainTarget, "panic file is {} bytes, over the {} byte limit — discarding it unread", size,
                  kPanicFileLimit);
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log::warn(kDrainTarget, "could not read the panic file: {}", std::strerror(errno));
        return {};
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!base::is_valid_utf8(text)) {
        log::warn(kDrainTarget, "could not read the panic file: stream did not contain valid UTF-8");
        return {};
    }
    std::vector<DeviceLogRow> rows;
    std::size_t taken = 0;
    std::string_view rest(text);
    while (!rest.empty() && taken < kPanicDrainMaxLines) {
        const auto nl = rest.find('\n');
        // Without a line feed nl is npos, and substr then takes the whole remainder, so an
        // unterminated last line is read too.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (blank(line)) continue;
        // Counted before parsing: a malformed line uses up one of the 500 places, a blank one does
        // not.
        ++taken;
        if (auto row = parse_panic_line(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

void drain_panic_files(db::DbPool& pool) {
    std::vector<std::filesystem::path> folders;
    const auto active = platform::active_log_file();
    folders.push_back(active && active->has_parent_path() ? active->parent_path() : platform::log_dir());
    // The active log often lies in the log folder itself; comparing the two keeps that folder from
    // being drained twice.
    if (platform::log_dir() != folders.front()) folders.push_back(platform::log_dir());
    std::size_t total = 0;
    for (const auto& folder : folders) total += drain_folder(pool, folder);
    if (total > 0) log::info(kDrainTarget, "queued {} crash report(s) from the previous run", total);
}

}  // namespace plivon::telemetry
