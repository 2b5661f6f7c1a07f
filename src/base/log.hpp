#pragma once
// Process-wide structured logging.
//
// One formatted line per event goes to the standard output (coloured on a
// terminal unless NO_COLOR is set; none when it is the journal) and to the
// log file. Callers never block: lines go into a
// bounded queue of 128,000 lines that one writer thread drains; while the
// queue is full a new line is dropped.
//
// Targets are module paths below the root target "plivon_server_lib", for
// example "plivon_server_lib::server". The filter comes from PLIVON_LOG
// (directives such as "info" or "plivon_server_lib::server=debug,warn").

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "base/redact.hpp"

namespace plivon::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

inline constexpr std::string_view kRootTarget = target::kRoot;
inline constexpr std::size_t kQueueCapacity = 128'000;

std::string_view level_name(Level level);

// A parsed filter: per-target minimum levels plus a default.
class Filter {
public:
    // Parses directives ("info", "target=debug", comma separated). Returns
    // nullopt when any directive does not parse.
    static std::optional<Filter> parse(std::string_view directives);
    static Filter info_default();
    bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> directives_;  // most specific first
};

// The log file's size cap in the server: a till PC runs for months, and the
// log must not fill its disk. 10 MiB still opens in any editor and travels
// by mail; five older files keep days of a busy outlet's history. At most
// 60 MiB in all.
inline constexpr std::uint64_t kRotateBytes = 10ULL * 1024 * 1024;
inline constexpr int kRotatedFiles = 5;

struct Options {
    Filter filter = Filter::info_default();
    bool color = true;
    bool console = true;
    std::FILE* console_stream = stdout;
    // Appended to across runs. Once it holds `rotate_bytes` or more (0: no
    // cap), after the line that crossed the mark, it is renamed to
    // "<file>.1" (an older "<file>.1" to ".2", and so on up to
    // ".<rotated_files>"; the oldest is removed) and a new file started.
    std::optional<std::filesystem::path> file;
    std::uint64_t rotate_bytes = 0;
    int rotated_files = kRotatedFiles;
    // Written as the first line, at warn, once the logger is installed.
    std::optional<std::string> notice;
};

// The filter from PLIVON_LOG (default "info"; one that does not parse is
// refused with a notice and "info" used), colour only when `console` is a
// terminal and NO_COLOR is not set to a non-empty value, and no console
// lines when `console` is the systemd journal's stream (JOURNAL_STREAM): the
// log file has them already.
Options options_from_environment(std::FILE* console = stdout);

// Installs the process-wide logger. Returns the fatal problem (naming the
// file and the reason) when the log file cannot be opened or a logger is installed already (the first one
// stays in force).
std::optional<std::string> install(Options options);
// Flushes queued lines and stops the writer thread (end of process, tests).
void shutdown();
// Lines dropped because the queue was full.
std::uint64_t dropped_lines();

bool enabled(Level level, std::string_view target);
// Writes the line with the values of the secrets it quotes redacted: the
// line's one pass (base::redact), as every observer sees it too.
void write(Level level, std::string_view target, const std::string& message);
// Writes a line that has passed already, as it stands.
void write(Level level, std::string_view target, const base::Redacted& message);

// Observes every line written while it lives, whatever the filter says
// (tests use it to read what the server logged).
class Capture {
public:
    struct Line {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    bool contains(std::string_view text) const;
    std::size_t count(std::string_view text) const;

private:
    friend void write(Level, std::string_view, const base::Redacted&);
    void add(Level level, std::string_view target, std::string_view message);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The longest part of an outside value that goes into a log line, in bytes.
inline constexpr std::size_t kUntrustedLimit = 256;

// A value that came from outside (a request, a value a request stored, a
// peer's answer) shaped as it may stand in a log line: a backslash doubled,
// line breaks and tabs as \n \r \t, other control, line-separator and bidi
// characters as \u00XX-style escapes, bytes that are not UTF-8 as \xNN, and
// cut after `limit` bytes with "...(N more bytes)". So it can neither forge
// a line nor flood the log. It is not redacted: the line that quotes it is,
// once, before the value is escaped (log::untrusted), or the text it goes
// into is where it is written.
std::string escape_untrusted(std::string_view text, std::size_t limit = kUntrustedLimit);

// Marks an outside value for a log line: log::info(t, "user: {}",
// log::untrusted(name)) reads it with the line in the line's one pass and
// then writes it through escape_untrusted.
struct Untrusted {
    std::string_view text;
    std::size_t limit = kUntrustedLimit;
};
inline Untrusted untrusted(std::string_view text, std::size_t limit = kUntrustedLimit) { return {text, limit}; }

namespace detail {

// The line being formatted on this thread: the outside values and the
// redacted texts its arguments bring, each standing in the formatted text as
// a mark of its number until the line is put together.
class LineScope {
public:
    LineScope();
    ~LineScope();
    LineScope(const LineScope&) = delete;
    LineScope& operator=(const LineScope&) = delete;

    std::string mark(std::string_view text, base::LinePart::Kind kind, std::size_t limit);
    // The formatted line with its marks put back, redacted once.
    base::Redacted finish(std::string_view formatted) const;

private:
    struct Piece {
        std::string text;
        base::LinePart::Kind kind;
        std::size_t limit;
    };
    std::vector<Piece> pieces_;
    LineScope* outer_;
};

// The line formatted on this thread now, if any.
LineScope* current_line();

// What a value that is not the program's own words writes into a text: its
// mark in a line being formatted; anywhere else an outside value escaped
// and cut, a redacted text as it stands.
std::string piece_text(std::string_view text, base::LinePart::Kind kind, std::size_t limit);

}  // namespace detail

// A line of the program's own words and the values it quotes, redacted in
// one pass: outside values (log::untrusted) are read with the line and then
// escaped, texts that have passed already (base::Redacted) are not read
// again. The one way a line is made for the log, the device log or the sync
// log.
template <typename... Args>
base::Redacted redacted_line(fmt::format_string<Args...> f, Args&&... args) {
    detail::LineScope scope;
    const std::string formatted = fmt::format(f, std::forward<Args>(args)...);
    return scope.finish(formatted);
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, redacted_line(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::trace, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::debug, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::info, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::warn, t, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::error, t, f, std::forward<Args>(a)...);
}

}  // namespace plivon::log

template <>
struct fmt::formatter<plivon::log::Untrusted> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const plivon::log::Untrusted& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(
            plivon::log::detail::piece_text(value.text, plivon::base::LinePart::Kind::outside, value.limit), ctx);
    }
};

template <>
struct fmt::formatter<plivon::base::Redacted> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const plivon::base::Redacted& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(
            plivon::log::detail::piece_text(value.str(), plivon::base::LinePart::Kind::redacted, 0), ctx);
    }
};
