#pragma once
// Reply helpers of the print and drawer routes.

#include <string>

#include <nlohmann/json.hpp>

#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "json/writer.hpp"

namespace plivon::printing {

// A JSON reply with the object's keys in ascending order.
inline http::Response json_reply(unsigned status, const nlohmann::json& body) {
    std::string text;
    json::write_value(text, body);
    return http::Response::json(status, std::move(text));
}

// The optional bodies of the drawer and receipt routes: a body that is
// missing, not sent as JSON or not the route's record counts as no body.
template <typename T>
T optional_body(const http::Request& request) {
    auto body = http::read_json_body<T>(request);
    return body ? std::move(*body) : T{};
}

}  // namespace plivon::printing
