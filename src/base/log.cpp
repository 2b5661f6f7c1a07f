/*
 * Turns log calls into lines and hands them to one writer thread. A call is checked against the
 * filter, redacted, shown to the captures and pushed into the installed Logger's queue; the writer
 * drains that queue in batches to the console and the file and rotates the file by size. install()
 * and shutdown() share a mutex, while callers reach the logger through a counted reference, so
 * that shutdown() can wait for them before it deletes the logger. While a line is being formatted,
 * a thread-local LineScope keeps the quoted values apart and puts them back just before redaction.
 */
#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include "base/log_known_targets.hpp"
#include "base/log_targets.hpp"
#include "base/redact.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plivon::log {
namespace {

// One above Level::error (4), so the test in Filter::allows, level >= directive, fails for every
// level of a target set to "off".
constexpr int kOff = 5;

// Case does not matter. The numbers must equal the values of Level, since Filter::parse casts
// them; -1 means the word is no level.
int parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") return 0;
    if (lower == "debug") return 1;
    if (lower == "info") return 2;
    if (lower == "warn") return 3;
    if (lower == "error") return 4;
    if (lower == "off") return kOff;
    return -1;
}

// Every target of log_targets.hpp (a test holds the two together).
constexpr std::array kKnownTargets{
    target::kRoot,
    target::kDatabase,
    target::kServer,
    target::kRouter,
    target::kMiddleware,
    target::kState,
    target::kPermissions,
    target::kBusinessTime,
    target::kClockGuard,
    target::kAudit,
    target::kAuth,
    target::kStaffLoginEvents,
    target::kItems,
    target::kItemAvailability,
    target::kReports,
    target::kBusinessDate,
    target::kTradingHours,
    target::kAccounting,
    target::kNotifications,
    target::kSync,
    target::kStockPull,
    target::kCloudPull,
    target::kCloudToken,
    target::kDeviceAuth,
    target::kTelemetry,
    target::kTelemetryQueue,
    target::kPanicFile,
    target::kPrinters,
    target::kCashShifts,
    target::kLiveSocket,
    target::kMdns,
    target::kBills,
    target::kOrders,
    target::kCreditNotes,
    target::kItemIngredients,
    target::kImages,
    target::kImageServe,
    target::kImport,
    target::kInventoryDeduction,
    target::kBackup,
    target::kTasks,
    target::kWindow,
    target::kBarcodeScanner,
    target::kCommands,
    target::kCommandsServer,
    target::kCommandsStaff,
    target::kStartupCommands,
    target::kAppRestart,
    target::kBillsPull,
    target::kCloudSocket,
    target::kTelemetryDrain,
};

// The root itself, or a path with at least one character after "::". The root followed by a bare
// "::" is refused, and so is a longer word that merely starts with the root.
bool is_own_target(std::string_view word) {
    return word == target::kRoot || (word.size() > target::kRoot.size() + 2 && word.starts_with(target::kRoot) &&
                                     word.substr(target::kRoot.size(), 2) == "::");
}

// Strips spaces and tabs alone. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A prefix match on whole path segments: "a::b" matches "a::b" and "a::b::c" but not "a::bc". An
// empty directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size()) return false;
    if (target.compare(0, directive.size(), directive) != 0) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The targets that the directives of a filter that parsed name and that are
// not, and are not above, any target of the program.
std::vector<std::string> unknown_targets(std::string_view directives) {
    std::vector<std::string> unknown;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        // With no comma left, `comma` is npos and substr takes all that remains; the next line
        // then empties `directives` and ends the loop.
        const std::string_view piece = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        const auto eq = piece.find('=');
        // A bare word is a level, or one of the program's own targets.
        if (eq == std::string_view::npos) continue;
        const std::string_view target = trim(piece.substr(0, eq));
        // The directive's target is passed as the prefix, so a path above a known target counts as
        // known, while one deeper than the listed targets is reported as unknown.
        const bool known = std::any_of(kKnownTargets.begin(), kKnownTargets.end(),
                                       [&](std::string_view t) { return target_matches(target, t); });
        if (!known) unknown.emplace_back(target);
    }
    return unknown;
}

std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    // What is left after the whole seconds: 12.345678 s splits into 12 and 345678, printed as
    // ".345678".
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // The reentrant form, because many threads can be stamping lines at once.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Every result is five characters wide, the fallback too, because the writer colours exactly five
// characters from `level_at`.
std::string_view level_padded(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "?????";
}

