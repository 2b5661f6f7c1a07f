#include "commands/dispatcher.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "commands/bodies.hpp"
#include "json/reader.hpp"
#include "platform/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/tasks.hpp"

namespace plivon::commands {
namespace {

constexpr std::string_view kTarget = log::target::kCommands;

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON reader's words for a value that is not what a kind expects.
std::string found(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + json::display_f64(value.get<double>()) + "`";
        case nlohmann::json::value_t::string: return "string " + dump(value);
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

// The value of one argument by its kind, or the reader's description of
// why it cannot be read. `value` is present and not null unless the kind
// takes null (JSON value).
std::expected<nlohmann::json, std::string> convert(ArgKind kind, const nlohmann::json& value) {
    switch (kind) {
        case ArgKind::text:
        case ArgKind::optional_text:
            if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
            return value;
        case ArgKind::flag:
        case ArgKind::optional_flag:
            if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
            return value;
        case ArgKind::integer:
        case ArgKind::optional_integer:
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::uint64_t>()) +
                                       "`, expected i64");
            }
            if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "i64"));
            return nlohmann::json(value.get<std::int64_t>());
        case ArgKind::optional_count:
            // A count built in-process may be held signed; only a negative
            // one is refused.
            if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
                return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                                       "`, expected u64");
            }
            if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "u64"));
            return nlohmann::json(value.get<std::uint64_t>());
        case ArgKind::number:
            if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
            return nlohmann::json(value.get<double>());
        case ArgKind::json_value: return value;
        case ArgKind::text_map:
            if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
            for (const auto& [key, member] : value.items()) {
                if (!member.is_string()) return std::unexpected(invalid_type(member, "a string"));
            }
            return value;
        case ArgKind::optional_record:
            if (!value.is_object()) return std::unexpected(invalid_type(value, "a record"));
            return value;
    }
    return std::unexpected(std::string("unknown argument kind"));
}

bool optional_kind(ArgKind kind) {
    switch (kind) {
        case ArgKind::optional_text:
        case ArgKind::optional_flag:
        case ArgKind::optional_integer:
        case ArgKind::optional_count:
        case ArgKind::optional_record: return true;
        default: return false;
    }
}

std::string arg_prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

}  // namespace

// --- Args --------------------------------------------------------------

bool Args::has(std::string_view key) const { return values.contains(key); }
std::string Args::text(std::string_view key) const { return values.at(key).get<std::string>(); }
std::optional<std::string> Args::optional_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}
bool Args::flag(std::string_view key) const { return values.at(key).get<bool>(); }
std::optional<bool> Args::optional_flag(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return flag(key);
}
std::int64_t Args::integer(std::string_view key) const { return values.at(key).get<std::int64_t>(); }
std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return integer(key);
}
std::optional<std::uint64_t> Args::optional_count(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return values.at(key).get<std::uint64_t>();
}
double Args::number(std::string_view key) const { return values.at(key).get<double>(); }
const nlohmann::json& Args::value(std::string_view key) const { return values.at(key); }
std::map<std::string, std::string> Args::text_map(std::string_view key) const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values.at(key).items()) out[k] = v.get<std::string>();
    return out;
}

