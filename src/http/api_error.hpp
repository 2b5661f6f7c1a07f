#pragma once
// The JSON error reply of the local API: {"error": ...} with an optional
// "message" and case-specific members, keys written in ascending order.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace plivon::http {

class ApiErrorReply {
public:
    ApiErrorReply(unsigned status, std::string_view error) : status_(status) { body_["error"] = std::string(error); }

    ApiErrorReply& message(std::string_view text) {
        body_["message"] = std::string(text);
        return *this;
    }
    ApiErrorReply& with(const std::string& key, nlohmann::json value) {
        body_[key] = std::move(value);
        return *this;
    }

    unsigned status() const { return status_; }
    const nlohmann::json& body() const { return body_; }
    Response to_response() const;
    // Implicit on purpose: a handler returns the reply where a Response is expected.
    operator Response() const { return to_response(); }  // NOLINT(google-explicit-constructor)

    // Common replies.
    static ApiErrorReply not_found() { return {404, "Not found"}; }
    static ApiErrorReply internal(std::string_view database_error) { return {500, database_error}; }

private:
    unsigned status_;
    nlohmann::json body_ = nlohmann::json::object();
};

}  // namespace plivon::http
