/*
 * Builds the HTTP reply for an error, using the kind's number as the status and copying each extra
 * member.
 */
#include "areas/common/error.hpp"

#include "http/api_error.hpp"

namespace plivon::common {

http::Response to_response(const Error& error) {
    http::ApiErrorReply reply(static_cast<unsigned>(error.kind), error.text);
    for (const auto& [key, value] : error.extra.items()) reply.with(key, value);
    return reply;
}

}  // namespace plivon::common
