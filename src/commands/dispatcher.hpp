#pragma once
// The desktop command dispatcher: the one way in for the window's front end
// and for `plivon-server call`. A call names a command and carries a JSON
// object of arguments; it gets back exactly one JSON value, a reply or an
// error. The table of every command (its argument keys and kinds, what the
// shell hands it, whether it runs inline or as a task) is fixed when the
// dispatcher is built.
//
//   Dispatcher dispatcher(shell);
//   dispatcher.dispatch({"get_app_mode", nlohmann::json::object()},
//                       [](Outcome outcome) { ... outcome.json ... });

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::commands {

enum class ArgKind {
    text,
    optional_text,
    flag,
    optional_flag,
    integer,
    optional_integer,
    optional_count,
    number,
    json_value,  // any JSON value, null included; an absent key is refused
    text_map,
    optional_record,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

enum class Runs { inline_call, task };

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    bool state = false;   // receives the server state
    bool handle = false;  // receives the application handle
    Runs runs = Runs::task;
    // Reads its wire arguments before the server state (the start-up data
    // lists do).
    bool args_before_state = false;
};

// Every command the window may call, in the table's order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// A call's arguments as the shell delivers them: a JSON object, or raw
// bytes (which no command with wire arguments can read).
struct RawBytes {
    std::string bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

struct Call {
    std::string name;
    Payload payload = nlohmann::json::object();
};

// The one value a call gets back: a success value or an error value, each
// as JSON text (an error is a JSON string, or an object for the commands
// whose errors are records).
struct Outcome {
    bool ok = false;
    std::string json;
};
using ReplyFn = std::function<void(Outcome)>;

// The arguments of a call once read by their kinds. Optional arguments that
// were absent or null are absent here.
class Args {
public:
    bool has(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optional_integer(std::string_view key) const;
    std::optional<std::uint64_t> optional_count(std::string_view key) const;
    double number(std::string_view key) const;
    const nlohmann::json& value(std::string_view key) const;
    std::map<std::string, std::string> text_map(std::string_view key) const;

    nlohmann::json values = nlohmann::json::object();
};

// Reads the wire arguments of `spec` in table order; the first refusal's
// text when one cannot be read.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const Payload& payload);

// What a command body gets.
struct Context {
    std::string_view name;
    const Args& args;
    runtime::AppStatePtr state;  // null unless the command receives it
    platform::Shell& shell;
    // Raised when the dispatcher stops: a body that waits on the network
    // (a download from the cloud) gives up, so the program can end.
    runtime::StopSignal stop;
};

// A body's failure: its error value as JSON text.
struct Failure {
    std::string json;
    static Failure text(std::string_view message);
};
using BodyResult = std::expected<std::string, Failure>;
// The success value of a body that never answers (the program restarts).
inline constexpr std::string_view kNoReply{};
using Body = std::function<BodyResult(Context&)>;

// The refusal texts of the dispatcher itself.
std::string state_not_managed_text(std::string_view command);
std::string not_found_text(std::string_view command);
std::string not_available_text(std::string_view command, std::string_view what);

class Dispatcher {
public:
    // Registers every command body this build has; the others answer that
    // they are not available.
    explicit Dispatcher(platform::Shell& shell);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False when the name is not in the table (the caller answers with
    // not_found_text); otherwise the call is answered exactly once, now
    // (inline commands, refusals of inline commands) or from a task.
    bool dispatch(Call call, const ReplyFn& reply);

    // Raises the bodies' stop signal and waits for the running tasks (the
    // ones still running after the tasks' grace are logged by name, and
    // still waited for); later task calls are refused.
    void stop();

    // Replaces a body (tests).
    void set_body(std::string_view name, Body body);

private:
    void run_call(const CommandSpec& spec, const Call& call, const ReplyFn& reply, const runtime::StopSignal& stop);

    platform::Shell& shell_;
    std::mutex bodies_mutex_;
    std::map<std::string, Body, std::less<>> bodies_;
    // The task commands, each a named task ("command <name>"). A runner of
    // the dispatcher's own: commands are called before the server state
    // (and its runner) exists, and they stop before the server does, so
    // that no command body still runs when the server's tasks and pool go.
    // Last: destroyed first, while the bodies' table is still there.
    runtime::TaskRunner tasks_;
};

}  // namespace plivon::commands
