#pragma once
// A service's refusal as an HTTP reply, for routes (and the other HTTP
// edges) only: services return common::Error and know no status line.
//
//   return common::reply(service::get_role(...), 200);

#include <expected>
#include <type_traits>

#include "areas/common/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"

namespace plivon::common {

// {"error": text, ...extra} with the kind's status.
http::Response to_response(const Error& error);

// A ready refusal of a lower layer, kept whole (status, text and members).
Error from_reply(const http::ApiErrorReply& reply);

// The record as JSON with `status` (no body for a void result), or the refusal.
template <typename T>
http::Response reply(const std::expected<T, Error>& result, unsigned status = 200) {
    if (!result) return to_response(result.error());
    if constexpr (std::is_void_v<T>) {
        return http::Response::empty(status);
    } else {
        return http::Response::json(status, json::to_json(*result));
    }
}

// The plain-text form a file route answers with: the text alone, with the
// kind's status.
http::Response to_text_response(const Error& error);

// The bare form some reads have always answered with: a not-found or
// internal error is its status alone, with no body; any other refusal keeps
// its JSON body.
http::Response to_bare_response(const Error& error);

// The record as JSON with `status` (no body for a void result), or the
// refusal in its bare form.
template <typename T>
http::Response bare_reply(const std::expected<T, Error>& result, unsigned status = 200) {
    if (!result) return to_bare_response(result.error());
    return reply(result, status);
}

}  // namespace plivon::common
