// Reading Accept-Encoding and If-None-Match, and the reply they choose.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/conditional.hpp"
#include "http/message.hpp"
#include "support/gzip.hpp"

namespace plivon::http {
namespace {

// Fields are added in the order given and repeats are kept, so a test can send the same header
// twice. The list is taken by value because the loop moves each name and value out of it.
Request with(std::vector<std::pair<std::string, std::string>> fields) {
    Request r;
    for (auto& [n, v] : fields) r.headers.add(std::move(n), std::move(v));
    return r;
}

// Each element is judged on its name, without regard to case, and on its quality. In "gzip;q=0, *"
// the refusal that names gzip stands, although the wildcard alone would allow it.
TEST(Conditional, AcceptEncodingAllowsGzipOnlyWithAQualityAboveZero) {
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.8", true},
        {"gzip ; q=1.0", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.001", true},
        {"gzip;q=2", false},    // not a quality: refused
        {"gzip;q=abc", false},  // not a quality: refused
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // named beats the wildcard
        {"br, identity", false},
        {"gzipped", false},
        {"", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(accepts_gzip(with({{"Accept-Encoding", value}})), expected) << value;
    }
    // A request without the header is treated like one with an empty value: no gzip.
    EXPECT_FALSE(accepts_gzip(with({})));
    // Split over two fields.
    EXPECT_TRUE(accepts_gzip(with({{"accept-encoding", "br"}, {"Accept-Encoding", "gzip"}})));
}

// A W/ prefix on the client's tag is ignored, but the quotes belong to the tag and letters are
// compared exactly: W/"abc" hits "abc", while a bare abc and "ABC" do not.
TEST(Conditional, IfNoneMatchComparesWeakly) {
    const std::string tag = "\"abc\"";
    const std::pair<const char*, bool> cases[] = {
        {"\"abc\"", true},   {"W/\"abc\"", true}, {"\"x\", \"abc\"", true}, {"  \"abc\"  ", true}, {"*", true},
        {"\"abcd\"", false}, {"abc", false},      {"\"ABC\"", false},       {"", false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(none_match_hits(with({{"If-None-Match", value}}), tag), expected) << value;
    }
    EXPECT_FALSE(none_match_hits(with({}), tag));
}

TEST(Conditional, TheReplyFollowsTheRequest) {
    CodedReply reply;
    reply.identity = std::make_shared<const std::string>(std::string(10000, 'a') + "tail");
    reply.identity_etag = entity_tag_of(*reply.identity);
    reply.gzipped_etag = gzip_etag(reply.identity_etag);
    // The gzip tag is the identity tag with -gz put before the closing quote, so "abc" would
    // become "abc-gz". The two forms need different tags because their bytes differ.
    EXPECT_EQ(reply.gzipped_etag, reply.identity_etag.substr(0, reply.identity_etag.size() - 1) + "-gz\"");
    EXPECT_NE(entity_tag_of("tail"), reply.identity_etag);

    // No gzip form yet: even a till that asks for gzip gets the plain bytes.
    auto plain = coded_reply(with({{"Accept-Encoding", "gzip"}}), reply, kContentTypeJson);
    EXPECT_EQ(plain.status, 200u);
    // This compares the pointers, not the text: the reply must share the stored string and not
    // carry a copy.
    EXPECT_EQ(plain.shared_body, reply.identity);
    EXPECT_FALSE(plain.headers.has("Content-Encoding"));

    auto packed = gzip(*reply.identity);
    ASSERT_TRUE(packed.has_value());
    // From here on a gzip form exists, so the same request that got plain bytes above takes the
    // other branch.
    reply.gzipped = std::make_shared<const std::string>(*packed);
    auto zipped = coded_reply(with({{"Accept-Encoding", "gzip"}}), reply, kContentTypeJson);
    EXPECT_EQ(zipped.headers.get("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.headers.get("ETag"), reply.gzipped_etag);
    EXPECT_EQ(zipped.headers.get("Vary"), "Accept-Encoding");
    // The test unpacks the body and compares the text, so it does not depend on the exact bytes
    // the compressor produces.
    EXPECT_EQ(test::inflate_gzip(*zipped.shared_body), *reply.identity);

    // This request does not accept gzip, so its tag is matched against the identity form, and the
    // 304 repeats that tag with neither kind of body set.
    auto not_modified = coded_reply(with({{"If-None-Match", reply.identity_etag}}), reply, kContentTypeJson);
    EXPECT_EQ(not_modified.status, 304u);
    EXPECT_FALSE(not_modified.shared_body);
    EXPECT_TRUE(not_modified.body.empty());
    EXPECT_EQ(not_modified.headers.get("ETag"), reply.identity_etag);
}

}  // namespace
}  // namespace plivon::http
