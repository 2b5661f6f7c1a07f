/*
 * Builds the 403 and 500 refusals that route handlers share, and copies path parameters into owned
 * strings that do not point into the request.
 */
#include "access/handler_kit.hpp"
#include <string>

#include "db/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"

namespace plivon::access {

http::Response forbidden() { return http::ApiErrorReply(403, "Insufficient permissions"); }

http::Response db_error(const db::DbError& error) { return http::ApiErrorReply::internal(error.text()); }

std::string id_param(const http::Request& request, std::string_view name) {
    return std::string(request.param(name).value_or(""));
}

}  // namespace plivon::access
