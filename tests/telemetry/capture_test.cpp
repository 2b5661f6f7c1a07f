// What enters the device log: levels, the collapsing of repeats, the
// scrubbing and capping of texts, and the bounded queue they land in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "db/pool.hpp"
#include "support/test_db.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"
#include "telemetry/capture.hpp"
#include "telemetry/device_log.hpp"
#include "telemetry/level.hpp"
#include "telemetry/log_event.hpp"
#include "telemetry/scrub.hpp"

namespace plivon::telemetry {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The round counts are arguments, so the hash can be checked against a published vector. A wrong
// byte order or padding in siphash would show here.
TEST(DeviceLogKey, TheHashIsSipHashWithTheRoundsAsked) {
    // The reference vector of SipHash-2-4: key 00..0f, message 00..0e.
    std::string message;
    // The message begins with a zero byte, which a plain C string literal would end at, so it is
    // built byte by byte. Its 15 bytes also leave the last eight-byte block partly filled, which
    // exercises the length padding.
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
    // The sixteen key bytes go in as two little-endian words: byte 00 is the lowest byte of the
    // first word and byte 08 the lowest of the second. The last two arguments are the compression
    // and the finalisation rounds.
    EXPECT_EQ(siphash(message, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
    // The key of a text covers its bytes and nothing else.
    EXPECT_EQ(device_log_key("disk full"), device_log_key(std::string("disk full")));
    // Nothing is trimmed before hashing, so one trailing space makes another key.
    EXPECT_NE(device_log_key("disk full"), device_log_key("disk full "));
    EXPECT_NE(device_log_key(""), device_log_key(std::string(1, '\xff')));
}

TEST(DeviceLogLevels, ParsedByNameTrimmedAndInAnyCase) {
    // After trimming and case folding the whole word has to match. "warn" and "warning" both mean
    // warn, while "warnings" is refused instead of being matched by its beginning.
    const std::vector<std::pair<std::string, std::optional<DeviceLogLevel>>> cases{
        {" Warning ", DeviceLogLevel::warn}, {"warn", DeviceLogLevel::warn},   {"TRACE", DeviceLogLevel::trace},
        {"debug", DeviceLogLevel::debug},    {"Info\n", DeviceLogLevel::info}, {"error", DeviceLogLevel::error},
        {"panic", DeviceLogLevel::panic},    {"fatal", std::nullopt},          {"", std::nullopt},
        {"warnings", std::nullopt},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(parse_device_log_level(text), level) << text;
    // The variable is set directly to get a number past the setter. An out-of-range value reads
    // back as warn; it is not clamped to the highest level.
    device_log_threshold = 9;
    EXPECT_EQ(effective_device_log_threshold(), DeviceLogLevel::warn);
    set_device_log_threshold(DeviceLogLevel::debug);
    EXPECT_EQ(effective_device_log_threshold(), DeviceLogLevel::debug);
    // The threshold is shared by the whole process, so it is put back to warn for the tests that
    // run after this one.
    set_device_log_threshold(DeviceLogLevel::warn);
}

// gtest builds a new fixture for each test, so each one starts with an empty table and its own t0.
// Instants are passed in, which lets the tests cross the thirty-minute window without sleeping.
struct Dedup : ::testing::Test {
    DeviceLogDedup table;
    MonotonicInstant t0 = std::chrono::steady_clock::now();

    // Returns the rows this call gives out for the queue; an empty result means the line was
    // swallowed as a repeat. The window is measured with the instant, while the stamp is plain
    // text that comes back as logged_at.
    std::vector<DeviceLogRow> log(const std::string& text, MonotonicInstant at, const std::string& stamp,
                                  DeviceLogLevel level = DeviceLogLevel::warn) {
        return dedup_device_log(table, text, level, at, stamp);
    }
};

TEST_F(Dedup, RepeatsInsideTheWindowCollapseIntoAFollowUpRow) {
    ASSERT_EQ(log("printer offline", t0, "a").size(), 1u);
    EXPECT_TRUE(log("printer offline", t0 + minutes(1), "b").empty());
    EXPECT_TRUE(log("printer offline", t0 + minutes(2), "c").empty());
    // Thirty-one minutes after the first: the window is over.
    const auto rows = log("printer offline", t0 + minutes(31), "d");
    // The old window is reported before the new one opens. The four calls are all accounted for: 1
    // row at once, 2 repeats in the follow-up stamped with the last of them ("c"), and 1 for the
    // new window.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].count, 2);
    EXPECT_EQ(rows[0].logged_at, "c");
    EXPECT_EQ(rows[1].count, 1);
    EXPECT_EQ(rows[1].logged_at, "d");
    // The new window takes the place of the old one under the same key, so the text still holds
    // one entry.
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(Dedup, TheLevelIsNotPartOfTheLineAndTheFollowUpKeepsTheFirst) {
    log("x failed", t0, "a", DeviceLogLevel::warn);
    // The key is made from the text alone, so the same words at a higher level count as a repeat
    // and give no row of their own.
    EXPECT_TRUE(log("x failed", t0 + seconds(5), "b", DeviceLogLevel::error).empty());
    // The sweep falls exactly 1800 seconds after the start, which shows that a window is already
    // over at thirty minutes, not just after them.
    const auto rows = sweep_device_log_repeats(table, t0 + seconds(1800));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, DeviceLogLevel::warn);
    // The follow-up counts repeats, not occurrences: the first one was handed out by its own call,
    // so two calls leave a count of 1.
    EXPECT_EQ(rows[0].count, 1);
    EXPECT_TRUE(table.empty());
}

TEST_F(Dedup, ASweepDropsLoneLinesSilentlyAndKeepsYoungOnes) {
    log("once", t0, "a");
    log("young", t0 + minutes(20), "b");
    // At this instant "once" is thirty minutes old and "young" ten. The first goes without a row
    // because its single occurrence was already given out and no repeat is waiting to be reported.
    EXPECT_TRUE(sweep_device_log_repeats(table, t0 + minutes(30)).empty());
    EXPECT_EQ(table.size(), 1u);
    // A clock reading before the window's start cannot age it.
    EXPECT_TRUE(log("young", t0, "c").empty());
}

TEST_F(Dedup, AFullTableEvictsTheOldestWindowWithItsRepeatsFirst) {
    log("line 0", t0, "a");
    // This repeat gives the oldest window something to report; without it the eviction below would
    // return the new line alone.
    log("line 0", t0 + seconds(1), "a2");
    for (std::size_t i = 1; i < kDedupCapacity; ++i) log("line " + std::to_string(i), t0 + seconds(2 + i), "x");
    ASSERT_EQ(table.size(), kDedupCapacity);
    const auto rows = log("new line", t0 + minutes(20), "n");
    ASSERT_EQ(rows.size(), 2u);
    // The evicted window's repeats come ahead of the new line, so the rows stay in the order in
    // which things happened.
    EXPECT_EQ(rows[0].message, "line 0");
    EXPECT_EQ(rows[0].count, 1);
    EXPECT_EQ(rows[1].message, "new line");
    EXPECT_EQ(table.size(), kDedupCapacity);
}

// Each input is paired with its whole expected output, so text lost around a match fails the test
// just as a missed match does.
TEST(Scrubbing, PersonalDataIsRedactedAndTheRestKept) {
    struct Case {
        std::string in, out;
    };
    // Seven digits in a row are redacted and six are kept, as the two "order" cases show. Letters
    // in front do not shield a number (INV98765432), but a letter straight after it does
    // (555-123-4567x). The e-mail match takes the semicolon behind it as well. JSON quotes stay in
    // place, and a UUID is kept although it holds long runs of digits.
    const std::vector<Case> cases{
        {"call 555-123-4567 now", "call [redacted] now"},
        {"4111-1111-1111-1111", "[redacted]"},
        {"3782-822463-10005", "[redacted]"},
        {"98765 43210", "[redacted]"},
        {"phone: +91 98765 43210", "phone: [redacted]"},
        {"email=someone@example.com; next", "email=[redacted] next"},
        {"phone_number=12345", "phone_number=12345"},
        {"order 7654321", "order [redacted]"},
        {"order 765432", "order 765432"},
        {"INV98765432", "INV[redacted]"},
        {"2024-01-15 12:30:45", "2024-01-15 12:30:45"},
        {"555-123-4567x", "555-123-4567x"},
        {"12-34 56", "12-34 56"},
        {R"({"phone":"98765 43210"})", R"({"phone":"[redacted]"})"},
        {"id 123e4567-e89b-12d3-a456-426614174000 ok", "id 123e4567-e89b-12d3-a456-426614174000 ok"},
        {"nothing to see here", "nothing to see here"},
        // Phone numbers as people write them.
        {"call 98765-43210 now", "call [redacted] now"},
        {"call +91-98765-43210 now", "call [redacted] now"},
        {"call +91 98765 43210", "call [redacted]"},
        {"call (987) 654-3210 now", "call [redacted] now"},
        {"call (987)654-3210", "call [redacted]"},
        {"call 98765.43210 now", "call [redacted] now"},
        {"call 555.123.4567", "call [redacted]"},
        // Card numbers with dots, underscores or slashes.
        {"card 4111.1111.1111.1111 declined", "card [redacted] declined"},
        {"card 4111_1111_1111_1111 declined", "card [redacted] declined"},
        {"card 4111/1111/1111/1111 declined", "card [redacted] declined"},
        {"card 3782.822463.10005", "card [redacted]"},
        // What only looks like them stays: dates, versions, addresses,
        // amounts, times and a bracketed count.
        {"on 15.01.2024 and 2024/01/15 and 15/01/2024", "on 15.01.2024 and 2024/01/15 and 15/01/2024"},
        {"version 1.2.3 at 192.168.1.50:9388", "version 1.2.3 at 192.168.1.50:9388"},
        {"total 1234.56 of 12.50", "total 1234.56 of 12.50"},
        {"retry (3) in 10 s", "retry (3) in 10 s"},
        {"+5 items, 4.6.5 rule", "+5 items, 4.6.5 rule"},
        {"(12) 34", "(12) 34"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_log_text(c.in), c.out) << c.in;
}

TEST(Scrubbing, SecretsAreRedactedInEveryForm) {
    struct Case {
        std::string in, out;
    };
    // A value ends at a space, comma, ampersand or closing quote, and a quoted one may hold
    // spaces. "Authorization: Bearer x" loses the scheme word together with the token. A bare JSON
    // number is replaced by a quoted text so that the object still parses. An empty value gets no
    // marker.
    const std::vector<Case> cases{
        {"login failed password=hunter2xy token=tok-Zq81 secret: s3cr3tvalue pin_hash=$2b$12$abcdefgh",
         "login failed password=[redacted] token=[redacted] secret: [redacted] pin_hash=[redacted]"},
        {R"({"pin":"1234","device_secret":"ds-9a8b","name":"Asha"})",
         R"({"pin":"[redacted]","device_secret":"[redacted]","name":"Asha"})"},
        {R"({"password": "two words", "ok":true})", R"({"password": "[redacted]", "ok":true})"},
        {R"(body {"token":"tok-1","n":2})", R"(body {"token":"[redacted]","n":2})"},
        {"Authorization: Bearer eyJhbGciOi.x.y sent", "Authorization: [redacted] sent"},
        {"authorization=abc123&next=1", "authorization=[redacted]&next=1"},
        {"PIN: 4321, Password=Secret1", "PIN: [redacted], Password=[redacted]"},
        {"access_token=a1 refresh_token:r2 deviceSecret=s3 pinHash=h4",
         "access_token=[redacted] "
         "refresh_token:[redacted] "
         "deviceSecret=[redacted] pinHash=[redacted]"},
        {"{\"pin\":5678}", "{\"pin\":\"[redacted]\"}"},
        // Already redacted stays as it was.
        {"token=[redacted] pin: \"[redacted]\"", "token=[redacted] pin: \"[redacted]\""},
        // Words that only contain or lead up to a secret's name are kept; a
        // key made of words, one of them a secret's name, is not.
        {"token expired: sign in again; spin=3 pins=4 tokens=5 token_count=6 secretary=Ravi",
         "token expired: sign in again; spin=3 pins=4 tokens=5 token_count=[redacted] secretary=Ravi"},
        {"Device token renewal failed: 401", "Device token renewal failed: 401"},
        {"password=", "password="},
    };
    for (const auto& c : cases) {
        // Redaction can be applied twice without harm: the case that is already redacted has to
        // come back unchanged, with no second marker and no broken quotes.
        EXPECT_EQ(base::redact_secrets(c.in), c.out) << c.in;
        // What leaves the machine is redacted the same way.
        EXPECT_EQ(scrub_log_text(c.in).find("hunter2xy"), std::string::npos) << c.in;
    }
    // The scrubber's own rules for numbers must not disturb what the secret rules did, so the full
    // output is the same as that of redact_secrets for this line.
    EXPECT_EQ(scrub_log_text("login failed password=hunter2xy token=tok-Zq81 secret: s3cr3tvalue "
                             "pin_hash=$2b$12$abcdefgh"),
              "login failed password=[redacted] token=[redacted] secret: [redacted] pin_hash=[redacted]");
}

TEST(Scrubbing, AFailedRowsLineKeepsItsTypeAndIdButNotItsContent) {
    // The payload holds a name and an address in free words, which no pattern for numbers or
    // secrets would catch. That is why the whole tail goes.
    const std::string row_line =
        "upsert customers id=0b6c1f1e-8a8e-4a51-9d0b-3d2f7f4f2a10: NOT NULL constraint failed: customers.created_at "
        "| payload={\"id\":\"0b6c1f1e-8a8e-4a51-9d0b-3d2f7f4f2a10\",\"name\":\"Asha Rao\",\"address\":\"12 "
        "Park Street, Pune\"}";
    const std::string kept =
        "upsert customers id=0b6c1f1e-8a8e-4a51-9d0b-3d2f7f4f2a10: NOT NULL constraint failed: customers.created_at "
        "| payload=[redacted]";
    // The id and the failed constraint survive, so the failed row can still be found from the log
    // without its content.
    EXPECT_EQ(scrub_log_text(row_line), kept);
    // The quarantine line quotes it; the sync summary that follows the row in
    // one text is kept.
    EXPECT_EQ(scrub_log_text("sync quarantined after 5 attempts: pull customers "
                             "0b6c1f1e-8a8e-4a51-9d0b-3d2f7f4f2a10 — " +
                             row_line + "\n\nSync log:\n[10:00:00] Pull complete"),
              "sync quarantined after 5 attempts: pull customers 0b6c1f1e-8a8e-4a51-9d0b-3d2f7f4f2a10 — " + kept +
                  "\n\nSync log:\n[10:00:00] Pull complete");
    // A word that ends in "payload" is not the row's tail.
    EXPECT_EQ(scrub_log_text("max_payload=64 rows"), "max_payload=64 rows");
}

TEST(Scrubbing, LongTextsAreCutOnACharacterBoundary) {
    const std::string ascii(5000, 'a');
    // The limit is 4096 bytes including the marker. The marker takes 14 bytes, 3 for the ellipsis
    // and 11 for the bracketed word, so 4096 - 14 = 4082 bytes of text remain.
    const std::string cut = truncate_log_message(ascii);
    EXPECT_EQ(cut.size(), 4096u);
    EXPECT_EQ(cut.substr(4082), "\xE2\x80\xA6[truncated]");
    // A text of exactly 4096 bytes fits and is returned unchanged, without a marker.
    EXPECT_EQ(truncate_log_message(std::string(4096, 'b')), std::string(4096, 'b'));
    // A two-byte character straddling byte 4082 moves the cut back to its start.
    const std::string wide = std::string(4081, 'c') + "\xC3\xA9" + std::string(100, 'd');
    // The character fills bytes 4081 and 4082, so a cut at 4082 would leave half of it. The kept
    // part ends after 4081 bytes, and the byte that follows is the first one of the ellipsis.
    EXPECT_EQ(truncate_log_message(wide).substr(0, 4082), std::string(4081, 'c') + "\xE2");
    EXPECT_EQ(truncate_log_message(wide).size(), 4081u + 14u);
}

// Capture through the real queue of a migrated database.
struct Capture : ::testing::Test {
    test::TestDatabase db;

    // The queue length, the drop counter, the threshold and the repeat table live in the process,
    // while the database is new for each test. They are reset together so that no state from an
    // earlier database is applied to this one.
    void SetUp() override {
        // Here -1 stands for a length not yet known, not for a number to add to: 2200 rows queued
        // after it give 2200 and not 2199.
        device_log_queue_len = -1;
        device_log_evicted = 0;
        set_device_log_threshold(DeviceLogLevel::warn);
        set_device_log_environment(db.shared(), db.dir().path(), std::nullopt, "1.2.3");
        // The table is cleared under its lock. A text left over from an earlier test would
        // otherwise be taken for a repeat and swallowed.
        auto locked = lock_device_log_dedup();
        locked.table.clear();
    }
    // Local mode is switched off here too, so a test that stops early cannot leave the capture
    // turned off for the next one.
    void TearDown() override { set_device_log_local_mode(false); }

    // Rows are written by a thread of their own, so the flush has to come before the query;
    // without it the result would depend on timing. Level, count and message are joined into one
    // text to be compared in a single step.
    std::vector<std::string> queued() {
        flush_device_log_writer();
        return db.pool()
            .query_all<std::string>("SELECT level || '|' || count || '|' || message FROM device_log_queue ORDER BY id")
            .value();
    }
};

TEST_F(Capture, OnlyLinesAtTheThresholdReachTheQueueScrubbedAndCollapsed) {
    log_event("shift report printed", DeviceLogLevel::info);
    log_event("printer at 192.168.1.50 unreachable, call 98765 43210", DeviceLogLevel::error);
    // Differs only inside the phone number: the same line once scrubbed.
    log_event("printer at 192.168.1.50 unreachable, call 91234 56789", DeviceLogLevel::error);
    // A level may also be given as a plain number; 5 is stored as panic.
    log_event("panic text", 5);
    // Three lines are at or above warn, but there are two rows: the second printer line equals the
    // first once its number is redacted, so it waits in the repeat table.
    EXPECT_EQ(queued(), (std::vector<std::string>{"error|1|printer at 192.168.1.50 unreachable, call [redacted]",
                                                  "panic|1|panic text"}));
    set_device_log_threshold(DeviceLogLevel::debug);
    log_event("now verbose", DeviceLogLevel::info);
    // The query reads the table without emptying it, so the two earlier rows are counted again
    // beside the new one.
    EXPECT_EQ(queued().size(), 3u);
}

TEST_F(Capture, SecretsLeaveNeitherByTheQueueNorByTheLogFile) {
    // The capture has to exist before the first log_event, since it is what the checks on the log
    // file read from.
    log::Capture file;
    const std::string line =
        "login failed password=hunter2xy token=tok-Zq81 secret: s3cr3tvalue "
        "pin_hash=$2b$12$abcdefgh for 98765-43210";
    log_event(line, DeviceLogLevel::warn);
    log_event(
        "upsert items id=i-1: CHECK constraint failed | payload={\"id\":\"i-1\",\"name\":\"Paneer Tikka\","
        "\"pin\":\"[redacted]\"}",
        DeviceLogLevel::error);
    // The queue gets the stricter treatment: the phone number and the whole payload are gone, on
    // top of the secrets.
    EXPECT_EQ(queued(),
              (std::vector<std::string>{"warn|1|login failed password=[redacted] token=[redacted] secret: [redacted] "
                                        "pin_hash=[redacted] for [redacted]",
                                        "error|1|upsert items id=i-1: CHECK constraint failed | payload=[redacted]"}));
    // The log file keeps what the owner's support needs (the number, the
    // row), never a secret.
    EXPECT_TRUE(
        file.contains("login failed password=[redacted] token=[redacted] secret: [redacted] "
                      "pin_hash=[redacted] for 98765-43210"));
    EXPECT_TRUE(file.contains("Paneer Tikka"));
    // The fragments are searched for on their own, so a secret written in any other line of the
    // log would be found too.
    for (const char* secret : {"hunter2xy", "tok-Zq81", "s3cr3tvalue", "abcdefgh"}) {
        EXPECT_FALSE(file.contains(secret)) << secret;
    }
}

TEST_F(Capture, LocalModeAndTheDrainsOwnLinesQueueNothing) {
    set_device_log_local_mode(true);
    log_event("offline till error", DeviceLogLevel::error);
    set_device_log_local_mode(false);
    {
        // The scope covers the block and ends with it. Without it, a failed upload would add a row
        // to the very queue that the drain is emptying.
        DeviceLogDrainScope scope;
        log_event("upload failed inside the drain", DeviceLogLevel::error);
    }
    // Neither line may turn up later either: the query flushes the writer first, so a row merely
    // on its way would be seen.
    EXPECT_TRUE(queued().empty());
    log_event("after the scope", DeviceLogLevel::error);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Capture, TheQueueIsARingThatCountsWhatItDrops) {
    std::vector<DeviceLogRow> rows;
    rows.reserve(2200);
    for (int i = 0; i < 2200; ++i) rows.push_back({"row " + std::to_string(i), "t", 1, DeviceLogLevel::warn});
    // All 2200 rows go in as one batch and stay. The queue may run up to 200 rows over its 2000
    // before it is trimmed, which spares a delete on each insert.
    ASSERT_EQ(enqueue_device_log(db.pool(), rows), 2200u);
    EXPECT_EQ(device_log_queue_len.load(), 2200);
    EXPECT_EQ(device_log_evicted.load(), 0);
    const DeviceLogRow one{"row 2200", "t", 1, DeviceLogLevel::panic};
    ASSERT_TRUE(enqueue_device_log(db.pool(), one));
    // Row 2201 goes over the slack and the queue is cut back to 2000. That drops 2201 - 2000 = 201
    // rows, numbers 0 to 200, so "row 201" is now the oldest and the new row is kept.
    EXPECT_EQ(device_log_queue_len.load(), 2000);
    EXPECT_EQ(device_log_evicted.load(), 201);
    EXPECT_EQ(db.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value(), 2000);
    EXPECT_EQ(db.pool().query_scalar<std::string>("SELECT message FROM device_log_queue ORDER BY id LIMIT 1").value(),
              "row 201");
    EXPECT_EQ(
        db.pool().query_scalar<std::string>("SELECT level FROM device_log_queue ORDER BY id DESC LIMIT 1").value(),
        "panic");
}

TEST_F(Capture, AFloodOfDistinctLinesStaysBounded) {
    // 7919 shares no factor with 100000, so the remainders of 10000 consecutive values all differ
    // and no line is a repeat. The numbers have at most five digits, too few to be redacted, which
    // would make lines alike.
    for (int i = 0; i < 10000; ++i) {
        capture_device_log("distinct failure " + std::string(1, static_cast<char>('a' + i % 26)) +
                               std::to_string(i * 7919 % 100000) + "x",
                           DeviceLogLevel::error);
    }
    flush_device_log_writer();
    const auto n = db.pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value();
    // Where the count ends between the two bounds depends on when the last trim fell, so a range
    // is checked and not one number.
    EXPECT_LE(n, 2200);
    EXPECT_GE(n, 2000);
    // Each line is either still stored or counted as dropped; a row lost on the way to the writer
    // would break the sum.
    EXPECT_EQ(n + device_log_evicted.load(), 10000);
}

bool writer_thread_alive() { return test::thread_named(kWriterThreadName); }

// A joined thread's entry in /proc can outlast the join by a moment (the
// kernel wakes the joiner before it removes the task), so its end is waited
// for.
bool writer_thread_ends() {
    return test::wait_until([] { return !writer_thread_alive(); }, std::chrono::seconds(10));
}

// Counts without a flush, so a caller sees just what has already been written.
std::int64_t queued_count(db::DbPool& pool) {
    return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM device_log_queue").value();
}

DeviceLogRow row_named(const std::string& text) { return {text, "t", 1, DeviceLogLevel::warn}; }

TEST_F(Capture, AStopWritesTheQueuedRowsThenEndsTheWriterThread) {
    // 200 rows are far below the ring's 2000, so a smaller count below can only mean that rows
    // were lost.
    for (int i = 0; i < 200; ++i) submit_device_log_rows({row_named("before " + std::to_string(i))});
    ASSERT_TRUE(writer_thread_alive());
    stop_device_log_writer();
    // No flush: the stop waited for the rows itself.
    EXPECT_EQ(queued_count(db.pool()), 200);
    EXPECT_TRUE(writer_thread_ends());
    // Rows after a stop start a writer of their own, which a stop ends again.
    submit_device_log_rows({row_named("after")});
    flush_device_log_writer();
    EXPECT_EQ(queued_count(db.pool()), 201);
    stop_device_log_writer();
    EXPECT_TRUE(writer_thread_ends());
    EXPECT_EQ(
        db.pool().query_scalar<std::string>("SELECT message FROM device_log_queue ORDER BY id DESC LIMIT 1").value(),
        "after");
}

TEST_F(Capture, RowsHandedOverWhileStopsRunAreAllWrittenInTheirThreadsOrder) {
    // Four loggers with 150 rows each make 600, which stays under the ring's limit, so the total
    // can be checked exactly.
    constexpr int kThreads = 4;
    constexpr int kRows = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> loggers;
    loggers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The flag is
        // shared by reference and outlives the threads, which are joined below.
        loggers.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRows; ++i)
                submit_device_log_rows({row_named(std::to_string(t) + ":" + std::to_string(i))});
        });
    }
    go = true;
    // Twenty stops in a row fall between the submits, so writers are ended and started again while
    // rows keep arriving.
    std::thread stopper([] {
        for (int i = 0; i < 20; ++i) stop_device_log_writer();
    });
    for (auto& logger : loggers) logger.join();
    stopper.join();
    // Rows submitted after the last of the stopper's calls may still be waiting; this stop has
    // them written before the count is taken.
    stop_device_log_writer();
    EXPECT_TRUE(writer_thread_ends());
    const auto messages = db.pool().query_all<std::string>("SELECT message FROM device_log_queue ORDER BY id").value();
    ASSERT_EQ(messages.size(), std::size_t{kThreads} * std::size_t{kRows});
    // Each logger's rows keep their order: no two writers ever ran at once.
    std::vector<int> next(kThreads, 0);
    // A message such as "2:17" must find next[2] at 17, which then moves on to 18. Rows of
    // different threads may mix freely; a gap, a double or a swap within one thread fails.
    for (const std::string& m : messages) {
        const int t = std::stoi(m.substr(0, m.find(':')));
        EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[static_cast<std::size_t>(t)]++) << m;
    }
}

}  // namespace
}  // namespace plivon::telemetry

