// What reaches the log from outside is escaped and bounded, and the log is
// private to its owner.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "base/log.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace plivon {
namespace {

// Binary mode keeps each byte as it was written, which the searches for "\r" and NUL depend on. A
// file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Permission bits including setuid, setgid and sticky. A path that cannot be read gives 0, which
// matches none of the modes expected below.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(LogHygiene, OutsideValuesAreEscapedAndCut) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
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
    for (const auto& c : cases) EXPECT_EQ(log::escape_untrusted(c.in), c.out) << c.name;

    // The limit counts bytes: 300 with a limit of 10 leaves 290 to report. A text exactly at the
    // limit stays whole and gets no note. In the check after that, the two-byte é starts inside a
    // limit of 2 and is kept whole.
    EXPECT_EQ(log::escape_untrusted(std::string(300, 'a'), 10), "aaaaaaaaaa...(290 more bytes)");
    EXPECT_EQ(log::escape_untrusted(std::string(10, 'a'), 10), "aaaaaaaaaa");
    // A cut never splits a character.
    EXPECT_EQ(log::escape_untrusted("aé", 2), "aé");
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
        test::TestServer server;
        server.state()->set_app_mode(std::string("local"));
        // Has the layout of a genuine entry, so a raw line break in front of it would turn it into
        // one.
        const std::string forged = "2026-12-17T00:00:00.000000Z  INFO plivon_server_lib: forged entry";
        // The length 4 keeps the leading NUL, at which a plain literal would end. The 1 MiB tail
        // tests the cut, and it comes last so that the escapes before it stay visible.
        const std::string username = "mallory\n" + forged + "\r\n" + std::string("\0nul", 4) + std::string(1 << 20, 'z');
        const nlohmann::json body = {{"tenant_id", "t\n" + forged}, {"username", username}, {"password", "secret-pw"},
                                   {"device_info", {{"name", "Till"}, {"identifier", "dev-1"}}}};
        auto answer = server.client().post_json("/api/v1/auth/signin", body.dump());
        EXPECT_EQ(answer.status, 401u) << answer.body.substr(0, 300);
    }
    // The lines go through a writer thread, so the file is read only after shutdown, and the
    // server is gone by then.
    log::shutdown();

    const std::string text = read_file(file);
    // Proves that the name was logged at all; without this the checks for absent text would pass
    // on an empty log.
    ASSERT_NE(text.find("SignIn request received for user: mallory\\n2026-12-17T00:00:00.000000Z"), std::string::npos)
        << text.substr(0, 2000);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_FALSE(line.starts_with("2026-12-17T00:00:00.000000Z")) << line.substr(0, 200);
        EXPECT_EQ(line.find("\r"), std::string::npos);
    }
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("\\u0000nul"), std::string::npos);
    // The megabyte of the name is cut, not copied.
    EXPECT_LT(text.size(), 64u * 1024);
    EXPECT_NE(text.find("more bytes)"), std::string::npos);
}

TEST(LogHygiene, TheLogFolderAndFileAreTheOwnersOnly) {
    test::TempDir dir;
    test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    // With this mask the folder and file get the usual wider modes. The mask belongs to the whole
    // process, so it is put back afterwards.
    const mode_t old_mask = ::umask(022);
    // A file left by an older run with the wider default mode is tightened.
    std::filesystem::create_directories(platform::log_dir());
    ::chmod(platform::log_dir().c_str(), 0755);
    std::ofstream(platform::log_dir() / "plivon.log") << "older line\n";
    ::chmod((platform::log_dir() / "plivon.log").c_str(), 0644);

    ASSERT_FALSE(app::init_logging());
    log::info(log::kRootTarget, "a line");
    log::shutdown();
    ::umask(old_mask);

    EXPECT_EQ(mode_of(platform::log_dir()), 0700u);
    EXPECT_EQ(mode_of(platform::log_dir() / "plivon.log"), 0600u);
    // Tightening the mode must not cost the content: the older line is still there.
    EXPECT_NE(read_file(platform::log_dir() / "plivon.log").find("older line\n"), std::string::npos);
}

TEST(LogHygiene, AFreshLogFolderAndFileAreCreatedPrivate) {
    test::TempDir dir;
    test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    // An empty mask takes no bits away, so 0700 and 0600 can only come from the modes the program
    // asks for.
    const mode_t old_mask = ::umask(0);
    ASSERT_FALSE(app::init_logging());
    log::info(log::kRootTarget, "a line");
    log::shutdown();
    ::umask(old_mask);
    EXPECT_EQ(mode_of(platform::log_dir()), 0700u);
    EXPECT_EQ(mode_of(platform::log_dir() / "plivon.log"), 0600u);
}

}  // namespace
}  // namespace plivon
