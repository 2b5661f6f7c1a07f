#pragma once
// Calls a desktop command in-process and waits for its one answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace plivon::test {

using commands::Call;
using commands::Dispatcher;
using commands::Outcome;

// Runs one call and waits for its one answer; none when the name is not in
// the table.
inline std::optional<Outcome> call(Dispatcher& d, const std::string& name,
                                   const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    if (!d.dispatch(Call{name, args}, [promise, answers](Outcome o) {
            if (answers->fetch_add(1) == 0) promise->set_value(std::move(o));
        })) {
        return std::nullopt;
    }
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
}

inline std::string error_text(const Outcome& o) {
    EXPECT_FALSE(o.ok) << o.json;
    const auto parsed = nlohmann::json::parse(o.json);
    return parsed.is_string() ? parsed.get<std::string>() : o.json;
}

inline std::string value(const std::optional<Outcome>& o) {
    EXPECT_TRUE(o.has_value());
    if (!o) return "";
    EXPECT_TRUE(o->ok) << o->json;
    return o->json;
}

}  // namespace plivon::test
