#pragma once
// A value put into a cloud address (a query parameter), percent-encoded so
// that it can never change the address's shape.

#include <string>
#include <string_view>

namespace plivon::cloud {

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string url_component(std::string_view value);

}  // namespace plivon::cloud
