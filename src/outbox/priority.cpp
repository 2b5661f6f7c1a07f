/*
 * Builds an SQL CASE expression, one WHEN arm per table entry; names are formatted in unescaped,
 * so the caller must pass fixed text.
 */
#include "outbox/priority.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "outbox/entities.hpp"

namespace plivon::outbox {

std::string push_priority_case(std::string_view column) {
    std::string out = fmt::format("CASE {}", column);
    for (const auto& [type, rank] : kPushEntityPriority) out += fmt::format(" WHEN '{}' THEN {}", type, rank);
    out += fmt::format(" ELSE {} END", kUnlistedRank);
    return out;
}

}  // namespace plivon::outbox
