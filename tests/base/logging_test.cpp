/*
 * Drives the process-wide log from the outside: a writing test fills in options, installs them,
 * logs, shuts down and then reads back the file or stream. Lines pass through a queue to a writer
 * thread, so output is complete only after shutdown, and each install needs its shutdown before
 * the next one. Other tests check how the environment is turned into a filter, a console choice
 * and colour, without installing anything. The rest cover the folders the program derives from its
 * surroundings, and the escaping and file modes that protect the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "base/log.hpp"
#include "base/log_known_targets.hpp"
#include "base/log_targets.hpp"
#include "platform/app_env.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

// Returns the raw bytes, with no line-end conversion. A missing file gives an empty string, so a
// check that some text is absent needs another one that proves the file was written.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Logging, OneFileGrowsAcrossRunsAndNeverCarriesColour) {
    test::TempDir dir;
    const auto file = dir / "plivon.log";
    // An unnamed temporary file plays the console. It lies outside the test's folder, so the count
    // of files at the end is not disturbed.
    std::FILE* console = std::tmpfile();
    for (int run = 1; run <= 2; ++run) {
        log::Options options;
        // Colour is forced on, so that the file is seen to stay plain while the console really
        // gets escape codes.
        options.color = true;
        options.console_stream = console;
        options.file = file;
        ASSERT_FALSE(log::install(options));
        log::info("plivon_server_lib", "run {} started", run);
        log::shutdown();
    }
    const std::string text = read_file(file);
    EXPECT_NE(text.find("plivon_server_lib: run 1 started\n"), std::string::npos);
    EXPECT_NE(text.find("plivon_server_lib: run 2 started\n"), std::string::npos);
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
    // A stream that was written needs a reposition before it is read. The log leaves the stream
    // open at shutdown, so the test can read it and must close it.
    ASSERT_EQ(std::fseek(console, 0, SEEK_SET), 0);
    std::string console_text(4096, '\0');
    console_text.resize(std::fread(console_text.data(), 1, console_text.size(), console));
    EXPECT_NE(console_text.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    std::fclose(console);
    // Two runs leave one entry in the folder: the second run appended and started no file of its
    // own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
}

// Gives the mode with the setuid, setgid and sticky bits, so an unexpected special bit fails as
// well. A path that cannot be read gives 0.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The numbers of the lines "line <n> ..." in a file, in file order.
std::vector<int> line_numbers(const std::filesystem::path& file) {
    std::vector<int> numbers;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(": line ");
        if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 7)));
    }
    return numbers;
}

TEST(Logging, TheFileRotatesAtItsSizeAndKeepsTheNewestFiles) {
    test::TempDir dir;
    const auto file = dir / "plivon.log";
    constexpr std::uint64_t kCap = 2000;
    const std::string padding(60, '.');
    log::Options options;
    options.console = false;
    options.file = file;
    options.rotate_bytes = kCap;
    options.rotated_files = 3;
    // Two runs: the second one counts what the first left in the file.
    int next = 0;
    // A line takes about 120 bytes, so the 10 of the first run stay near 1,200, below the cap of
    // 2,000. The counter goes on through both runs, giving 0 to 409 without a gap.
    for (int lines : {10, 400}) {
        ASSERT_FALSE(log::install(options));
        for (int i = 0; i < lines; ++i, ++next) log::info("plivon_server_lib", "line {} {}", next, padding);
        log::shutdown();
    }
    // The longest line with its line break is the most by which a rotated file can pass the cap,
    // because rotation comes after a whole line.
    std::size_t longest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::istringstream lines(read_file(entry.path()));
        std::string line;
        while (std::getline(lines, line)) longest = std::max(longest, line.size() + 1);
    }

    // The current file and three older ones, no fourth; each older one was
    // cut at the first line that reached the cap.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir / "plivon.log.4"));
    std::vector<int> all;
    // A higher suffix is older, so reading .3, .2, .1 and then the current file puts the numbers
    // in the order they were written.
    for (const char* name : {"plivon.log.3", "plivon.log.2", "plivon.log.1"}) {
        const auto path = dir / name;
        ASSERT_TRUE(std::filesystem::exists(path)) << name;
        const auto size = std::filesystem::file_size(path);
        // A file is rotated by the line that brings it to the cap. Its size is therefore at least
        // 2,000, but less than one line more.
        EXPECT_GE(size, kCap) << name;
        EXPECT_LT(size, kCap + longest) << name;
        EXPECT_EQ(mode_of(path), 0600u) << name;
        const auto numbers = line_numbers(path);
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    EXPECT_LT(std::filesystem::file_size(file), kCap);
    EXPECT_EQ(mode_of(file), 0600u);
    const auto current = line_numbers(file);
    all.insert(all.end(), current.begin(), current.end());
    // Oldest to newest, no line lost or repeated between the kept files, and
    // the newest line last; what is older than the kept files is gone.
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << i;
    // The last number is 409, so the end of the second run was written. A first number above 0
    // shows that rotation did throw lines away.
    EXPECT_EQ(all.back(), next - 1);
    EXPECT_GT(all.front(), 0);
}

TEST(Logging, AFileAlreadyOverTheCapRotatesAfterTheFirstLine) {
    struct Case {
        const char* name;
        int rotated_files;
        bool older_kept;
    };
    for (const Case& c : {Case{"kept as .1", 2, true}, Case{"no older files kept", 0, false}}) {
        test::TempDir dir;
        const auto file = dir / "plivon.log";
        std::ofstream(file) << std::string(5000, 'x') << "\n";
        log::Options options;
        options.console = false;
        options.file = file;
        options.rotate_bytes = 1000;
        options.rotated_files = c.rotated_files;
        ASSERT_FALSE(log::install(options));
        log::info("plivon_server_lib", "line 1");
        log::info("plivon_server_lib", "line 2");
        log::shutdown();
        EXPECT_EQ(line_numbers(file), std::vector<int>{2}) << c.name;
        EXPECT_EQ(std::filesystem::exists(dir / "plivon.log.1"), c.older_kept) << c.name;
        if (c.older_kept) {
            EXPECT_EQ(line_numbers(dir / "plivon.log.1"), std::vector<int>{1}) << c.name;
        }
        // There was a single rotation, so .2 must be missing even where two older files are
        // allowed.
        EXPECT_FALSE(std::filesystem::exists(dir / "plivon.log.2")) << c.name;
    }
}

TEST(Logging, TheServersLogFileIsCappedAtTenMegabytes) {
    test::TempDir dir;
    test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    // The server's log also goes to the standard output: not 11 MB of it
    // into the test's output.
    std::fflush(stdout);
    // A duplicate of the real standard output, kept so that it can be put back once descriptor 1
    // points to /dev/null.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    // Works as a destructor so that a failed ASSERT, which returns from the test at once, still
    // gives the output back.
    struct RestoreStdout {
        int fd;
        ~RestoreStdout() {
            // Text still in the buffer has to go to /dev/null before the descriptor changes, or it
            // would turn up in the test's output.
            std::fflush(stdout);
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
    } restore{saved_stdout};
    ASSERT_FALSE(app::init_logging());
    const auto folder = platform::log_dir();
    // About 11 MB in lines of about 1 kB: fewer lines than the queue holds.
    const std::string padding(1000, 'p');
    int lines = 0;
    // Counts 1,050 bytes a line, slightly less than a line really takes, up to 1.1 times the cap.
    // That is enough for one rotation and far from a second.
    for (std::uint64_t written = 0; written < log::kRotateBytes + log::kRotateBytes / 10; written += 1050) {
        log::info("plivon_server_lib", "line {} {}", lines++, padding);
    }
    log::shutdown();
    EXPECT_EQ(log::kRotatedFiles, 5);
    const auto older = folder / "plivon.log.1";
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_GE(std::filesystem::file_size(older), log::kRotateBytes);
    // The slack of 1,100 is a little more than one of these lines, so the file was cut at the
    // first line that reached the cap.
    EXPECT_LT(std::filesystem::file_size(older), log::kRotateBytes + 1100);
    EXPECT_FALSE(std::filesystem::exists(folder / "plivon.log.2"));
    const auto current = line_numbers(folder / "plivon.log");
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), lines - 1);
    // The number after the older file's last one opens the current file: nothing was lost or
    // repeated at the cut.
    EXPECT_EQ(line_numbers(older).back() + 1, current.front());
}

// A terminal of the test's own: the far end of a pseudo-terminal.
class Terminal {
public:
    // The far end can be opened only once grantpt and unlockpt have succeeded. If a step fails,
    // stream_ stays null, and the test has to check for that. O_NOCTTY keeps the pseudo-terminal
    // from becoming the process's controlling terminal.
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char* name = ::ptsname(master_)) stream_ = std::fopen(name, "w");
        }
    }
    ~Terminal() {
        if (stream_) std::fclose(stream_);
        if (master_ >= 0) ::close(master_);
    }
    // The stream stays owned by this object; callers must not close it.
    std::FILE* stream() const { return stream_; }

private:
    // -1 marks a descriptor that was never opened, which the destructor must not close.
    int master_ = -1;
    std::FILE* stream_ = nullptr;
};

TEST(Logging, ColourOnlyOnATerminalAndNotWithNoColor) {
    Terminal terminal;
    ASSERT_TRUE(terminal.stream()) << "no pseudo-terminal";
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    struct Case {
        const char* name;
        std::FILE* console;
        // Null removes the variable, while "" sets it to nothing. Both leave colour on; only a
        // value with text turns it off.
        const char* no_color;
        bool color;
    };
    const Case cases[] = {
        {"a terminal", terminal.stream(), nullptr, true},
        {"a terminal, NO_COLOR empty", terminal.stream(), "", true},
        {"a terminal, NO_COLOR set", terminal.stream(), "1", false},
        {"a file", file, nullptr, false},
    };
    // Both variables are cleared because the options depend on them too: a JOURNAL_STREAM from the
    // surroundings could switch the console off.
    test::ScopedEnv f("PLIVON_LOG", nullptr);
    test::ScopedEnv journal("JOURNAL_STREAM", nullptr);
    for (const auto& c : cases) {
        test::ScopedEnv nc("NO_COLOR", c.no_color);
        const auto o = log::options_from_environment(c.console);
        EXPECT_EQ(o.color, c.color) << c.name;
        EXPECT_TRUE(o.console) << c.name;
    }
    std::fclose(file);
}

TEST(Logging, TheFilterComesFromTheEnvironmentAndAnUnknownLevelFallsBackToInfoWithAWarning) {
    {
        // Null unsets the variable, which gives the default: info passes, debug does not, and
        // there is nothing to warn about.
        test::ScopedEnv f("PLIVON_LOG", nullptr);
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.filter.allows(log::Level::info, "plivon_server_lib"));
        EXPECT_FALSE(o.filter.allows(log::Level::debug, "plivon_server_lib"));
        EXPECT_FALSE(o.notice);
    }
    {
        // A level alone applies to all targets, so a nested one gets debug too, though not the
        // finer trace.
        test::ScopedEnv f("PLIVON_LOG", "debug");
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.filter.allows(log::Level::debug, "plivon_server_lib::server"));
        EXPECT_FALSE(o.filter.allows(log::Level::trace, "plivon_server_lib::server"));
        EXPECT_FALSE(o.notice);
    }
    {
        // A bare name of one of the program's targets turns all of it on.
        test::ScopedEnv f("PLIVON_LOG", "plivon_server_lib::sync");
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.filter.allows(log::Level::trace, "plivon_server_lib::sync::mdns"));
        EXPECT_FALSE(o.notice);
    }
    // Words that are no level must not silence the log, errors included.
    for (const char* value :
         {"warning", "verbose", "Errors", "warning,plivon_server_lib::sync=debug", "x=loud", "not a filter!!"}) {
        test::ScopedEnv f("PLIVON_LOG", value);
        auto o = log::options_from_environment();
        EXPECT_TRUE(o.filter.allows(log::Level::error, "plivon_server_lib")) << value;
        EXPECT_TRUE(o.filter.allows(log::Level::info, "plivon_server_lib::server")) << value;
        EXPECT_FALSE(o.filter.allows(log::Level::debug, "plivon_server_lib")) << value;
        ASSERT_TRUE(o.notice) << value;
        // The notice repeats the whole value, so a typing mistake can be found from the log alone.
        EXPECT_NE(o.notice->find(std::string("PLIVON_LOG=") + value), std::string::npos) << *o.notice;
    }
    // The warning is the log's first line, and what follows is written.
    test::TempDir dir;
    test::ScopedEnv f("PLIVON_LOG", "verbose");
    // The options carry the notice, and install writes it. Nothing in this test logs the warning
    // itself.
    auto o = log::options_from_environment();
    o.console = false;
    o.file = dir / "plivon.log";
    ASSERT_FALSE(log::install(o));
    log::error(log::kRootTarget, "a failure to see");
    log::shutdown();
    const std::string text = read_file(dir / "plivon.log");
    EXPECT_NE(text.find(" WARN plivon_server_lib: PLIVON_LOG=verbose is not a log filter"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR plivon_server_lib: a failure to see"), std::string::npos) << text;
}

// A directive for a target the program does not have changes nothing and
// says so; whatever the directives, a target none of them turns off by name
// keeps its warnings and errors.
TEST(Logging, ADirectiveThatMatchesNoTargetWarnsAndNoTargetLosesItsFailures) {
    test::ScopedEnv journal("JOURNAL_STREAM", nullptr);
    // An empty list of unknown names means that no notice may be given. The checks hold what the
    // filter must answer for each level and target.
    struct Case {
        const char* value;
        std::vector<std::string> unknown;  // named in the warning
        // (level, target, allowed)
        std::vector<std::tuple<log::Level, std::string_view, bool>> checks;
    };
    using L = log::Level;
    // Names match whole parts between "::", so "plivon" does not cover plivon_server_lib. Once a
    // directive names a target, the targets it does not cover go down from info to warn: with
    // plivon_server_lib::sync=debug, the server target keeps warn and loses info.
    const std::vector<Case> cases{
        {"plivon=debug",
         {"plivon"},
         {{L::error, "plivon_server_lib", true},
          {L::warn, "plivon_server_lib::server", true},
          {L::info, "plivon_server_lib", false}}},
        {"nosuch=debug,plivon_server_lib::nosuch=trace",
         {"nosuch", "plivon_server_lib::nosuch"},
         {{L::error, "plivon_server_lib::sync", true}, {L::warn, "plivon_server_lib", true}}},
        {"plivon_server_lib::sync=debug",
         {},
         {{L::debug, "plivon_server_lib::sync::mdns", true},
          {L::warn, "plivon_server_lib::server", true},
          {L::info, "plivon_server_lib::server", false}}},
        // Turned off by name, or by a level for all: as asked.
        {"plivon_server_lib::server=off",
         {},
         {{L::error, "plivon_server_lib::server::router", false}, {L::error, "plivon_server_lib::sync", true}}},
        {"error", {}, {{L::warn, "plivon_server_lib", false}, {L::error, "plivon_server_lib", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::ScopedEnv f("PLIVON_LOG", c.value);
        const auto o = log::options_from_environment();
        for (const auto& [level, target, allowed] : c.checks) {
            EXPECT_EQ(o.filter.allows(level, target), allowed) << log::level_name(level) << " " << target;
        }
        if (c.unknown.empty()) {
            EXPECT_FALSE(o.notice) << *o.notice;
            continue;
        }
        ASSERT_TRUE(o.notice);
        EXPECT_NE(o.notice->find("match"), std::string::npos) << *o.notice;
        // The message goes on with a comma after the names, so searching for "nosuch," finds the
        // end of the list and not a longer name.
        for (const auto& name : c.unknown) EXPECT_NE(o.notice->find(name + ","), std::string::npos) << *o.notice;
    }
    // Written out: the warning, then the errors that still come.
    test::TempDir dir;
    test::ScopedEnv f("PLIVON_LOG", "nosuch=debug");
    auto o = log::options_from_environment();
    o.console = false;
    o.file = dir / "plivon.log";
    ASSERT_FALSE(log::install(o));
    log::error(log::target::kServer, "a failure to see");
    log::info(log::target::kServer, "a detail not asked for");
    log::shutdown();
    const std::string text = read_file(dir / "plivon.log");
    EXPECT_NE(text.find(" WARN plivon_server_lib: PLIVON_LOG names the target nosuch, which matches no target"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR plivon_server_lib::server: a failure to see"), std::string::npos) << text;
    EXPECT_EQ(text.find("a detail not asked for"), std::string::npos) << text;
}

// The filter checks directives against a list of the targets; it holds every
// target log_targets.hpp declares, and nothing else.
TEST(Logging, TheKnownTargetsAreThoseOfTheTargetsHeader) {
    // This file's path as the compiler was given it: relative to the build
    // folder, where the test runs from, when the compiler cache shortened it.
    std::filesystem::path source(__FILE__);
    // The program's own link in /proc gives the build folder, so a relative path is resolved
    // without depending on the current directory.
    if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
    // Three steps up lead from tests/base/logging_test.cpp through base and tests to the root of
    // the sources.
    const auto header = source.parent_path().parent_path().parent_path() / "src" / "base" / "log_targets.hpp";
    const std::string text = read_file(header);
    ASSERT_FALSE(text.empty()) << header;
    std::set<std::string> declared;
    // Reads the header as text: each declaration's name is what stands between the next two
    // quotes. Going on from the closing quote makes the loop end. A target declared in other words
    // than these would not be found, so new ones must keep this form.
    for (std::size_t at = 0; (at = text.find("inline constexpr std::string_view ", at)) != std::string::npos;) {
        const auto open = text.find('"', at);
        const auto close = text.find('"', open + 1);
        declared.insert(text.substr(open + 1, close - open - 1));
        at = close;
    }
    const auto known = log::known_targets();
    const std::set<std::string> listed(known.begin(), known.end());
    // The set drops duplicates, so a smaller size than the list's shows a repeated entry, which
    // the comparison after it could not notice.
    EXPECT_EQ(listed.size(), known.size()) << "a target listed twice";
    EXPECT_EQ(listed, declared);
}

TEST(Logging, WhenTheStandardOutputIsTheJournalOnlyTheFileGetsTheLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* stream = ::fdopen(fds[1], "w");
    ASSERT_TRUE(stream);
    struct stat st{};
    ASSERT_EQ(::fstat(fds[1], &st), 0);
    // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as "device:inode".
    // A pipe serves as that stream here.
    const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // The next inode number means another file: the variable was inherited, but the output now
    // goes elsewhere, so the console stays on. So it does for a value that cannot be read.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    struct Case {
        const char* journal;
        bool console;
    };
    for (const Case& c :
         {Case{same.c_str(), false}, Case{other.c_str(), true}, Case{"garbage", true}, Case{nullptr, true}}) {
        test::ScopedEnv journal("JOURNAL_STREAM", c.journal);
        EXPECT_EQ(log::options_from_environment(stream).console, c.console) << (c.journal ? c.journal : "unset");
    }
    // Closing the stream closes the write end with it, so only the read end is left to close.
    std::fclose(stream);
    ::close(fds[0]);
}

TEST(Logging, ALogFolderThatCannotBeWrittenStopsTheStartNamingThePathAndTheReason) {
    {
        // The folder cannot be made: a file stands where a folder must be.
        test::TempDir dir;
        // An ordinary file where APPDATA should be a folder makes creating anything below it fail
        // with "Not a directory".
        std::ofstream(dir / "blocked") << "x";
        test::ScopedEnv appdata("APPDATA", (dir / "blocked").c_str());
        const auto problem = app::init_logging();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find("initializing rolling file appender failed"), std::string::npos) << *problem;
        EXPECT_NE(problem->find((dir / "blocked" / "Plivon Server" / "logs").string()), std::string::npos) << *problem;
        EXPECT_NE(problem->find("Not a directory"), std::string::npos) << *problem;
    }
    {
        // The file cannot be opened for writing.
        test::TempDir dir;
        test::ScopedEnv appdata("APPDATA", dir.path().c_str());
        // A folder with the log file's name makes opening it fail even for root, whom missing
        // write permission would not stop.
        std::filesystem::create_directories(platform::log_dir() / "plivon.log");
        const auto problem = app::init_logging();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find("initializing rolling file appender failed"), std::string::npos) << *problem;
        EXPECT_NE(problem->find((platform::log_dir() / "plivon.log").string()), std::string::npos) << *problem;
        EXPECT_NE(problem->find("Is a directory"), std::string::npos) << *problem;
    }
}

TEST(Logging, FilterDirectivesPickTheMostSpecificTarget) {
    // The order of the directives does not decide; the longest matching target does. clock_guard
    // takes debug from its parent, middleware is off down to errors, and targets without a
    // directive of their own fall back to warn.
    auto f = log::Filter::parse("warn,plivon_server_lib::server=debug,plivon_server_lib::server::middleware=off");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->allows(log::Level::debug, "plivon_server_lib::server"));
    EXPECT_TRUE(f->allows(log::Level::debug, "plivon_server_lib::server::clock_guard"));
    EXPECT_FALSE(f->allows(log::Level::error, "plivon_server_lib::server::middleware"));
    EXPECT_FALSE(f->allows(log::Level::info, "plivon_server_lib"));
    // "serverx" only shares its first letters with "server". A match must end at a "::" or at the
    // end of the name, so warn applies here.
    EXPECT_FALSE(f->allows(log::Level::debug, "plivon_server_lib::serverx"));
    EXPECT_TRUE(f->allows(log::Level::warn, "other"));
    // One bad level makes the whole parse fail instead of dropping that directive.
    EXPECT_FALSE(log::Filter::parse("x=loud"));
}

TEST(Logging, AFullQueueDropsNewLinesInsteadOfWaiting) {
    // The console is a pipe nobody reads, so the writer thread stalls and
    // the queue fills up.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* console = fdopen(fds[1], "w");
    log::Options options;
    options.console_stream = console;
    options.color = false;
    ASSERT_FALSE(log::install(options));
    // The counter may hold drops from before this test, so only the difference counts.
    const std::uint64_t before = log::dropped_lines();
    // The pipe takes a few hundred lines before the writer blocks on it.
    const std::size_t pushed = log::kQueueCapacity + 20000;
    for (std::size_t i = 0; i < pushed; ++i) log::info("plivon_server_lib", "line {}", i);
    // Every call returned although the writer is stuck; the overflow was dropped.
    EXPECT_GE(log::dropped_lines() - before, 10000u);
    // Has to run before shutdown, which waits for the writer, which in turn is stuck on the full
    // pipe.
    std::thread reader([fd = fds[0]] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    log::shutdown();
    // Closing the write end makes read return 0, which ends the reader. Joining before this would
    // wait forever.
    std::fclose(console);
    reader.join();
    close(fds[0]);
}

TEST(Logging, ShutdownWhileOtherThreadsLogFreesTheLoggerSafely) {
    // The logger is freed at shutdown; threads logging at that moment must
    // finish with it first (the sanitizer build turns a late use into a failure).
    std::FILE* sink = std::tmpfile();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    constexpr int kWriters = 6;
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int t = 0; t < kWriters; ++t) {
        // The number t is copied, because the loop variable changes while the threads run. The
        // flags and counters are shared by reference, and they outlive the threads.
        writers.emplace_back([&, t] {
            while (!stop.load()) {
                log::info("plivon_server_lib", "writer {} line", t);
                (void)log::dropped_lines();
                calls.fetch_add(1);
            }
        });
    }
    // Twenty rounds give the threads many chances to hit a shutdown. Between rounds they go on
    // logging with no logger installed, which must do no harm either.
    for (int round = 0; round < 20; ++round) {
        log::Options options;
        options.console_stream = sink;
        options.color = false;
        ASSERT_FALSE(log::install(options));
        // Waits for 50 more calls, so that the threads are known to be logging when shutdown
        // begins.
        const auto seen = calls.load();
        while (calls.load() < seen + 50) std::this_thread::yield();
        log::shutdown();
    }
    stop.store(true);
    for (auto& w : writers) w.join();
    // With no logger installed, not even errors are enabled.
    EXPECT_FALSE(log::enabled(log::Level::error, "plivon_server_lib"));
    ASSERT_EQ(std::fseek(sink, 0, SEEK_SET), 0);
    char first[64] = {};
    // Reads one byte less than the buffer holds, so the zeros it was filled with end the string.
    ASSERT_GT(std::fread(first, 1, sizeof first - 1, sink), 0u);
    EXPECT_NE(std::string(first).find(" INFO plivon_server_lib: writer "), std::string::npos);
    std::fclose(sink);
}

TEST(Logging, LogFolderFollowsAppDataAndTheEnvironment) {
    {
        test::ScopedEnv a("APPDATA", "/data/roaming");
        EXPECT_EQ(platform::log_dir(), std::filesystem::path("/data/roaming/Plivon Server/logs"));
    }
    {
        // Without APPDATA the log lives in the data folder, never in the
        // temporary folder that a boot empties.
        test::ScopedEnv a("APPDATA", nullptr);
        test::ScopedEnv x("XDG_DATA_HOME", "/var/lib/plivon");
        EXPECT_EQ(platform::log_dir(),
                  std::filesystem::path("/var/lib/plivon") / std::string(platform::kAppIdentifier) / "logs");
        // Covers the setting above it with "unset", so that HOME decides. The two objects are
        // destroyed in reverse order, which brings back the outer value first and the original one
        // last.
        test::ScopedEnv nx("XDG_DATA_HOME", nullptr);
        test::ScopedEnv h("HOME", "/home/till");
        EXPECT_EQ(platform::log_dir(),
                  std::filesystem::path("/home/till/.local/share") / std::string(platform::kAppIdentifier) / "logs");
    }
    // Local and staging get a subfolder of their own; production uses the path as it is.
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::local), std::filesystem::path("/l/local"));
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::staging), std::filesystem::path("/l/staging"));
    EXPECT_EQ(platform::env_scoped_path("/l", platform::AppEnvironment::production), std::filesystem::path("/l"));
}

TEST(Paths, AnInstalledProgramFindsItsModuleAndPagesUnderItsPrefix) {
    test::TempDir prefix;
    std::filesystem::create_directories(prefix / "bin");
    // A build tree: nothing under share/, so everything is beside the binary.
    EXPECT_FALSE(platform::installed_layout_of(prefix / "bin" / "plivon-server"));
    // This folder alone makes it an installed layout. The lib folder is reported although it was
    // never created, so callers cannot take its existence for granted.
    std::filesystem::create_directories(prefix / "share" / "plivon-server");
    const auto layout = platform::installed_layout_of(prefix / "bin" / "plivon-server");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->share_dir, prefix / "share" / "plivon-server");
    EXPECT_EQ(layout->lib_dir, prefix / "lib" / "plivon-server");
    // Only a program in bin/ of the prefix.
    EXPECT_FALSE(platform::installed_layout_of(prefix / "plivon-server"));
    // The tests' own program runs from the build tree.
    EXPECT_FALSE(platform::installed_layout());
}

TEST(Logging, AdminAssetsFolderPrefersTheFirstCandidate) {
    test::TempDir res;
    // With no candidate present the result is empty.
    EXPECT_FALSE(platform::resolve_admin_assets_dir(res.path()));
    // The later candidate is made first and must be found while it is alone. At the end both
    // exist, so the last check shows that preference decides and not presence.
    const auto second = res / "admin-dashboard" / "dist-local";
    std::filesystem::create_directories(second);
    std::ofstream(second / "index.html") << "x";
    EXPECT_EQ(platform::resolve_admin_assets_dir(res.path()), second);
    const auto first = res.path() / "_up_" / "_up_" / "admin-dashboard" / "dist-local";
    std::filesystem::create_directories(first);
    std::ofstream(first / "index.html") << "x";
    EXPECT_EQ(platform::resolve_admin_assets_dir(res.path()), first);
}

TEST(LogHygiene, OutsideValuesAreEscapedAndCut) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Checks what may pass and what must not: accents stay readable, while whatever could break a
    // line, steer a terminal or reorder the text is written out. The backslash is doubled so that
    // a typed "\n" cannot be mistaken for an escaped line break.
    const std::vector<Case> cases = {
        {"plain text and UTF-8 stand", "Zoë's café", "Zoë's café"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"a backslash is doubled", "a\\nb", "a\\\\nb"},
        {"NUL and escape", std::string("x\0y\x1b[31m", 8), "x\\u0000y\\u001B[31m"},
        {"DEL and C1 controls", "\x7f\xc2\x85", "\\u007F\\u0085"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
        {"bidi overrides", "a\u202Eb", "a\\u202Eb"},
        {"bytes that are not UTF-8", "a\xff\xc3", "a\\xFF\\xC3"},
        {"an overlong encoding", "\xc0\xaf", "\\xC0\\xAF"},
    };
    // Without a second argument a default limit applies, and these short texts stay below it.
    for (const auto& c : cases) EXPECT_EQ(log::escape_untrusted(c.in), c.out) << c.name;

    // The note comes on top of the limit: 10 bytes are kept, then it gives the 290 left out. Equal
    // to the limit is not over it.
    EXPECT_EQ(log::escape_untrusted(std::string(300, 'a'), 10), "aaaaaaaaaa...(290 more bytes)");
    EXPECT_EQ(log::escape_untrusted(std::string(10, 'a'), 10), "aaaaaaaaaa");
    // A cut never splits a character.
    EXPECT_EQ(log::escape_untrusted("aé", 2), "aé");
    // The wrapper escapes when it is formatted, so a log call can take it as an ordinary argument.
    EXPECT_EQ(fmt::format("user: {}", log::untrusted("a\nb")), "user: a\\nb");
}

TEST(LogHygiene, ASignInNameCannotForgeALogLine) {
    test::TempDir dir;
    const auto file = dir / "plivon.log";
    log::Options options;
    options.console = false;
    options.file = file;
    ASSERT_FALSE(log::install(options));
    {
        // The inner scope ends the server before the log is shut down, so what it logs while
        // stopping still has a logger.
        test::TestServer server;
        server.state()->set_app_mode(std::string("local"));
        const std::string forged = "2026-12-17T00:00:00.000000Z  INFO plivon_server_lib: forged entry";
        // Tries a line break, a carriage return with line break, a NUL and sheer length in one
        // name. The NUL's string needs its length of 4, or it would be empty.
        const std::string username = "mallory\n" + forged + "\r\n" + std::string("\0nul", 4) +
                                     std::string(1 << 20, 'z');
        // The tenant id carries the same forged line, so another value from outside is tried along
        // with the name.
        const nlohmann::json body = {{"tenant_id", "t\n" + forged},
                                     {"username", username},
                                     {"password", "secret-pw"},
                                     {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
        auto answer = server.client().post_json("/api/v1/auth/signin", body.dump());
        EXPECT_EQ(answer.status, 401u) << answer.body.substr(0, 300);
    }
    log::shutdown();

    const std::string text = read_file(file);
    // The break shows as a backslash and an "n" on the genuine line. This also proves that the
    // name reached the log, without which the checks below would mean little.
    ASSERT_NE(text.find("SignIn request received for user: mallory\\n2026-12-17T00:00:00.000000Z"), std::string::npos)
        << text.substr(0, 2000);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A line that starts with this time could only be the forged one, split off by a raw line
        // break.
        EXPECT_FALSE(line.starts_with("2026-12-17T00:00:00.000000Z")) << line.substr(0, 200);
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("\\u0000nul"), std::string::npos);
    // The megabyte of the name is cut, not copied.
    EXPECT_LT(text.size(), 64u * 1024);
    EXPECT_NE(text.find("more bytes)"), std::string::npos);
}

TEST(LogHygiene, TheLogFolderAndFileAreTheOwnersOnly) {
    struct Case {
        const char* name;
        mode_t umask;
        // Tells the two situations apart: with files from before, the modes must be tightened;
        // without them, they must be right from creation.
        bool older_files;  // a folder and file an older run left with the default modes
    };
    for (const Case& c :
         {Case{"created under an empty umask", 0, false}, Case{"left wider by an older run", 022, true}}) {
        test::TempDir dir;
        test::ScopedEnv appdata("APPDATA", dir.path().c_str());
        // The folder is derived from APPDATA, so it is asked for only after the variable is set.
        const auto folder = platform::log_dir();
        // An empty mask hides nothing, so a file created too wide would show. With 022 the
        // prepared files look like those of an ordinary run. The mask holds for the whole process
        // and is therefore restored.
        const mode_t old_mask = ::umask(c.umask);
        if (c.older_files) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
            std::ofstream(folder / "plivon.log") << "older line\n";
            ::chmod((folder / "plivon.log").c_str(), 0644);
        }
        ASSERT_FALSE(app::init_logging()) << c.name;
        log::info(log::kRootTarget, "a line");
        log::shutdown();
        ::umask(old_mask);

        EXPECT_EQ(mode_of(folder), 0700u) << c.name;
        EXPECT_EQ(mode_of(folder / "plivon.log"), 0600u) << c.name;
        const std::string text = read_file(folder / "plivon.log");
        EXPECT_NE(text.find("a line\n"), std::string::npos) << c.name;
        if (c.older_files) {
            // The old content still comes first, so the file was appended to and not replaced when
            // its mode was changed.
            EXPECT_TRUE(text.starts_with("older line\n")) << c.name;
        }
    }
}

}  // namespace
}  // namespace plivon
