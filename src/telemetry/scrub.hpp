#pragma once
// Removing personal data from log text before it leaves the machine, and
// capping its length.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/redact.hpp"

namespace plivon::telemetry {

// What leaves the machine in the device log: secrets (the one pass,
// base::redact), the row a failed sync line carries after "payload=", phone
// and card numbers, other long digit runs, and the values after "email" and
// "phone" become "[redacted]". UUIDs are left alone, so a line still names
// its row.
std::string scrub_log_text(std::string_view text);
// The same for a text whose secrets are out already: the rest of the rule.
std::string scrub_log_text(const base::Redacted& text);

// At most 4096 bytes: a longer text is cut on a character boundary at or
// below byte 4082 and ends in "…[truncated]".
std::string truncate_log_message(std::string_view text);

// Half-open byte ranges of the canonical UUIDs in the text.
std::vector<std::pair<std::size_t, std::size_t>> find_uuid_spans(std::string_view text);

}  // namespace plivon::telemetry
