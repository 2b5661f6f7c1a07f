#include "areas/common/error.hpp"

#include "http/api_error.hpp"

namespace plivon::common {

http::Response to_response(const Error& error) {
    return http::ApiErrorReply(static_cast<unsigned>(error.kind), error.text);
}

}  // namespace plivon::common
