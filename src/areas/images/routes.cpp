/*
 * Turns requests for pictures into calls of the service functions and their results into HTTP
 * replies. Upload and removal run with the caller's claims and answer errors through
 * common::to_response, while serving takes no claims and answers errors from the service as plain
 * text. The handlers hold no state of their own; files, database and cloud are reached through the
 * AppState passed along.
 */
#include "areas/images/routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/claims.hpp"
#include "access/handler_kit.hpp"
#include "access/route_table.hpp"
#include "areas/common/reply.hpp"
#include "areas/images/records.hpp"
#include "areas/images/service.hpp"
#include "http/api_error.hpp"
#include "http/body_reader.hpp"
#include "http/message.hpp"
#include "http/multipart.hpp"
#include "json/writer.hpp"
#include "runtime/app_state.hpp"

namespace plivon::images {
namespace {

constexpr std::string_view kImageField = "image";

// Both names are checked before the fields are read, so a bad address is refused without going
// through the picture. upload_image checks them again, together with the caller's business id.
http::Response upload(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto reader = http::MultipartReader::open(request);
    if (!reader) return std::move(reader.error());
    const std::string entity_type = access::id_param(request, "entity_type");
    const std::string entity_id = access::id_param(request, "entity_id");
    if (!usable_name(entity_type) || !usable_name(entity_id))
        return http::ApiErrorReply(400, "Invalid entity_type or entity_id");

    // The last "image" field wins; every other field is read past.
    std::optional<std::string_view> picture;
    for (;;) {
        // The result has three outcomes: an error for a malformed body, an empty value at the end
        // of the fields, or a field.
        auto field = reader->next_field();
        if (!field) return http::ApiErrorReply(400, "Multipart error: " + field.error());
        if (!*field) break;
        if ((*field)->name != kImageField) continue;
        auto content = reader->read_content();
        if (!content) return http::ApiErrorReply(400, "Failed to read file: " + content.error());
        // A picture of exactly the limit passes. A larger one ends the request at once, even if
        // another "image" field follows.
        if (content->size() > http::kImageBodyLimit) return http::ApiErrorReply(400, "File too large (max 10MB)");
        picture = *content;
    }
    // An image field without content still counts as present here; it is left to the decoder to
    // judge.
    if (!picture) return http::ApiErrorReply(400, "image field required");

    auto path = upload_image(state, caller, entity_type, entity_id, *picture);
    if (!path) return common::to_response(path.error());
    return http::Response::json(200, json::to_json(ImagePathResponse{std::move(*path)}));
}

http::Response remove(runtime::AppState& state, http::Request& request, const access::Claims& caller) {
    auto removed = delete_image(state, caller, access::id_param(request, "entity_type"),
                                access::id_param(request, "entity_id"));
    if (!removed) return common::to_response(removed.error());
    return http::Response::empty(200);
}

http::Response serve(runtime::AppState& state, http::Request& request) {
    auto query = access::query_params<ImageQuery>(request);
    if (!query) return std::move(query.error());
    auto served = serve_image(state, access::id_param(request, "path"), query->t, query->v);
    if (!served) return common::to_text_response(served.error());  // the files route answers plain text
    http::Response response = http::Response::bytes(200, std::move(served->content_type), std::move(served->body));
    // A cache may reuse the reply for 300 seconds, five minutes, and must then ask again before
    // using it.
    response.headers.set("Cache-Control", "public, max-age=300, must-revalidate");
    response.headers.set("Access-Control-Allow-Origin", "*");
    return response;
}

}  // namespace

void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
    access::bind_signed_in(binder, "POST", "/images/:entity_type/:entity_id", state, upload);
    access::bind_signed_in(binder, "DELETE", "/images/:entity_type/:entity_id", state, remove);
    access::bind_public(binder, "GET", "/images/*path", state, serve);
}

}  // namespace plivon::images
