// The cloud HTTP client against a fake cloud on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud/http_client.hpp"
#include "support/fake_cloud.hpp"

namespace plivon::cloud {
namespace {

using namespace std::chrono_literals;

// One POST and one GET go to the same fake, which records what arrives. The answers are checked
// first, then the recorded requests, so the second half shows what the client really put on the
// wire.
TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
    test::FakeCloud fake;
    fake.on("POST", "/p", [](const test::FakeRequest&) { return test::FakeResponse::json(201, {{"ok", true}}); });
    fake.on("GET", "/g", [](const test::FakeRequest&) { return test::FakeResponse::text(404, "nope"); });
    HttpClient client;
    auto posted = client.post_json(fake.url() + "/p", R"({"a":1})", {cloud::bearer_header("tok")});
    ASSERT_TRUE(posted) << posted.error().text;
    EXPECT_EQ(posted->status, 201u);
    EXPECT_TRUE(posted->is_success());
    EXPECT_EQ(posted->body, R"({"ok":true})");
    EXPECT_EQ(posted->header("content-type"), "application/json");

    auto got = client.get(fake.url() + "/g");
    // A 404 is an answer that was read, so the result holds a value. The error side is for calls
    // that got no usable reply, and is_success() tells the statuses apart.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404u);
    EXPECT_FALSE(got->is_success());

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    // The order of the headers does not matter here, so the names are sorted before an exact
    // comparison. A header the client added by itself, such as User-Agent, would make the lists
    // differ.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Length", "Content-Type", "Host"}));
    // A GET without a body may carry Host and nothing else, not even a Content-Length.
    for (const auto& [name, value] : requests[1].headers) {
        EXPECT_TRUE(name == "Host") << name;
    }
}

TEST(HttpClient, NoAnswerIsASendErrorAndTimeOutsAreHonoured) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Closing the acceptor leaves nobody listening on it,
    // so the connection below is refused.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    HttpClient client;
    auto refused = client.get("http://127.0.0.1:" + std::to_string(port) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, cloud::HttpError::Kind::send);

    test::FakeCloud fake;
    fake.on("GET", "/slow", [](const test::FakeRequest&) {
        auto r = test::FakeResponse::text(200, "late");
        r.delay = 2s;
        return r;
    });
    HttpClient::Options options;
    options.request_timeout = 200ms;
    // Options set on a client that has already made a call hold for its next one.
    client.set_options(options);
    const auto started = std::chrono::steady_clock::now();
    auto slow = client.get(fake.url() + "/slow");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, cloud::HttpError::Kind::send);
    // The limit lies between the 200 ms timeout and the 2 s delay, so passing means the call gave
    // up by itself and did not wait for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    auto unsupported = client.get("file:///etc/passwd");
    EXPECT_FALSE(unsupported);
}

TEST(HttpClient, AnOversizedBodyIsABodyError) {
    test::FakeCloud fake;
    fake.on("GET", "/big",
            [](const test::FakeRequest&) { return test::FakeResponse::text(200, std::string(5000, 'x')); });
    HttpClient::Options options;
    options.max_body_bytes = 1000;
    HttpClient client(options);
    auto big = client.get(fake.url() + "/big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, cloud::HttpError::Kind::body);
}

TEST(HttpClient, EachCallReadsAReplyOnlyUpToItsBound) {
    // Just past the bound a small reply may have.
    const std::string body(kSmallReplyBytes + 1, 'x');
    test::FakeCloud fake;
    // The handler holds body by reference, so body is declared before fake and outlives it.
    fake.on("GET", "/reply", [&](const test::FakeRequest&) { return test::FakeResponse::text(200, body); });
    HttpClient client;

    auto small = client.get(fake.url() + "/reply");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, cloud::HttpError::Kind::body);
    EXPECT_TRUE(small.error().too_large);
    // The status came before the body that was refused, and the error keeps it.
    EXPECT_EQ(small.error().status, 200u);
    EXPECT_EQ(small.error().text, "response body is larger than 4194304 bytes");

    // A call whose replies carry many rows asks for more.
    RequestControl large;
    large.max_body_bytes = kLargeReplyBytes;
    auto read = client.request("GET", fake.url() + "/reply", {}, std::nullopt, large);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->body.size(), body.size());

    // And a call can hold a reply to less than the default.
    RequestControl tight;
    // The control's bound replaces the client's for this one call, in both directions: upwards for
    // the large reply, down to 100 bytes here.
    tight.max_body_bytes = 100;
    auto cut = client.request("GET", fake.url() + "/reply", {}, std::nullopt, tight);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().too_large);
    EXPECT_EQ(cut.error().text, "response body is larger than 100 bytes");
}

TEST(HttpClient, StatusLineTexts) {
    EXPECT_EQ(cloud::status_line_text(401), "401 Unauthorized");
    EXPECT_EQ(cloud::status_line_text(502), "502 Bad Gateway");
    EXPECT_EQ(cloud::status_line_text(570), "570 <unknown status code>");
}

}  // namespace
}  // namespace plivon::cloud