// Opens the colour only; run() appends the reset after the level column.
std::string_view level_color(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

// Log files hold sign-in names and addresses: readable by the owner only,
// whatever the umask, and tightened when an older run left them wider.
std::FILE* open_private(const std::filesystem::path& path) {
    // The mode given here counts only when the file is created, which is why fchmod follows for
    // one that exists. O_APPEND puts each write at the end, and O_CLOEXEC keeps the descriptor out
    // of programs this process starts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    (void)::fchmod(fd, 0600);
    std::FILE* file = ::fdopen(fd, "ab");
    // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose on the
    // stream closes it.
    if (!file) ::close(fd);
    return file;
}

// One finished line. It is formatted on the calling thread, so its time is that of the call and
// the writer only has bytes to copy.
struct Entry {
    Level level;
    std::string plain;    // the line without colour, ending in '\n'
    std::size_t level_at; // where the level column starts in `plain`
};

// The size of an open file, or 0 when it cannot be read.
std::uint64_t file_size(std::FILE* file) {
    struct stat st{};
    if (::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Appends to the name itself: "server.log" with 1 gives "server.log.1", beside the original.
std::filesystem::path numbered(const std::filesystem::path& path, int n) {
    std::filesystem::path p = path;
    p += "." + std::to_string(n);
    return p;
}

// Owns the log file, the queue and the writer thread. Callers touch only the queue, under
// `mutex_`; the file is used by the constructor before the thread starts, by the thread while it
// runs, and by stop() after the join.
class Logger {
public:
    explicit Logger(Options options) : options_(std::move(options)) {
        if (options_.file) {
            file_ = open_private(*options_.file);
            // Counting starts from what earlier runs left, so the size cap holds across restarts.
            if (file_) file_bytes_ = file_size(file_);
            else open_error_ = errno;
        }
        // Started last: run() reads `file_` and `file_bytes_` without a lock, so both must be set
        // before the thread exists.
        writer_ = std::thread([this] { run(); });
    }

    ~Logger() { stop(); }

    // Also true when no file was asked for. install() reads it before a line is pushed, while the
    // writer has no reason to touch `file_`.
    bool file_ok() const { return !options_.file || file_ != nullptr; }
    int open_error() const { return open_error_; }

    bool allows(Level level, std::string_view target) const { return options_.filter.allows(level, target); }

    // Builds the whole line before taking the lock, so callers hold each other up only for the
    // check and the move into the queue.
    void push(Level level, std::string_view target, std::string_view message) {
        Entry e;
        e.level = level;
        std::string ts = utc_timestamp();
        // The level follows the timestamp and one space: a timestamp of 27 characters puts it at
        // 28.
        e.level_at = ts.size() + 1;
        // The fixed parts take ten bytes: the level's five, two spaces, ": " and the line break.
        // Twelve covers them without a second allocation.
        e.plain.reserve(ts.size() + target.size() + message.size() + 12);
        e.plain.append(ts).append(" ").append(level_padded(level)).append(" ");
        e.plain.append(target).append(": ").append(message).push_back('\n');
        {
            std::lock_guard lock(mutex_);
            // Lines taken by the writer but not yet written still count.
            if (queue_.size() + in_flight_ >= kQueueCapacity || stopping_) {
                // Lines that come after stop() has begun are counted here too. The counter orders
                // no other data, so relaxed access is enough.
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            queue_.push_back(std::move(e));
        }
        // Notified after the lock is released, so the writer does not wake only to wait for the
        // mutex.
        cv_.notify_one();
    }

    // Sets the flag, lets the writer finish the queue, then closes the file. A later call, such as
    // the destructor's after shutdown(), returns at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Set under the mutex: otherwise the writer could test its condition, miss the change
            // and the notification, and sleep on while join() waits for it.
            stopping_ = true;
        }
        cv_.notify_one();
        // The join must come before fclose, because the writer uses `file_` until its last batch
        // is written.
        if (writer_.joinable()) writer_.join();
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // The writer's loop: take everything queued, write it without holding the lock, flush once for
    // the batch, and only then report the space as free.
    void run() {
        std::deque<Entry> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // Swapping takes all lines at once and leaves the emptied deque to the callers, so
                // slow disk or terminal output never happens under the mutex.
                batch.swap(queue_);
                // Set under the same lock as the swap, so push() cannot see the lines vanish from
                // the count. With 1,000 lines in flight, 127,000 more fill the capacity of
                // 128,000.
                in_flight_ = batch.size();
                // Leaves only when stopping and nothing was taken, so lines queued before stop()
                // are still written.
                if (batch.empty() && stopping_) return;
            }
            for (const Entry& e : batch) {
                if (options_.console) {
                    if (options_.color) {
                        std::string coloured;
                        // The colour code takes five bytes and the reset four, so nine are added
                        // at most.
                        coloured.reserve(e.plain.size() + 12);
                        // With the level at 28, bytes 0 to 27 go out plain, 28 to 32 coloured, and
                        // the rest from 33 on plain again. The file gets the line without these
                        // codes.
                        coloured.append(e.plain, 0, e.level_at)
                            .append(level_color(e.level))
                            .append(e.plain, e.level_at, 5)
                            .append("\x1b[0m")
                            .append(e.plain, e.level_at + 5, std::string::npos);
                        std::fwrite(coloured.data(), 1, coloured.size(), options_.console_stream);
                    } else {
                        std::fwrite(e.plain.data(), 1, e.plain.size(), options_.console_stream);
                    }
                }
                if (file_) {
                    std::fwrite(e.plain.data(), 1, e.plain.size(), file_);
                    file_bytes_ += e.plain.size();
                    // Checked after a whole line, so no line is split between two files. A cap of
                    // 0 turns rotation off.
                    if (options_.rotate_bytes > 0 && file_bytes_ >= options_.rotate_bytes) rotate();
                }
            }
            if (options_.console) std::fflush(options_.console_stream);
            // Tested again because rotate() may have left no open file.
            if (file_) std::fflush(file_);
            batch.clear();
            {
                std::lock_guard lock(mutex_);
                // Cleared only after the flush; until then the batch still counts against the
                // capacity.
                in_flight_ = 0;
            }
        }
    }

    // Writer thread only. The full file becomes "<file>.1", the numbered
    // ones move up by one, the last falls off, and lines go on in a new file.
    // Should the new file not open, lines go to the console alone until the
    // next start.
    void rotate() {
        const std::filesystem::path& path = *options_.file;
        std::fclose(file_);
        file_ = nullptr;
        file_bytes_ = 0;
        // The error_code overloads keep a failed remove or rename from throwing, and an exception
        // leaving this thread would end the process.
        std::error_code ec;
        // A negative count is treated as 0, which keeps no old file and simply deletes the full
        // one.
        const int keep = std::max(options_.rotated_files, 0);
        if (keep == 0) {
            std::filesystem::remove(path, ec);
        } else {
            std::filesystem::remove(numbered(path, keep), ec);
            // Runs from the highest number down so that no file is overwritten before it has
            // moved. With 5 kept: ".5" is removed, ".4" becomes ".5", and so on to ".1" becoming
            // ".2"; then the full file becomes ".1".
            for (int n = keep - 1; n >= 1; --n) {
                if (std::filesystem::exists(numbered(path, n), ec)) {
                    std::filesystem::rename(numbered(path, n), numbered(path, n + 1), ec);
                }
            }
            std::filesystem::rename(path, numbered(path, 1), ec);
        }
        file_ = open_private(path);
    }

    Options options_;
    std::FILE* file_ = nullptr;
    int open_error_ = 0;
    // Bytes in the current file as counted by the writer, which spares asking the system after
    // every line.
    std::uint64_t file_bytes_ = 0;
    // Guards `queue_`, `in_flight_` and `stopping_`.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    // Atomic so that dropped() can read it without taking the mutex.
    std::atomic<std::uint64_t> dropped_{0};
    std::thread writer_;
};

std::string logger_file_text(const Options& options) { return options.file ? options.file->string() : "?"; }

// Owns the installed logger: set by install(), taken out and deleted by shutdown(). Other code
// should reach it through LoggerRef.
std::atomic<Logger*> g_logger{nullptr};
// Makes install() and shutdown() exclude each other.
std::mutex g_install_mutex;
// Calls that have loaded g_logger and may still use what they loaded;
// shutdown() deletes a logger only once none is left.
std::atomic<int> g_logger_users{0};

// The installed logger (or null), kept alive while this object lives.
class LoggerRef {
public:
    LoggerRef() {
        // The count must rise before the pointer is loaded. The other way round, shutdown() could
        // find no users and delete the logger between the two steps.
        g_logger_users.fetch_add(1);
        logger_ = g_logger.load();
    }
    ~LoggerRef() { g_logger_users.fetch_sub(1); }
    LoggerRef(const LoggerRef&) = delete;
    LoggerRef& operator=(const LoggerRef&) = delete;
    // May be null, so test the object as a bool first.
    Logger* operator->() const { return logger_; }
    explicit operator bool() const { return logger_ != nullptr; }

private:
    Logger* logger_;
};

// Guards `g_captures`. Where both are needed it is taken before a capture's own mutex, and that
// order must stay.
std::mutex g_capture_mutex;
std::vector<Capture*> g_captures;
// Follows the size of `g_captures`, so that a log call can skip the mutex when nobody observes.
std::atomic<int> g_capture_count{0};

}  // namespace

