// The log commands: the front end's lines, the log file's place and its
// newest lines for the viewer.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bodies.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"

namespace plivon {
namespace {

using commands::read_log_tail;
using test::call;
using test::error_text;
using test::value;

// The log file's place is set once per process; every case writes it anew.
const std::filesystem::path& log_file() {
    // A static, so the folder goes when the program ends.
    static const test::TempDir dir;
    // Runs once, on the first call, and registers the path as the active log file at the same
    // time. dir is declared first, so it is built before path.
    static const std::filesystem::path path = [] {
        const auto p = dir.path() / "plivon.log";
        platform::set_active_log_file(p);
        return p;
    }();
    return path;
}

// Every read in these tests comes after a call here, which also sets the active path. Binary mode
// keeps "\r\n" and the byte counts that the caps depend on, and the temporary stream closes at the
// end of the statement, so the bytes are on disk before a read.
void write_log(const std::string& bytes) { std::ofstream(log_file(), std::ios::binary | std::ios::trunc) << bytes; }

using Lines = std::vector<std::string>;

TEST(LogTail, ReadsTheNewestWholeLines) {
    // The ellipsis takes three bytes in UTF-8 and the rest 28, which makes 31. The space after
    // \xA6 ends the escape.
    const std::string notice = "\xE2\x80\xA6 (older log lines truncated)";
    ASSERT_EQ(notice.size(), 31u);
    struct Case {
        std::string name, file;
        std::optional<std::uint64_t> max;
        Lines lines;
    };
    std::string big;
    for (int i = 0; big.size() < 1000000; ++i) big += "line " + std::to_string(i) + " of the day\n";
    // A cap counts bytes from the end. "cut in a line" has 24 bytes and a cap of 12, so reading
    // starts at "econd"; that partial line is dropped and the notice stands in its place. A file
    // exactly as long as the cap gets no notice, and a zero cap reads like an empty file.
    const std::vector<Case> cases{
        {"small file, large cap", "one\r\ntwo\nthree\n", 1000, {"one", "two", "three"}},
        {"no final line feed", "one\ntwo", std::nullopt, {"one", "two"}},
        {"empty file", "", std::nullopt, {"Log file is empty."}},
        {"zero cap", "something\n", 0, {"Log file is empty."}},
        {"cut in a line", "first line\nsecond\nthird\n", 12, {notice, "third"}},
        {"cut in a character", "ab\xC3\xA9xyz\nlast\n", 9, {notice, "last"}},
        {"exactly the cap", "abc\n", 4, {"abc"}},
    };
    for (const auto& c : cases) {
        write_log(c.file);
        auto lines = read_log_tail(c.max);
        ASSERT_TRUE(lines) << c.name << ": " << lines.error();
        EXPECT_EQ(*lines, c.lines) << c.name;
    }
    // Far larger than the default cap, so the tail must begin with the notice.
    write_log(big);
    auto tail = read_log_tail(std::nullopt);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->front(), notice);
    EXPECT_TRUE(tail->at(1).starts_with("line ")) << tail->at(1);
    EXPECT_TRUE(tail->back().ends_with(" of the day"));
    std::size_t bytes = 0;
    // Starts at 1 to skip the notice and adds 1 for each line feed. Only the partial first line
    // may be lost: lines near the end take 22 bytes, so the total stays within 40 of the cap.
    for (std::size_t i = 1; i < tail->size(); ++i) bytes += tail->at(i).size() + 1;
    EXPECT_LT(bytes, commands::kLogTailBytes);
    EXPECT_GT(bytes, commands::kLogTailBytes - 40);
}

TEST(LogCommands, PathTailShareAndAFrontEndLineThroughTheDispatcher) {
    test::TestDatabase db;
    telemetry::set_device_log_environment(db.shared(), db.dir().path(), std::nullopt, "1.0.0");
    // At this threshold both lines logged below, an error and a warning, reach the queue.
    telemetry::set_device_log_threshold(telemetry::DeviceLogLevel::warn);
    platform::Shell shell({});
    commands::Dispatcher d(shell);

    write_log("hello\n");
    // Dumped as JSON because a path with backslashes is escaped in the reply.
    EXPECT_EQ(value(call(d, "get_log_path")), nlohmann::json(log_file().string()).dump());
    EXPECT_EQ(value(call(d, "read_log_file")), R"(["hello"])");
    EXPECT_EQ(value(call(d, "read_log_file", {{"maxBytes", 0}})), R"(["Log file is empty."])");
    EXPECT_EQ(error_text(*call(d, "share_log_file")), "Sharing is not supported on this platform.");
    // A missing file is an error, unlike an empty one, which reads as a single line of text.
    std::filesystem::remove(log_file());
    EXPECT_TRUE(error_text(*call(d, "read_log_file")).starts_with("Failed to open log file: "));

    EXPECT_EQ(value(call(d, "log_critical", {{"message", "till 3 lost its printer, call 98765 43210"}})), "null");
    EXPECT_EQ(value(call(d, "log_warn", {{"message", "low paper"}})), "null");
    // The queue table is read only after this flush, so that both lines have been written.
    telemetry::flush_device_log_writer();
    // log_critical is stored at level error, and the phone number is redacted before the row is
    // written.
    EXPECT_EQ(
        db.pool().query_all<std::string>("SELECT level || '|' || message FROM device_log_queue ORDER BY id").value(),
        (Lines{"error|till 3 lost its printer, call [redacted]", "warn|low paper"}));
}

}  // namespace
}  // namespace plivon
