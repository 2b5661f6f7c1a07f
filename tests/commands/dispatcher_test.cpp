/*
 * Drives desktop commands in-process, from the table that declares them to the answer they give. A
 * call is looked up by its whole name, its state and arguments are read, and its body then runs
 * inline on the caller's thread or as a named task that stop() waits for. The first tests check
 * the table, its join with the bodies and the argument reader by themselves; the later ones go
 * through a Dispatcher built on a Shell. What a command can reach depends on what that shell
 * manages, so tests with a bare shell see refusals where the fixture with a server sees answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/bodies.hpp"
#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"
#include "platform/startup_status.hpp"
#include "support/fake_windows.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "telemetry/device_log.hpp"

namespace plivon {
namespace {

using commands::Dispatcher;
using commands::Outcome;
using commands::RawBytes;
using test::call;
using test::error_text;
using test::value;

TEST(CommandTable, HoldsEveryCommandOnceWithItsKinds) {
    const auto table = commands::command_table();
    // A command added or removed changes this count, and an inline one also the count and the list
    // below.
    EXPECT_EQ(table.size(), 56u);
    std::set<std::string_view> names;
    int inline_commands = 0;
    for (const auto& c : table) {
        // insert() reports false in second for a name already in the set, so a duplicate fails
        // here with its name.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        if (c.runs == commands::Runs::inline_call) ++inline_commands;
    }
    // Only these run on the caller's thread.
    EXPECT_EQ(inline_commands, 5);
    for (const char* name : {"get_startup_status", "verify_dev_code", "get_app_env", "get_log_path", "read_log_file"}) {
        ASSERT_NE(commands::find_command(name), nullptr) << name;
        EXPECT_EQ(commands::find_command(name)->runs, commands::Runs::inline_call) << name;
    }
    const auto* restore = commands::find_command("restore_backup");
    ASSERT_NE(restore, nullptr);
    ASSERT_EQ(restore->args.size(), 4u);
    // The position matters as well as the key, since the reader goes through the arguments in the
    // table's order and reports the first one it refuses.
    EXPECT_EQ(restore->args[2].key, "publicId");
    EXPECT_EQ(restore->args[2].kind, commands::ArgKind::optional_integer);
    // This flag swaps the usual order, in which a missing state is reported before a bad argument.
    // The effect is shown in the test of calls made before the state is handed over.
    EXPECT_TRUE(commands::find_command("get_staff_list")->args_before_state);
}

// Every command of the table has its body and every body its command: the
// two are joined by name, so one left out is otherwise found only when the
// command is called.
TEST(CommandTable, EveryCommandHasItsBodyAndEveryBodyItsCommand) {
    commands::BodyMap bodies;
    commands::register_bodies(bodies);
    EXPECT_EQ(commands::body_mismatches(bodies), std::vector<std::string>{});
    EXPECT_EQ(bodies.size(), commands::command_table().size());
    // The check sees a body left out and one registered under a name the
    // table does not have.
    bodies.erase("relaunch_app");
    // One body is taken out and one put in, so the number of bodies still equals the number of
    // commands. Only the comparison by name can find the difference, and it reports both sides.
    bodies.emplace("relaunch_ap", [](commands::Context&) -> commands::BodyResult { return std::string("null"); });
    EXPECT_EQ(commands::body_mismatches(bodies),
              (std::vector<std::string>{"relaunch_app has no body", "relaunch_ap is no command"}));
    // The dispatcher builds its bodies from the same registration and finds
    // nothing to say.
    log::Capture capture;
    platform::Shell shell({});
    Dispatcher d(shell);
    EXPECT_FALSE(capture.contains("The command table and its bodies disagree"));
}

TEST(CommandTable, NamesMatchWholeAndCaseSensitive) {
    platform::Shell shell({});
    Dispatcher d(shell);
    for (const char* name : {"Get_startup_status", "get_startup_status ", " get_startup_status", "get_startup", ""}) {
        // call() gives no outcome when dispatch() does not know the name. That differs from a
        // command that was found and failed, which gives an outcome with ok false.
        EXPECT_FALSE(call(d, name)) << name;
    }
    EXPECT_EQ(commands::not_found_text("Get_app_mode"), "command Get_app_mode not found");
}

// The refusals of the argument reader, with the key and command named.
TEST(CommandArguments, RefusalsNameTheKeyAndTheCommand) {
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string text;
    };
    // These texts are compared whole, so a change in wording fails here. A missing key and a null
    // are told apart: the first says the required key is missing, the second names null as the
    // wrong type. For webStorage the bad value sits inside the map, but the refusal still names
    // the outer key.
    const std::vector<Case> cases = {
        {"log_warn", nlohmann::json::object(),
         "invalid args `message` for command `log_warn`: command log_warn missing required key message"},
        {"log_warn",
         {{"message", nullptr}},
         "invalid args `message` for command `log_warn`: invalid type: null, expected a string"},
        {"log_warn",
         {{"message", 5}},
         "invalid args `message` for command `log_warn`: invalid type: integer `5`, expected a string"},
        {"set_backup_config",
         {{"enabled", "true"}, {"dailyRetain", 1}, {"weeklyRetain", 1}},
         "invalid args `enabled` for command `set_backup_config`: invalid type: string \"true\", expected a boolean"},
        {"set_backup_config",
         {{"enabled", true}, {"dailyRetain", 2.5}, {"weeklyRetain", 1}},
         "invalid args `dailyRetain` for command `set_backup_config`: invalid type: floating point `2.5`, expected "
         "i64"},
        {"read_log_file",
         {{"maxBytes", -1}},
         "invalid args `maxBytes` for command `read_log_file`: invalid value: integer `-1`, expected u64"},
        {"read_log_file",
         {{"maxBytes", 1.5}},
         "invalid args `maxBytes` for command `read_log_file`: invalid type: floating point `1.5`, expected u64"},
        {"switch_app_env",
         {{"target", "staging"}, {"webStorage", {{"token", 7}}}},
         "invalid args `webStorage` for command `switch_app_env`: invalid type: integer `7`, expected a string"},
        {"switch_app_env",
         {{"target", "staging"}, {"webStorage", nlohmann::json::array()}},
         "invalid args `webStorage` for command `switch_app_env`: invalid type: sequence, expected a map"},
        // Keys are camel case as the table writes them.
        {"process_terminal_payment",
         {{"provider", "x"}, {"config", 1}, {"amount", 5}, {"bill_id", "b"}},
         "invalid args `billId` for command `process_terminal_payment`: command process_terminal_payment missing "
         "required key billId"},
        {"process_terminal_payment",
         {{"provider", "x"}, {"amount", 5}, {"billId", "b"}},
         "invalid args `config` for command `process_terminal_payment`: command process_terminal_payment missing "
         "required key config"},
        {"device_pair_start",
         {{"workspaceId", 5}},
         "invalid args `workspaceId` for command `device_pair_start`: invalid type: integer `5`, expected a string"},
    };
    platform::Shell shell({});
    Dispatcher d(shell);
    for (const auto& c : cases) {
        const auto spec = commands::find_command(c.command);
        ASSERT_NE(spec, nullptr);
        // The reader is called directly with the table's entry, so no body runs and no state is
        // needed.
        auto read = commands::read_args(*spec, c.args);
        ASSERT_FALSE(read) << c.args.dump();
        EXPECT_EQ(read.error(), c.text);
    }
    // Through the dispatcher, a refusal is the call's error value, a JSON
    // string, for every command.
    auto refused = call(d, "read_log_file", {{"maxBytes", -1}});
    ASSERT_TRUE(refused);
    // Index 5 is the row with maxBytes -1, the same call as above. A row put in before it shifts
    // the index.
    EXPECT_EQ(error_text(*refused), cases[5].text);
}

TEST(CommandArguments, OptionalNullIsAbsentAndUnknownMembersAreIgnored) {
    const auto* spec = commands::find_command("restore_backup");
    auto read = commands::read_args(
        *spec, nlohmann::json{{"path", "/x"}, {"source", nullptr}, {"publicId", 9}, {"extra", {1, 2}}});
    ASSERT_TRUE(read) << read.error();
    // A null source counts as not given, and extra is dropped without an error because the command
    // does not declare it.
    EXPECT_FALSE(read->has("source"));
    EXPECT_FALSE(read->has("extra"));
    EXPECT_EQ(read->optional_integer("publicId"), 9);
    // A JSON value takes null; an integer is a number.
    auto payment = commands::read_args(
        *commands::find_command("process_terminal_payment"),
        nlohmann::json{{"provider", "p"}, {"config", nullptr}, {"amount", 250}, {"billId", "b"}});
    ASSERT_TRUE(payment) << payment.error();
    // config takes any JSON value, so null is a value here and not an absence. The key itself is
    // still required, as the refusal table shows.
    EXPECT_TRUE(payment->value("config").is_null());
    EXPECT_EQ(payment->number("amount"), 250.0);
    auto count = commands::read_args(*commands::find_command("read_log_file"),
                                     nlohmann::json{{"maxBytes", 18446744073709551615ULL}});
    ASSERT_TRUE(count) << count.error();
    // This is the largest 64-bit unsigned value, 2^64 - 1. It comes through unchanged, which a
    // detour over a signed integer or a double would not allow.
    EXPECT_EQ(count->optional_count("maxBytes"), 18446744073709551615ULL);
}

TEST(CommandArguments, ABytesPayloadRefusesTheFirstArgumentOnly) {
    const auto* spec = commands::find_command("set_app_mode");
    // A raw payload has no keys to look up, so the first declared argument is refused. A command
    // without arguments has nothing to look up and accepts the same payload.
    auto read = commands::read_args(*spec, RawBytes{"abc"});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "invalid args `mode` for command `set_app_mode`: command set_app_mode expected a value for key mode but "
              "the IPC call used a bytes payload");
    EXPECT_TRUE(commands::read_args(*commands::find_command("get_app_mode"), RawBytes{"abc"}));
}

TEST(Dispatcher, BeforeTheStateIsHandedOverOnlyStatelessCommandsWork) {
    platform::Shell shell({});
    // Only the slot for the start-up status is managed, not the server state. That is enough for
    // get_startup_status, which answers Starting until a status is set.
    shell.manage(std::make_shared<platform::StartupStatusSlot>());
    Dispatcher d(shell);
    EXPECT_EQ(value(call(d, "get_startup_status")), R"({"status":"Starting"})");
    auto refused = call(d, "get_server_status");
    ASSERT_TRUE(refused);
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(error_text(*refused).rfind("state not managed for field `state` on command `get_server_status`", 0), 0u);
    // The state is read before the wire arguments...
    auto mode = call(d, "set_app_mode", {{"mode", 5}});
    ASSERT_TRUE(mode);
    EXPECT_EQ(error_text(*mode).rfind("state not managed", 0), 0u);
    // ...except by the start-up data lists, which read their token first.
    auto staff = call(d, "get_staff_list");
    ASSERT_TRUE(staff);
    EXPECT_EQ(error_text(*staff),
              "invalid args `token` for command `get_staff_list`: command get_staff_list missing required key token");
    // The message holds quotes and a line break, which must come out escaped for the answer to
    // stay valid JSON.
    platform::set_startup_status(shell, platform::StartupStatus::error("bad \"cloud\"\nline"));
    EXPECT_EQ(value(call(d, "get_startup_status")), R"({"status":"Error","message":"bad \"cloud\"\nline"})");
    // The environment commands need no server state.
    EXPECT_TRUE(call(d, "get_app_env")->ok);
}

TEST(Dispatcher, ABodyThatThrowsIsAnErrorAndTheNextCallIsServed) {
    platform::Shell shell({});
    Dispatcher d(shell);
    // set_body puts the test's body in place of the registered one. The command keeps its table
    // entry, so its arguments are still read and the call needs a message.
    d.set_body("log_warn",
               [](commands::Context&) -> commands::BodyResult { throw std::runtime_error("disk on fire"); });
    log::Capture capture;
    auto failed = call(d, "log_warn", {{"message", "m"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(error_text(*failed), "command log_warn failed: disk on fire");
    // The exception was turned into an answer for its own call and left the dispatcher working.
    // The answer "false" is a normal result, not an error.
    EXPECT_EQ(value(call(d, "verify_dev_code", {{"code", "0000"}})), "false");
}

TEST(Dispatcher, CommandsWithoutTheirWorkSaySoAfterReadingArguments) {
    platform::Shell shell({});
    Dispatcher d(shell);
    // The arguments are complete and valid, so the refusal can come only from the command's body.
    auto r = call(d, "process_terminal_payment",
                  {{"provider", "p"}, {"config", nullptr}, {"amount", 1}, {"billId", "b"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(error_text(*r).rfind("command process_terminal_payment is not available in this build", 0), 0u);
}

TEST(Dispatcher, TaskCallsAfterStopAreRefused) {
    platform::Shell shell({});
    Dispatcher d(shell);
    d.stop();
    // dispatch() still accepts the call and answers it with an error, so the caller is told why
    // instead of waiting for a reply.
    auto r = call(d, "get_battery_status");
    ASSERT_TRUE(r);
    EXPECT_EQ(error_text(*r), "command get_battery_status was refused: the server is stopping");
    // Inline commands still answer.
    EXPECT_TRUE(call(d, "get_startup_status")->ok);
}

// The names of this process's threads, as the kernel shows them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // Linux keeps one directory per thread here, with the thread's name in comm. A thread may end
    // between the listing and the read; its name is then left out.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

bool has_thread(const std::string& name) {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A task command whose body the test holds: it says it started, then waits
// for the dispatcher's stop signal or the test's release.
struct HeldBody {
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stop{false};
    // When set, the body notes the stop signal but keeps running until released, like a command
    // that does not react to a shutdown.
    std::atomic<bool> ignore_stop{false};
    std::atomic<bool> released{false};
    // Set as the last step before the answer is returned, so a test can tell whether stop() came
    // back before or after the body was done.
    std::atomic<bool> ended{false};

    commands::Body body() {
        // The body works on this object through this, so the object must live until the task has
        // ended. The tests make sure of that by stopping the dispatcher before they return.
        return [this](commands::Context& c) -> commands::BodyResult {
            started = true;
            while (!released) {
                // Waiting on the signal in steps of 5 ms lets one loop watch both the stop and the
                // test's release.
                if (c.stop.wait_for(std::chrono::milliseconds(5))) {
                    saw_stop = true;
                    if (!ignore_stop) break;
                }
            }
            ended = true;
            return std::string("\"held\"");
        };
    }
};

TEST(Dispatcher, ATaskCommandRunsAsANamedTaskThatStopEndsAndWaitsFor) {
    platform::Shell shell({});
    Dispatcher d(shell);
    HeldBody held;
    d.set_body("log_warn", held.body());
    // A promise can be moved but not copied, so the reply holds it through a shared pointer and
    // can itself be copied.
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto answered = answer->get_future();
    ASSERT_TRUE(d.dispatch({"log_warn", nlohmann::json{{"message", "m"}}},
                           [answer](Outcome o) { answer->set_value(std::move(o)); }));
    // The body must be running before stop() is called. Otherwise the stop could come first, and
    // saw_stop would say nothing about a running command.
    ASSERT_TRUE(test::wait_until([&] { return held.started.load(); }));
    // The kernel keeps 15 bytes of a thread's name.
    EXPECT_TRUE(test::wait_until([] { return has_thread("command log_war"); }));
    d.stop();
    // The stop raised the body's signal and returned once the body ended.
    EXPECT_TRUE(held.saw_stop);
    EXPECT_TRUE(held.ended);
    // Waiting zero seconds only looks: the answer has to be there already when stop() returns.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Outcome o = answered.get();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.json, "\"held\"");
    EXPECT_TRUE(test::wait_until([] { return !has_thread("command log_war"); }));
}

TEST(Dispatcher, ACommandStillRunningAfterTheGraceIsNamedAndStillWaitedFor) {
    platform::Shell shell({});
    Dispatcher d(shell);
    HeldBody held;
    held.ignore_stop = true;
    d.set_body("log_warn", held.body());
    log::Capture capture;
    std::atomic<int> answers{0};
    ASSERT_TRUE(d.dispatch({"log_warn", nlohmann::json{{"message", "m"}}}, [&](const Outcome&) { ++answers; }));
    ASSERT_TRUE(test::wait_until([&] { return held.started.load(); }));
    std::atomic<bool> stopped{false};
    // stop() blocks until the body ends, and the body ends only when this test releases it. On the
    // test's own thread the two would wait for each other forever.
    std::thread stopper([&] {
        d.stop();
        stopped = true;
    });
    constexpr std::string_view kCutShort = "Task 'command log_warn' cut short by the shutdown";
    // Once the log line is there the grace is over, so the checks below see a stop that is still
    // waiting.
    EXPECT_TRUE(test::wait_until([&] { return capture.contains(kCutShort); }));
    // Named, but not left behind: the stop waits for the body to end.
    EXPECT_TRUE(held.saw_stop);
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(held.ended);
    held.released = true;
    stopper.join();
    EXPECT_TRUE(held.ended);
    // Being named in the log does not cost the command its reply. It answers once, and it is named
    // once.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(capture.count(kCutShort), 1u);
}

TEST(Dispatcher, ATaskThatEndsWithoutAnAnswerLetsGoOfItsReplyAtOnce) {
    // The command socket tells a restart from a lost call by the reply's
    // release, long before the dispatcher runs or stops anything else.
    platform::Shell shell({});
    Dispatcher d(shell);
    std::atomic<bool> ran{false};
    d.set_body("log_warn", [&](commands::Context&) -> commands::BodyResult {
        ran = true;
        return std::string(commands::kNoReply);
    });
    // The token is moved into the reply, which leaves the reply as its owner, and the weak pointer
    // watches it from outside. When it expires, the dispatcher has destroyed the reply.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    std::atomic<int> answers{0};
    ASSERT_TRUE(d.dispatch({"log_warn", nlohmann::json{{"message", "m"}}},
                           [token = std::move(token), &answers](const Outcome&) { ++answers; }));
    // No stop() and no second call come before this wait, so the release must follow from the
    // task's own end.
    EXPECT_TRUE(test::wait_until([&] { return held.expired(); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(answers, 0);
}

// --- application mode ----------------------------------------------------

class AppModeCommands : public ::testing::Test {
protected:
    // The state is handed over here, before any test makes a call, so these commands get past the
    // check that refuses them on a bare shell.
    AppModeCommands() : d_(server_.shell()) { server_.shell().manage(server_.state()); }

    // An owner is a membership row with the role owner. The organization and the user go in first
    // because that row refers to both. The tests call this before the first change, since its
    // presence decides whether the code is needed.
    void add_owner() {
        auto& pool = server_.pool();
        ASSERT_TRUE(pool.execute("INSERT INTO organizations (id, name) VALUES ('org1', 'Org')"));
        ASSERT_TRUE(pool.execute("INSERT INTO users (id, email, password) VALUES ('u1', 'o@x', 'x')"));
        ASSERT_TRUE(
            pool.execute("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m1', 'org1', "
                         "'u1', 'owner')"));
    }
    std::string mode() { return value(call(d_, "get_app_mode")); }
    std::optional<Outcome> set(const nlohmann::json& args) { return call(d_, "set_app_mode", args); }

    // Members are built in this order and destroyed in reverse. The override code is thus in the
    // environment before the server starts, and the dispatcher is gone before the server whose
    // shell it uses.
    test::ScopedEnv code_{"PLIVON_DEV_OVERRIDE_CODE", "6027"};
    test::TestServer server_;
    Dispatcher d_;
};

TEST_F(AppModeCommands, WithoutAnOwnerEveryChangeIsFree) {
    EXPECT_EQ(mode(), "null");
    for (const char* m : {"local", "cloud"}) {
        EXPECT_EQ(value(set({{"mode", m}})), "null");
        // The mode is read back through the command, as a JSON string, and from the state itself,
        // so the two cannot drift apart unnoticed.
        EXPECT_EQ(mode(), std::string("\"") + m + "\"");
        EXPECT_EQ(server_.state()->get_app_mode(), m);
    }
    // The loop ended on cloud, and the device log follows the stored mode.
    EXPECT_FALSE(telemetry::device_log_local_mode());
    // An empty mode clears the stored one, and a null code counts as none given. Afterwards the
    // command answers null and the state holds no value.
    EXPECT_EQ(value(set({{"mode", ""}, {"code", nullptr}})), "null");
    EXPECT_EQ(mode(), "null");
    EXPECT_EQ(server_.state()->get_app_mode(), std::nullopt);
}

TEST_F(AppModeCommands, WithAnOwnerAChangeOrAClearingNeedsTheCode) {
    add_owner();
    // An owner alone does not call for the code; there must also be a stored mode to protect. From
    // here on local is stored, and a change away from it is refused without the right code.
    EXPECT_EQ(value(set({{"mode", "local"}})), "null");  // nothing stored yet
    EXPECT_TRUE(telemetry::device_log_local_mode());
    auto refused = set({{"mode", "cloud"}});
    EXPECT_EQ(error_text(*refused),
              "app_mode is already 'local'; switching to 'cloud' requires the developer override code");
    EXPECT_EQ(mode(), "\"local\"");
    // A wrong code gets the same text as a missing one, and the stored mode stays local.
    EXPECT_EQ(error_text(*set({{"mode", "cloud"}, {"code", "6028"}})),
              "app_mode is already 'local'; switching to 'cloud' requires the developer override code");
    // Setting the mode that is already stored changes nothing, so no code is asked for.
    EXPECT_EQ(value(set({{"mode", "local"}})), "null");  // the same mode again
    EXPECT_EQ(value(set({{"mode", "cloud"}, {"code", "6027"}})), "null");
    EXPECT_EQ(mode(), "\"cloud\"");
    EXPECT_FALSE(telemetry::device_log_local_mode());
    // Clearing is guarded like a change but has its own text. Were it free, clearing and then
    // setting would get round the code.
    EXPECT_EQ(error_text(*set({{"mode", ""}, {"code", nullptr}})),
              "Resetting app_mode requires the developer override code");
    EXPECT_EQ(mode(), "\"cloud\"");
    EXPECT_EQ(value(set({{"mode", ""}, {"code", "6027"}})), "null");
    EXPECT_EQ(mode(), "null");
    // A mode that is not one of the two, even with the code.
    EXPECT_EQ(error_text(*set({{"mode", "LOCAL"}, {"code", "6027"}})), "invalid app_mode: LOCAL");
    EXPECT_EQ(error_text(*set({{"mode", "local "}})), "invalid app_mode: local ");
    EXPECT_EQ(mode(), "null");
}

TEST_F(AppModeCommands, TheCodeMatchesOnlyWholeAndExact) {
    for (const auto& [code, matches] : std::vector<std::pair<std::string, bool>>{
             {"6027", true}, {" 6027", false}, {"6027 ", false}, {"60271", false}, {"602", false}, {"", false}}) {
        EXPECT_EQ(value(call(d_, "verify_dev_code", {{"code", code}})), matches ? "true" : "false") << code;
    }
    // A null value takes the variable out of the environment. Without an override no code matches,
    // not even the one that worked above.
    test::ScopedEnv unset("PLIVON_DEV_OVERRIDE_CODE", nullptr);
    EXPECT_EQ(value(call(d_, "verify_dev_code", {{"code", "6027"}})), "false");
    test::ScopedEnv long_code("PLIVON_DEV_OVERRIDE_CODE", "60271");
    // The override now has five characters, and even the identical input is not accepted.
    EXPECT_EQ(value(call(d_, "verify_dev_code", {{"code", "60271"}})), "false");
}

using test::FakeWindows;

TEST(AdminPanel, HeadlessAnswersTheAddressAndABadOneIsRefused) {
    platform::Shell shell({});
    Dispatcher d(shell);
    // No window host is set on this shell, so there is nothing to open and the command answers the
    // address for the caller to use. A null url counts as absent and gives the default address.
    EXPECT_EQ(value(call(d, "open_admin_panel")), R"("http://localhost:9388/admin/")");
    EXPECT_EQ(value(call(d, "open_admin_panel", {{"url", nullptr}})), R"("http://localhost:9388/admin/")");
    EXPECT_EQ(value(call(d, "open_admin_panel", {{"url", "https://admin.example.test/x"}})),
              R"("https://admin.example.test/x")");
    EXPECT_FALSE(call(d, "open_admin_panel", {{"url", "not a url"}})->ok);
    // The text is a well-formed URL, so it is the file scheme that is refused.
    EXPECT_FALSE(call(d, "open_admin_panel", {{"url", "file:///etc/passwd"}})->ok);
}

TEST(AdminPanel, ASecondCallFocusesTheFirstWindow) {
    platform::Shell shell({});
    auto windows = std::make_shared<FakeWindows>();
    shell.set_window_host(windows);
    Dispatcher d(shell);
    // The address is checked before a window is asked for, so a bad one leaves the list of windows
    // empty.
    EXPECT_FALSE(call(d, "open_admin_panel", {{"url", "::"}})->ok);
    EXPECT_TRUE(windows->specs.empty());
    EXPECT_EQ(value(call(d, "open_admin_panel")), "null");
    // The second address is not opened: the one window made still has the first call's default
    // address. With a host, both calls answer null and not the address.
    EXPECT_EQ(value(call(d, "open_admin_panel", {{"url", "https://elsewhere.test/"}})), "null");
    ASSERT_EQ(windows->specs.size(), 1u);
    const auto& spec = windows->specs.front();
    EXPECT_EQ(spec.label, "admin");
    EXPECT_EQ(spec.title, "Plivon Admin Panel");
    EXPECT_EQ(spec.url, "http://localhost:9388/admin/");
    EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(800, 600));
    // The count covers both successful calls together, against the single window created.
    EXPECT_EQ(windows->focus_calls, 3);
}

}  // namespace
}  // namespace plivon
