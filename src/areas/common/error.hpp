#pragma once
// The refusal a service returns. Its kind decides the status an HTTP route
// answers with (areas/common/reply.hpp maps it); its text becomes the
// reply's "error" member, and `extra` holds the members some refusals add
// beside it. Nothing here knows HTTP: a desktop command or a background task
// reads the same error.
//
//   std::expected<Role, common::Error> get_role(...);
//   if (!role) log(role.error().text);

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/error.hpp"

namespace plivon::common {

struct Error {
    // The values are the statuses the routes answer with.
    enum class Kind : unsigned {
        invalid = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        conflict = 409,
        failed_dependency = 424,  // what the request needs is missing (no business configured)
        too_many_requests = 429,
        internal = 500,
        not_implemented = 501,  // a part of the program that is not installed here
        bad_gateway = 502,  // the cloud failed us
        unavailable = 503,
    };

    Kind kind = Kind::internal;
    std::string text;
    nlohmann::json extra = nlohmann::json::object();

    static Error invalid(std::string_view text) { return {Kind::invalid, std::string(text)}; }
    // "Insufficient permissions", the text of every refusal by right.
    static Error forbidden() { return {Kind::forbidden, "Insufficient permissions"}; }
    static Error not_found(std::string_view text = "Not found") { return {Kind::not_found, std::string(text)}; }
    static Error conflict(std::string_view text) { return {Kind::conflict, std::string(text)}; }
    static Error internal(std::string_view text) { return {Kind::internal, std::string(text)}; }
    // A database failure: 500 with the database's own text.
    static Error database(const db::DbError& error) { return internal(error.text()); }

    Error& with(const std::string& key, nlohmann::json value) {
        extra[key] = std::move(value);
        return *this;
    }
};

}  // namespace plivon::common
