// A service's error as the routes answer it: the full JSON reply, the bare
// form some reads answer with, and a lower layer's ready reply taken in whole.

#include <gtest/gtest.h>
#include <expected>
#include <string>
#include <vector>

#include "access/outlet_guards.hpp"
#include "areas/common/error.hpp"
#include "areas/common/outlet_refusal.hpp"
#include "areas/common/reply.hpp"
#include "db/error.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"

namespace plivon::reply_test {
namespace {

using common::Error;

// Checks how a service error or result turns into an HTTP reply, comparing status and body text
// exactly. Errors go straight into the full, bare or text conversion, or travel inside a
// std::expected to reply and bare_reply, which choose between the record and the error. Replies
// built by a lower layer make the round trip: they are turned into an Error and back, and must
// come out unchanged. The table of cases below pairs each error with the body expected in both
// JSON forms.
struct Case {
    const char* name;
    Error error;
    unsigned status;
    std::string full;  // the reply's body
    std::string bare;  // the bare form's body
};

// The two forms differ for not-found and database errors: the bare form keeps the status but sends
// an empty body, even when the error has its own text. The other kinds in the table send the same
// JSON either way.
TEST(ServiceErrorReply, EveryKindAnswersItsStatusInBothForms) {
    // Added members sit beside the error key at the top level, and numbers stay unquoted, as in
    // open_count. The database case pastes the error text between quotes as it is, so it matches
    // only while that text has no character that JSON must escape.
    const std::vector<Case> cases = {
        {"invalid with members", Error::invalid("OUTLET_REQUIRED").with("message", "Select an outlet."), 400,
         R"({"error":"OUTLET_REQUIRED","message":"Select an outlet."})",
         R"({"error":"OUTLET_REQUIRED","message":"Select an outlet."})"},
        {"forbidden", Error::forbidden(), 403, R"({"error":"Insufficient permissions"})",
         R"({"error":"Insufficient permissions"})"},
        // Members are written in ascending key order, whatever order they were added in.
        {"conflict with members", Error::conflict("Busy").with("open_count", 2).with("code", "drawers_open"), 409,
         R"({"code":"drawers_open","error":"Busy","open_count":2})",
         R"({"code":"drawers_open","error":"Busy","open_count":2})"},
        {"not found", Error::not_found(), 404, R"({"error":"Not found"})", ""},
        {"not found with text", Error::not_found("Order not found"), 404, R"({"error":"Order not found"})", ""},
        {"database", Error::database(db::DbError::row_not_found()), 500,
         R"({"error":")" + db::DbError::row_not_found().text() + R"("})", ""},
        {"unauthorized", Error{Error::Kind::unauthorized, "Invalid PIN or Quick Code"}, 401,
         R"({"error":"Invalid PIN or Quick Code"})", R"({"error":"Invalid PIN or Quick Code"})"},
        {"too many requests", Error{Error::Kind::too_many_requests, "Account locked"}, 429,
         R"({"error":"Account locked"})", R"({"error":"Account locked"})"},
        {"failed dependency", Error{Error::Kind::failed_dependency, "no business configured"}, 424,
         R"({"error":"no business configured"})", R"({"error":"no business configured"})"},
        {"bad gateway", Error{Error::Kind::bad_gateway, "Failed to fetch from cloud"}, 502,
         R"({"error":"Failed to fetch from cloud"})", R"({"error":"Failed to fetch from cloud"})"},
        {"unavailable", Error{Error::Kind::unavailable, "No business configured on this server"}, 503,
         R"({"error":"No business configured on this server"})",
         R"({"error":"No business configured on this server"})"},
    };
    // Each error is converted twice from the same const object, so neither conversion may consume
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response full = common::to_response(c.error);
        EXPECT_EQ(full.status, c.status);
        EXPECT_EQ(full.body, c.full);
        const http::Response bare = common::to_bare_response(c.error);
        EXPECT_EQ(bare.status, c.status);
        EXPECT_EQ(bare.body, c.bare);
    }
}

// The status passed in is used only on success. A missing record given 204 still answers 404,
// because the error's own status wins.
TEST(ServiceErrorReply, ARecordAnswersWithTheRoutesStatusAndAVoidOneWithNoBody) {
    const std::expected<std::vector<int>, Error> list = std::vector<int>{1, 2};
    EXPECT_EQ(common::reply(list, 201).status, 201u);
    EXPECT_EQ(common::reply(list, 201).body, "[1,2]");
    // With no status given, bare_reply answers 200 on success.
    EXPECT_EQ(common::bare_reply(list).status, 200u);
    EXPECT_EQ(common::bare_reply(list).body, "[1,2]");

    // A default-constructed std::expected<void, Error> holds success, so this stands for an
    // operation that worked and has nothing to return.
    const std::expected<void, Error> done;
    EXPECT_EQ(common::reply(done, 204).status, 204u);
    EXPECT_EQ(common::reply(done, 204).body, "");

    const std::expected<void, Error> missing = std::unexpected(Error::not_found("Gone"));
    EXPECT_EQ(common::reply(missing, 204).status, 404u);
    EXPECT_EQ(common::reply(missing, 204).body, R"({"error":"Gone"})");
    // The bare form drops the text "Gone" here too, so an error wrapped in an expected follows the
    // same rule as one converted directly.
    EXPECT_EQ(common::bare_reply(missing, 204).status, 404u);
    EXPECT_EQ(common::bare_reply(missing, 204).body, "");
}

// The body has no JSON quotes or error key around it, so the content type must say plain text for
// a client to read it correctly.
TEST(ServiceErrorReply, TheTextFormIsTheTextAloneWithTheKindsStatus) {
    const http::Response text = common::to_text_response(Error::not_found("Invalid image path"));
    EXPECT_EQ(text.status, 404u);
    EXPECT_EQ(text.body, "Invalid image path");
    EXPECT_EQ(text.headers.get("content-type"), "text/plain; charset=utf-8");
}

// Both halves go from reply to Error to reply, since a service can pass on a refusal only as an
// Error.
TEST(ServiceErrorReply, ALowerLayersReplyComesBackByteForByte) {
    const http::Response guard = access::outlet_not_this_terminal();
    // The guard is called a second time here, so the comparison also relies on it building the
    // same reply on each call.
    const http::Response again = common::to_response(common::outlet_refusal(access::outlet_not_this_terminal()));
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(again.status, guard.status);
    EXPECT_EQ(again.body, guard.body);

    // Status 422 belongs to none of the kinds in the table above, so it shows that from_reply
    // carries the status itself and does not map it to the nearest kind. The extra members must
    // survive as well.
    const http::ApiErrorReply odd = http::ApiErrorReply(422, "Unprocessable").message("why").with("n", 1);
    const http::Response odd_again = common::to_response(common::from_reply(odd));
    EXPECT_EQ(odd_again.status, 422u);
    EXPECT_EQ(odd_again.body, odd.to_response().body);
}

}  // namespace
}  // namespace plivon::reply_test
