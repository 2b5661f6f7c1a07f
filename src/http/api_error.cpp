#include "http/api_error.hpp"
#include <string>
#include <utility>

#include "http/message.hpp"
#include "json/writer.hpp"

namespace plivon::http {

Response ApiErrorReply::to_response() const {
    std::string text;
    json::write_value(text, body_);
    return Response::json(status_, std::move(text));
}

}  // namespace plivon::http
