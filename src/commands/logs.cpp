// The log commands: lines from the front end into the log and the device
// log, where the log file is, and the newest lines of it for a viewer.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "platform/paths.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/log_event.hpp"

namespace plivon::commands {
namespace {

// One text serves both readers of the path: get_log_path answers it as an ordinary reply, while
// read_log_tail returns it as an error.
constexpr std::string_view kNoLogPath = "Log path not available";

std::string system_text(int error) { return std::generic_category().message(error); }

// The reply is JSON text, so the four letters here are the JSON value null, the answer of a
// command with nothing to report.
BodyResult log_warn(Context& c) {
    telemetry::log_event(c.args.text("message"), telemetry::DeviceLogLevel::warn);
    return std::string("null");
}

BodyResult log_critical(Context& c) {
    telemetry::log_event(c.args.text("message"), telemetry::DeviceLogLevel::error);
    return std::string("null");
}

BodyResult get_log_path(Context&) {
    const auto path = platform::active_log_file();
    if (!path) return json_text(std::string(kNoLogPath));
    return json_text(base::utf8_lossy(path->string()));
}

BodyResult read_log_file(Context& c) {
    auto lines = read_log_tail(c.args.optional_count("maxBytes"));
    if (!lines) return std::unexpected(Failure::text(lines.error()));
    return json_text(*lines);
}

BodyResult share_log_file(Context&) {
    return std::unexpected(Failure::text("Sharing is not supported on this platform."));
}

}  // namespace

// Measures the file, seeks to at most max_bytes before its end, reads up to the measured size and
// splits that block into lines. An absent max_bytes means kLogTailBytes.
std::expected<std::vector<std::string>, std::string> read_log_tail(std::optional<std::uint64_t> max_bytes) {
    const auto path = platform::active_log_file();
    if (!path) return std::unexpected(std::string(kNoLogPath));
    // Binary mode keeps offsets equal to byte counts, which the size arithmetic below relies on;
    // it also leaves any '\r' in place for the loop to drop.
    std::ifstream file(*path, std::ios::binary);
    if (!file) return std::unexpected("Failed to open log file: " + system_text(errno));
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    // tellg answers -1 on failure, which would become a huge size in the unsigned cast that
    // follows.
    if (end < 0) return std::unexpected(system_text(errno));
    const auto size = static_cast<std::uint64_t>(end);
    const std::uint64_t m = max_bytes.value_or(kLogTailBytes);
    // With a limit of 300, a file of 1000 bytes is read from 700 and one of 200 from 0. Comparing
    // first keeps the unsigned subtraction from wrapping.
    const std::uint64_t from = size < m ? 0 : size - m;
    file.seekg(static_cast<std::streamoff>(from), std::ios::beg);
    if (!file) return std::unexpected(system_text(errno));
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    if (!bytes.empty() && !file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return std::unexpected("Failed to read log file: " + system_text(errno));
    }
    const std::string text = base::utf8_lossy(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb" gives "a" and "b". A final '\n' adds no empty line, because start then equals the
    // size and the loop ends; a blank line in the middle is kept as an empty string.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t stop = nl;
        // The test against start keeps an empty line from looking at the character before it.
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.emplace_back(text.substr(start, stop - start));
        start = nl + 1;
    }
    // A file of exactly m bytes was read from its start, so its first line is whole and stays.
    if (size > m && !lines.empty()) {
        // The seek usually lands inside a line: the first one goes, always.
        lines.front() = std::string(kLogTailNotice);
    }
    // The caller gets at least one line on success, so an empty file still shows something.
    if (lines.empty()) lines.emplace_back("Log file is empty.");
    return lines;
}

void register_log_bodies(BodyMap& bodies) {
    bodies.emplace("log_warn", log_warn);
    bodies.emplace("log_critical", log_critical);
    bodies.emplace("get_log_path", get_log_path);
    bodies.emplace("read_log_file", read_log_file);
    bodies.emplace("share_log_file", share_log_file);
}

}  // namespace plivon::commands