namespace {

// The length of the UTF-8 sequence at `s` and its code point, or 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
    // Reads s[0] unchecked, so `s` must not be empty. When the result is 0, `cp` may hold a
    // half-built value.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // `min` is the smallest code point that needs this length. It rejects overlong forms: C0
        // AF decodes to 0x2F, which is below 0x80.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte with no lead byte before it, or a byte from 0xF8 up.
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Each byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Surrogates and values past the Unicode range are refused although their bytes have the right
    // shape.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters that move text around or end a line in some viewer.
bool needs_escape(char32_t cp) {
    // The largest value caught is 0x2069, so four hex digits are enough for each escape.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x200E && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape_untrusted(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t i = 0;
    // The limit applies to the escaped output and is tested before each character, so the last
    // escape may run a few bytes over. The remainder is counted in input bytes: "abcdefg" cut at 4
    // gives "abcd...(3 more bytes)".
    while (i < text.size() && out.size() < limit) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text.substr(i), cp);
        if (len == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            // Only the bad byte is consumed, so a good character right after it is still read as
            // itself.
            ++i;
            continue;
        }
        // Doubling tells a backslash from the value apart from the start of an escape written
        // here.
        if (cp == '\\') out += "\\\\";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (needs_escape(cp)) out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        else out.append(text.substr(i, len));
        i += len;
    }
    if (i < text.size()) out += fmt::format("...({} more bytes)", text.size() - i);
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "trace";
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    return "error";
}

