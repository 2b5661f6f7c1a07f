#pragma once
// The reply of the picture routes and the query of the picture files route.

#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace plivon::images {

struct ImagePathResponse {
    std::string path;
};
BOOST_DESCRIBE_STRUCT(ImagePathResponse, (), (path))

// Both times ask for a file written no earlier than them.
struct ImageQuery {
    std::optional<std::string> t;
    std::optional<std::string> v;
};
BOOST_DESCRIBE_STRUCT(ImageQuery, (), (t, v))

}  // namespace plivon::images
