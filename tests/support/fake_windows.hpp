#pragma once
// A window system for command tests: it records the windows and file dialogs
// it is asked for, and answers each dialog with the next scripted choice (a
// cancelled dialog when none is left).

#include <deque>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace plivon::test {

class FakeWindows : public platform::WindowHost {
public:
    void run_loop() override {}
    void quit() override {}
    std::expected<bool, std::string> focus(const std::string& label) override {
        ++focus_calls;
        return opened.contains(label);
    }
    std::expected<void, std::string> open(const platform::WindowSpec& spec) override {
        opened.insert(spec.label);
        specs.push_back(spec);
        return {};
    }
    std::expected<platform::FileChoice, std::string> choose_file(const platform::FileDialogSpec& spec) override {
        dialogs.push_back(spec);
        if (choices.empty()) return platform::FileChoice{};
        auto next = std::move(choices.front());
        choices.pop_front();
        return next;
    }

    int focus_calls = 0;
    std::set<std::string> opened;
    std::vector<platform::WindowSpec> specs;
    std::vector<platform::FileDialogSpec> dialogs;
    std::deque<std::expected<platform::FileChoice, std::string>> choices;
};

}  // namespace plivon::test
