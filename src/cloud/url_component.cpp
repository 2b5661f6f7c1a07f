/*
 * Percent-encodes a value through Boost.URL, keeping only unreserved characters: "a b&c" becomes
 * "a%20b%26c".
 */
#include "cloud/url_component.hpp"

#include <string>
#include <string_view>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace plivon::cloud {

std::string url_component(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

}  // namespace plivon::cloud
