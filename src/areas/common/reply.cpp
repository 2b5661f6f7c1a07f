/*
 * Converts between a service's Error and an HTTP reply in both directions. The numeric value of
 * Error::Kind is the status code, so the casts carry it across unchanged.
 */
#include "areas/common/reply.hpp"

#include "areas/common/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"

namespace plivon::common {

Error from_reply(const http::ApiErrorReply& reply) {
    // A reply without an "error" member yields an empty text.
    Error error{static_cast<Error::Kind>(reply.status()), reply.body().value("error", "")};
    for (const auto& [key, value] : reply.body().items()) {
        // The text already holds this member, so it must not be repeated among the extras.
        if (key != "error") error.with(key, value);
    }
    return error;
}

http::Response to_response(const Error& error) {
    http::ApiErrorReply reply(static_cast<unsigned>(error.kind), error.text);
    for (const auto& [key, value] : error.extra.items()) reply.with(key, value);
    return reply;
}

http::Response to_text_response(const Error& error) {
    return http::Response::text(static_cast<unsigned>(error.kind), error.text);
}

http::Response to_bare_response(const Error& error) {
    if (error.kind == Error::Kind::not_found || error.kind == Error::Kind::internal)
        return http::Response::empty(static_cast<unsigned>(error.kind));
    return to_response(error);
}

}  // namespace plivon::common
