#include "telemetry/panic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "run.hpp"
#include "telemetry/scrub.hpp"
#include "time_format.hpp"

namespace plivon::telemetry {
namespace {

std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

void set_panic_folder(std::filesystem::path folder) {
    std::lock_guard lock(g_folder_mutex);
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
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

void record_panic(std::string text) { append_panic_file(text); }

void append_panic_file(std::string_view text) {
    std::filesystem::path folder = panic_folder().value_or(log_dir());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string message = truncate_log_message(scrub_log_text(text));
    std::string line = format_rfc3339_millis(std::chrono::system_clock::now());
    line.push_back('\t');
    line += escape_panic_message(message);
    line.push_back('\n');
    const std::filesystem::path path = folder / kPanicFileName;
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
