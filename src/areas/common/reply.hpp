#pragma once
// A service's refusal as an HTTP reply, for routes (and the other HTTP
// edges) only: services return common::Error and know no status line.
//
//   return common::reply(service::get_role(...), 200);

#include <expected>

#include "areas/common/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"

namespace plivon::common {

// {"error": text, ...extra} with the kind's status.
http::Response to_response(const Error& error);

// A ready refusal of a lower layer, kept whole (status, text and members).
Error from_reply(const http::ApiErrorReply& reply);

// The record as JSON with `status`, or the refusal.
template <typename T>
http::Response reply(const std::expected<T, Error>& result, unsigned status = 200) {
    if (!result) return to_response(result.error());
    return http::Response::json(status, json::to_json(*result));
}

}  // namespace plivon::common
