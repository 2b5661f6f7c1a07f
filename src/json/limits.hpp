#pragma once
// Bounds of the JSON the server reads from outside.

namespace plivon::json {

// How deep a value may nest (objects and arrays): enough for any record,
// and a bound on the recursion of whatever later copies, walks or writes
// the value. Every reader of outside JSON holds to it.
inline constexpr int kMaxNesting = 128;

}  // namespace plivon::json