// One bad directive refuses the whole text. Empty pieces, as in "info,,", are skipped, but a text
// with nothing else in it is refused too.
std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view piece = trim(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        std::string_view target;
        int level;
        if (eq == std::string_view::npos) {
            level = parse_level(piece);
            if (level < 0) {
                // A bare target name enables everything for that target. Only
                // the program's own targets count as one: any other word is a
                // level misspelt ("warning", "verbose"), which must not
                // silence the log.
                if (!is_own_target(piece)) return std::nullopt;
                for (char c : piece) {
                    // is_own_target looks only at the start of the word, so the characters of the
                    // rest are checked here.
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return std::nullopt;
                }
                target = piece;
                level = 0;
            }
        } else {
            target = trim(piece.substr(0, eq));
            level = parse_level(trim(piece.substr(eq + 1)));
            if (level < 0 || target.empty()) return std::nullopt;
        }
        // kOff names no enumerator, but it fits because Level has int as its fixed underlying
        // type.
        filter.directives_.push_back({std::string(target), static_cast<Level>(level)});
        any = true;
    }
    if (!any) return std::nullopt;
    // Longest target first, since allows() stops at the first match.
    // "info,plivon_server_lib::server=debug" therefore tests the server directive before the
    // general one. The stable sort lets the first of two directives for the same target win.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

// The variable holds "device:inode" of the journal's stream; the descriptor is that stream only if
// both numbers agree.
bool is_journal_stream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    // The extra %c catches trailing text: "8:123" reads two values and passes, "8:123x" reads
    // three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Fills in the filter, the notice and the console settings. The file and its size cap keep their
