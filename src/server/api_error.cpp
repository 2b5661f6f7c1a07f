/*
 * Turns an error reply into an HTTP response by serializing its body to JSON.
 */
#include "server/api_error.hpp"

#include "server/json_writer.hpp"

namespace plivon::server {

Response ApiErrorReply::to_response() const {
    std::string text;
    json::write_value(text, body_);
    return Response::json(status_, std::move(text));
}

}  // namespace plivon::server
