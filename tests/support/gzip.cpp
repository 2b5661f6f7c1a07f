#include "support/gzip.hpp"

#include <gtest/gtest.h>
#include <zconf.h>
#include <zlib.h>

#include <string>

namespace plivon::test {

std::string inflate_gzip(const std::string& packed) {
    z_stream zs{};
    // 15 window bits, +16: a gzip header and trailer, not a raw zlib stream.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

}  // namespace plivon::test