// defaults, so the caller has to set them.
Options options_from_environment(std::FILE* console) {
    Options options;
    options.console_stream = console;
    if (const char* filter = std::getenv("PLIVON_LOG"); filter && *filter) {
        if (auto parsed = Filter::parse(filter)) {
            options.filter = *parsed;
            // A directive for a target the program does not have changes
            // nothing: said, so the one who wrote it does not wait for lines
            // that never come.
            if (const auto unknown = unknown_targets(filter); !unknown.empty()) {
                std::string names;
                for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + escape_untrusted(name, 64);
                options.notice = fmt::format(
                    "PLIVON_LOG names {} {}, which match{} no target of this program (its targets are {} and the "
                    "ones below it, such as {}); {} nothing, and every target keeps its warnings and errors",
                    unknown.size() == 1 ? "the target" : "the targets", names, unknown.size() == 1 ? "es" : "",
                    target::kRoot, target::kServer, unknown.size() == 1 ? "it changes" : "they change");
            }
        } else {
            options.notice = fmt::format(
                "PLIVON_LOG={} is not a log filter (a level of trace, debug, info, warn, error, off, or "
                "TARGET=LEVEL directives); logging at info",
                escape_untrusted(filter));
        }
    }
    // Negative when the stream has no descriptor, hence the checks before isatty and fstat.
    const int fd = ::fileno(console);
    // Colour codes only make sense to a terminal; in a file or a pipe they
    // are noise.
    const char* no_color = std::getenv("NO_COLOR");
    options.color = !(no_color && *no_color) && fd >= 0 && ::isatty(fd) == 1;
    // Under a service manager whose journal takes the standard output, the
    // lines already go to the log file: writing them to the journal too
    // would keep every line twice.
    if (fd >= 0 && is_journal_stream(fd)) options.console = false;
    return options;
}

Filter Filter::info_default() {
    Filter f;
    // The empty target matches every target.
    f.directives_.push_back({"", Level::info});
    return f;
}

bool Filter::allows(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        // The first match decides alone, which relies on the order parse() sorted the directives
        // into.
        if (target_matches(d.target, target)) return static_cast<int>(level) >= static_cast<int>(d.level);
    }
    // A target no directive names keeps its warnings and errors: a filter
    // that raises one target's detail never silences the others' failures.
    return static_cast<int>(level) >= static_cast<int>(Level::warn);
}

std::span<const std::string_view> known_targets() { return kKnownTargets; }

std::optional<std::string> install(Options options) {
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load()) return std::string("failed to set global default subscriber");
    // Given a copy, because the file name and the notice are still read from `options` below.
    auto* logger = new Logger(options);
    if (!logger->file_ok()) {
        // The operator has to know which file and why, to mend it.
        const int error = logger->open_error();
        const std::string file = logger_file_text(options);
        logger->stop();
        delete logger;
        return fmt::format("initializing rolling file appender failed: cannot write {}: {}", file,
                           std::strerror(error));
    }
    // Published only once the file is known to be open, so callers cannot reach a logger that is
    // about to be deleted.
    g_logger.store(logger);
    // Pushed directly, so the filter cannot hide it, even one set to "off".
    if (options.notice) logger->push(Level::warn, kRootTarget, *options.notice);
    return std::nullopt;
}

void shutdown() {
    std::lock_guard lock(g_install_mutex);
    // Taken out first, so that new calls find null and the number of users can only run down.
    Logger* logger = g_logger.exchange(nullptr);
    if (!logger) return;
    logger->stop();
    // Calls that loaded the logger before the exchange finish with it first
    // (a push after stop() is dropped). Should one never finish (a thread
    // ended by std::terminate in the middle of a call), the logger is left
    // allocated rather than freed under it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_logger_users.load() != 0) {
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::yield();
    }
    delete logger;
}

std::uint64_t dropped_lines() {
    LoggerRef logger;
    // The count belongs to the installed logger: it is 0 without one and starts again with the
    // next.
    return logger ? logger->dropped() : 0;
}

bool enabled(Level level, std::string_view target) {
    // A capture wants every line, so the filter must not stop the line from being formatted.
    if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
    LoggerRef logger;
    return logger && logger->allows(level, target);
}

void write(Level level, std::string_view target, const std::string& raw) {
    // Spares the redaction for a line nobody will receive. The inner block gives the logger up
    // before redacting; the overload called below takes its own reference and decides again.
    if (g_capture_count.load(std::memory_order_relaxed) == 0) {
        LoggerRef logger;
        if (!logger || !logger->allows(level, target)) return;
    }
    // Whatever a line quotes, no secret reaches the console, the file or an
    // observer.
    write(level, target, base::redact(raw));
}

void write(Level level, std::string_view target, const base::Redacted& message) {
    const bool observed = g_capture_count.load(std::memory_order_relaxed) > 0;
    LoggerRef logger;
    const bool logged = logger && logger->allows(level, target);
    if (!observed && !logged) return;
    if (observed) {
        // Held while the captures are called, so none can be destroyed in the middle of add().
        std::lock_guard lock(g_capture_mutex);
        for (Capture* c : g_captures) c->add(level, target, message.str());
    }
    if (logged) logger->push(level, target, message.str());
}