namespace plivon::telemetry {
namespace {

TEST(LevelOverrides, InForceOnlyWithinADayAndTheMoreVerboseWins) {
    // One instant is used for both building and judging the overrides, so the edge case of exactly
    // one day ahead does not depend on how fast the test runs.
    const auto now = std::chrono::system_clock::now();
    using std::chrono::hours;
    const LogLevelOverride none{};
    const LogLevelOverride debug_2h{DeviceLogLevel::debug, now + hours(2)};
    const LogLevelOverride debug_2d{DeviceLogLevel::debug, now + hours(48)};
    const LogLevelOverride debug_forever{DeviceLogLevel::debug, std::nullopt};
    const LogLevelOverride debug_past{DeviceLogLevel::debug, now - hours(1)};
    const LogLevelOverride warn_no_expiry{DeviceLogLevel::warn, std::nullopt};
    const LogLevelOverride info_1h{DeviceLogLevel::info, now + hours(1)};
    const LogLevelOverride error_1h{DeviceLogLevel::error, now + hours(1)};
    const LogLevelOverride exactly_a_day{DeviceLogLevel::trace, now + kLogLevelOverrideMaxAhead};
    EXPECT_EQ(effective_device_log_level(none, none, now), DeviceLogLevel::warn);
    EXPECT_EQ(effective_device_log_level(none, debug_2h, now), DeviceLogLevel::debug);
    // An expiry too far ahead voids the whole override; it is not shortened to a day. A missing or
    // past expiry has the same effect for debug.
    EXPECT_EQ(effective_device_log_level(debug_2d, none, now), DeviceLogLevel::warn);
    EXPECT_EQ(effective_device_log_level(debug_forever, none, now), DeviceLogLevel::warn);
    EXPECT_EQ(effective_device_log_level(debug_past, none, now), DeviceLogLevel::warn);
    EXPECT_EQ(temporary_log_level(warn_no_expiry, now), DeviceLogLevel::warn);
    // The two arguments are tried both ways round, so neither source has precedence over the
    // other.
    EXPECT_EQ(effective_device_log_level(info_1h, debug_2h, now), DeviceLogLevel::debug);
    EXPECT_EQ(effective_device_log_level(debug_2h, info_1h, now), DeviceLogLevel::debug);
    // Either alone may make the capture quieter than warn.
    EXPECT_EQ(effective_device_log_level(error_1h, none, now), DeviceLogLevel::error);
    // The limit itself still counts: an expiry exactly kLogLevelOverrideMaxAhead from now is in
    // force.
    EXPECT_EQ(effective_device_log_level(exactly_a_day, none, now), DeviceLogLevel::trace);
}

TEST(LevelOverrides, ExpiriesAreRfc3339WithAnOffset) {
    const auto at = [](const char* text) { return parse_log_level_expiry(text); };
    // This has to hold before the next check, which dereferences the same result.
    ASSERT_TRUE(at("2026-12-18T10:00:00Z"));
    // Spaces around the text, small t and z, and a fraction of a second are all accepted; the
    // fraction is kept.
    EXPECT_EQ(at(" 2026-12-18t10:00:00.500z "), *at("2026-12-18T10:00:00Z") + std::chrono::milliseconds(500));
    // 15:30 at +05:30 is 10:00 UTC, so both texts name one instant. A space may stand in place of
    // the T.
    EXPECT_EQ(at("2026-12-18 15:30:00+05:30"), at("2026-12-18T10:00:00Z"));
    // Without an offset the instant would be ambiguous, so the text is refused and not read as UTC
    // or local time.
    EXPECT_FALSE(at("2026-12-18 10:00:00"));
    EXPECT_FALSE(at("2026-12-18"));
    EXPECT_FALSE(at("tomorrow"));
    EXPECT_FALSE(at(""));
}

}  // namespace
}  // namespace plivon::telemetry
