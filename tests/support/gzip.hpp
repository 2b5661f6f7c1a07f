#pragma once
// Unpacks a gzip body as a till would, so that a test can compare a packed
// reply with the plain one.

#include <string>

namespace plivon::test {

// The bytes a gzip stream holds; a broken or cut stream fails the test.
std::string inflate_gzip(const std::string& packed);

}  // namespace plivon::test