std::expected<Args, std::string> read_args(const CommandSpec& spec, const Payload& payload) {
    Args args;
    if (spec.args.empty()) return args;
    if (std::holds_alternative<RawBytes>(payload)) {
        const std::string_view key = spec.args.front().key;
        return std::unexpected(arg_prefix(key, spec.name) + "command " + std::string(spec.name) +
                               " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    }
    const nlohmann::json& object = std::get<nlohmann::json>(payload);
    for (const ArgSpec& arg : spec.args) {
        const auto it = object.is_object() ? object.find(arg.key) : object.end();
        const bool absent = it == object.end();
        if (absent || (it->is_null() && arg.kind != ArgKind::json_value)) {
            if (optional_kind(arg.kind)) continue;
            if (absent) {
                return std::unexpected(arg_prefix(arg.key, spec.name) + "command " + std::string(spec.name) +
                                       " missing required key " + std::string(arg.key));
            }
        }
        auto value = convert(arg.kind, *it);
        if (!value) return std::unexpected(arg_prefix(arg.key, spec.name) + value.error());
        args.values[std::string(arg.key)] = std::move(*value);
    }
    return args;
}

// --- texts -------------------------------------------------------------

Failure Failure::text(std::string_view message) { return Failure{dump(nlohmann::json(std::string(message)))}; }

std::string state_not_managed_text(std::string_view command) {
    return "state not managed for field `state` on command `" + std::string(command) +
           "`. The server state must be registered with the shell before this command is used; wait until "
           "get_startup_status answers Ready.";
}

std::string not_found_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

std::string not_available_text(std::string_view command, std::string_view what) {
    return "command " + std::string(command) + " is not available in this build: " + std::string(what);
}

// --- Dispatcher --------------------------------------------------------

Dispatcher::Dispatcher(platform::Shell& shell) : shell_(shell) {
    register_bodies(bodies_);
    // A test holds the two together; a build that still parts them says so
    // at once rather than when the command is called.
    for (const auto& mismatch : body_mismatches(bodies_))
        log::error(kTarget, "The command table and its bodies disagree: {}", mismatch);
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::set_body(std::string_view name, Body body) {
    std::lock_guard lock(bodies_mutex_);
    bodies_[std::string(name)] = std::move(body);
}

bool Dispatcher::dispatch(Call call, const ReplyFn& reply) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    if (spec->runs == Runs::inline_call) {
        // Inline commands wait on nothing; they see a stop signal that is
        // never raised.
        run_call(*spec, call, reply, runtime::StopSource().signal());
        return true;
    }
    // The runner frees a finished task's body only at its next spawn or its
    // stop, so the body lets go of the call and its reply itself when it
    // returns: a caller learns from the reply's release that a command ended
    // without an answer (one that restarts the program).
    const bool started = tasks_.spawn("command " + std::string(spec->name),
                                      [this, spec, call = std::move(call),
                                       reply = ReplyFn(reply)](const runtime::StopSignal& stop) mutable {
                                          ReplyFn once;
                                          once.swap(reply);
                                          const Call taken = std::move(call);
                                          run_call(*spec, taken, once, stop);
                                      });
    if (!started) {
        reply(Outcome{false, dump(nlohmann::json("command " + std::string(spec->name) +
                                                 " was refused: the server is stopping"))});
    }
    return true;
}

void Dispatcher::run_call(const CommandSpec& spec, const Call& call, const ReplyFn& reply,
                          const runtime::StopSignal& stop) {
    const auto refuse = [&](const std::string& text) { reply(Outcome{false, Failure::text(text).json}); };
    runtime::AppStatePtr state;
    const auto take_state = [&]() -> bool {
        if (!spec.state) return true;
        auto managed = shell_.state<runtime::AppStatePtr::element_type>();
        if (!managed) {
            refuse(state_not_managed_text(spec.name));
            return false;
        }
        state = std::move(managed);
        return true;
    };
    if (!spec.args_before_state && !take_state()) return;
    auto args = read_args(spec, call.payload);
    if (!args) {
        refuse(args.error());
        return;
    }
    if (spec.args_before_state && !take_state()) return;
    Body body;
    {
        std::lock_guard lock(bodies_mutex_);
        if (auto it = bodies_.find(spec.name); it != bodies_.end()) body = it->second;
    }
    if (!body) {
        refuse(not_available_text(spec.name, "it has no body"));
        return;
    }
    Context context{spec.name, *args, std::move(state), shell_, stop};
    BodyResult result = std::unexpected(Failure::text("command " + std::string(spec.name) + " failed"));
    try {
        result = body(context);
    } catch (const std::exception& e) {
        log::error(kTarget, "command {} failed: {}", spec.name, e.what());
        result = std::unexpected(Failure::text("command " + std::string(spec.name) + " failed: " + e.what()));
    } catch (...) {
        log::error(kTarget, "command {} failed", spec.name);
    }
    if (result) {
        if (result->empty()) return;  // kNoReply
        reply(Outcome{true, std::move(*result)});
    } else {
        reply(Outcome{false, std::move(result.error().json)});
    }
}

void Dispatcher::stop() { tasks_.stop(runtime::kTaskStopGrace); }

}  // namespace plivon::commands