namespace detail {
namespace {

// The innermost line being formatted on this thread, or null outside formatting.
thread_local LineScope* t_line = nullptr;

// A mark: two noncharacters around the piece's number. An argument that
// writes one itself can only move a piece of its own line, which is still
// read and shaped as the piece it is.
constexpr std::string_view kMarkOpen = "\xEF\xB7\x90";
// The number stands between the two marks in decimal, so piece 12 is the opening mark, "12" and
// the closing mark.
constexpr std::string_view kMarkClose = "\xEF\xB7\x91";

}  // namespace

// Remembers the scope it replaces, so an argument that builds a line of its own does not disturb
// the outer one. Scopes must end in reverse order on the thread that made them.
LineScope::LineScope() : outer_(t_line) { t_line = this; }
LineScope::~LineScope() { t_line = outer_; }

LineScope* current_line() { return t_line; }

std::string piece_text(std::string_view text, base::LinePart::Kind kind, std::size_t limit) {
    // Within a line the text is stored unescaped, so that redaction can read the value as it came.
    if (t_line != nullptr) return t_line->mark(text, kind, limit);
    if (kind == base::LinePart::Kind::outside) return escape_untrusted(text, limit);
    return std::string(text);
}

std::string LineScope::mark(std::string_view text, base::LinePart::Kind kind, std::size_t limit) {
    std::string out(kMarkOpen);
    // The number is the index the piece gets from the push_back below, so it must be taken first.
    out += std::to_string(pieces_.size());
    out += kMarkClose;
    pieces_.push_back({std::string(text), kind, limit});
    return out;
}

// Copies the formatted text, swaps each valid mark for its piece and records where that piece
// landed, then redacts the line as a whole.
base::Redacted LineScope::finish(std::string_view formatted) const {
    if (pieces_.empty()) return base::redact(formatted);
    std::string line;
    line.reserve(formatted.size());
    std::vector<base::LinePart> parts;
    std::vector<bool> placed(pieces_.size(), false);
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = formatted.find(kMarkOpen, from);
        if (open == std::string_view::npos) break;
        std::size_t digits = open + kMarkOpen.size();
        std::size_t number = 0;
        std::size_t p = digits;
        // Nine digits at most keep `number` from overflowing.
        while (p < formatted.size() && formatted[p] >= '0' && formatted[p] <= '9' && p - digits < 9) {
            number = number * 10 + static_cast<std::size_t>(formatted[p] - '0');
            ++p;
        }
        // Not a mark of this line: no digits, no closing mark, an unknown number or one already
        // used. The text through the opening mark is copied as it stands and the search goes on
        // behind it.
        if (p == digits || formatted.substr(p, kMarkClose.size()) != kMarkClose || number >= pieces_.size() ||
            placed[number]) {
            line.append(formatted.substr(from, digits - from));
            from = digits;
            continue;
        }
        placed[number] = true;
        line.append(formatted.substr(from, open - from));
        const Piece& piece = pieces_[number];
        // The range counts positions in `line`, not in `formatted`, and its end is exclusive:
        // "bob" after "user: " spans 6 to 9. It has to be recorded before the text is appended.
        parts.push_back({line.size(), line.size() + piece.text.size(), piece.kind, piece.limit});
        line.append(piece.text);
        from = p + kMarkClose.size();
    }
    line.append(formatted.substr(from));
    return base::redact_line(line, parts, &escape_untrusted);
}

}  // namespace detail

// Has its own mutex, so a test can read the lines while other threads add to them.
struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(g_capture_mutex);
    // Registered by address, which is why a Capture can be neither copied nor assigned.
    g_captures.push_back(this);
    g_capture_count.fetch_add(1);
}

Capture::~Capture() {
    // Waits for a write() that is handing out a line, so that no add() reaches a destroyed object.
    std::lock_guard lock(g_capture_mutex);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    g_capture_count.fetch_sub(1);
}

void Capture::add(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(impl_->mutex);
    impl_->lines.push_back({level, std::string(target), std::string(message)});
}

std::vector<Capture::Line> Capture::lines() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock; later lines do not change it.
    return impl_->lines;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

// Counts lines, not occurrences: a message holding the text twice adds one. An empty text matches
// every line.
std::size_t Capture::count(std::string_view text) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->lines.begin(), impl_->lines.end(), [&](const Line& l) {
        return l.message.find(text) != std::string::npos;
    }));
}

}  // namespace plivon::log
