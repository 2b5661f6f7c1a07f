#pragma once
// Every target of log_targets.hpp in one list: what the log filter checks
// the targets its directives name against, warning of one that matches none.

#include <span>
#include <string_view>

namespace plivon::log {

std::span<const std::string_view> known_targets();

}  // namespace plivon::log
