#pragma once
// The one reader of the cloud's JSON replies.
//
// A reply is taken whole or not at all: a body over the call's size bound, a
// value nested deeper than the bound, an object that gives a key twice (at
// any depth), text that is not UTF-8, bad JSON or anything after the value
// refuses the reply before a caller looks at any of it. Nothing is taken
// half-way, so a caller that writes what a reply says writes nothing from a
// refused one.
//
// Callers keep their own error texts: each one wraps the reader's text
// (`ReplyError::text`) in the words its users and logs expect, and may tell
// the faults apart by `ReplyError::fault`.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloud/http_client.hpp"
#include "json/limits.hpp"
#include "json/reader.hpp"

namespace plivon::cloud {

// Containers (objects and arrays) a reply may nest, as the request reader
// allows.
inline constexpr int kReplyMaxDepth = json::kMaxNesting;

struct ReplyLimits {
    std::size_t max_bytes = kSmallReplyBytes;
    int max_depth = kReplyMaxDepth;
    // False leaves repeated keys to the record reader of read_reply_record,
    // which refuses a repeat of one of the record's own keys and skips the
    // others, for records whose reading rules say exactly that.
    bool unique_keys = true;
};

// The reply limits of the calls that ask for the large body bound.
inline ReplyLimits large_reply_limits() {
    ReplyLimits limits;
    limits.max_bytes = kLargeReplyBytes;
    return limits;
}

enum class ReplyFault {
    status,         // outside 200-299
    too_large,      // longer than max_bytes
    too_deep,       // nested deeper than max_depth
    duplicate_key,  // one object gives a key twice
    bad_utf8,       // a string that is not UTF-8
    syntax,         // not one JSON value (bad syntax, cut off, text after it)
    not_object,     // a JSON value, but not the object the call expects
    record,         // an object that does not fit the call's record
};

struct ReplyError {
    ReplyFault fault = ReplyFault::syntax;
    // The reader's explanation, without the caller's context: the parser's
    // message for bad JSON, "duplicate field `key`", ...
    std::string text;
};

// A parser's text that quotes the bytes of the reply it read last, as it may
// stand in a log line: the values of the secrets it quotes redacted.
std::string reply_text(std::string_view text);

// One JSON value that is the whole body (white space around it only).
std::expected<nlohmann::json, ReplyError> parse_reply(std::string_view body, const ReplyLimits& limits = {});

// As parse_reply, for calls whose reply is an object.
std::expected<nlohmann::json, ReplyError> parse_reply_object(std::string_view body, const ReplyLimits& limits = {});

// A reply with its status: outside 200-299 a ReplyFault::status (its text the
// status line, "502 Bad Gateway"), else parse_reply of its body.
std::expected<nlohmann::json, ReplyError> read_reply(const HttpResponse& reply, const ReplyLimits& limits = {});

// A record read from the body. The body passes parse_reply first (whole,
// bounded, UTF-8, unique keys unless `limits` says otherwise); the record is
// then read by the strict record reader, whose text (with its path and
// position) a misfit gives as ReplyFault::record.
template <typename T>
std::expected<T, ReplyError> read_reply_record(std::string_view body, const ReplyLimits& limits = {}) {
    if (auto checked = parse_reply(body, limits); !checked) return std::unexpected(std::move(checked.error()));
    auto record = json::read<T>(body);
    if (!record) return std::unexpected(ReplyError{ReplyFault::record, record.error().to_string()});
    return std::move(*record);
}

}  // namespace plivon::cloud
