#pragma once
// What every area's routes.cpp needs to bind its handlers: the signed-in and
// public binders (the route table decides the body limit and whether the
// handler runs on the blocking pool), the path parameter reader and the
// common refusals.
//
//   void register_routes(access::RouteBinder& binder, const runtime::AppStatePtr& state) {
//       access::bind_signed_in(binder, "GET", "/roles/:id", state, get_role);
//   }
//
// A signed-in handler is called as f(state, request, caller) or, for older
// handlers, f(state, request); a request without a verified caller gets 401
// with an empty body before the handler runs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "access/claims.hpp"
#include "access/route_table.hpp"
#include "db/error.hpp"
#include "http/message.hpp"
#include "http/query_reader.hpp"
#include "runtime/app_state.hpp"

namespace plivon::access {

// 403 {"error":"Insufficient permissions"}.
http::Response forbidden();

// 500 {"error":"<the database error's text>"}.
http::Response db_error(const db::DbError& error);

// The percent-decoded path parameter, empty when the route has none of that
// name.
std::string id_param(const http::Request& request, std::string_view name = "id");

// The request's query read into `Q`, or the refusal every route gives a
// query it cannot read: 400 "Failed to deserialize query string: <why>".
template <class Q>
std::expected<Q, http::Response> query_params(const http::Request& request) {
    auto q = http::read_query<Q>(request.query);
    if (!q) return std::unexpected(http::Response::text(400, "Failed to deserialize query string: " + q.error()));
    return std::move(*q);
}

template <typename F>
void bind_signed_in(RouteBinder& binder, std::string_view method, std::string_view pattern,
                    const runtime::AppStatePtr& state, F handler) {
    binder.bind(method, pattern, [state, handler = std::move(handler)](http::Request& request) -> http::Response {
        if (!request.caller) return http::Response::empty(401);
        if constexpr (std::is_invocable_v<const F&, runtime::AppState&, http::Request&, const Claims&>) {
            return handler(*state, request, *request.caller);
        } else {
            return handler(*state, request);
        }
    });
}

// The answer from memory alone of a signed-in blocking route (see
// RouteBinder::bind_quick), called as f(state, request, caller); a request
// without a verified caller is left to the handler.
template <typename F>
void bind_signed_in_quick(RouteBinder& binder, std::string_view method, std::string_view pattern,
                          const runtime::AppStatePtr& state, F quick) {
    binder.bind_quick(method, pattern,
                      [state, quick = std::move(quick)](http::Request& request) -> std::optional<http::Response> {
                          if (!request.caller) return std::nullopt;
                          return quick(*state, request, *request.caller);
                      });
}

// One row of a table of signed-in routes with plain-function handlers.
struct SignedInRoute {
    std::string_view method;
    std::string_view pattern;
    http::Response (*handler)(runtime::AppState&, http::Request&, const Claims&);
};

template <std::size_t N>
void bind_signed_in_routes(RouteBinder& binder, const runtime::AppStatePtr& state, const SignedInRoute (&routes)[N]) {
    for (const SignedInRoute& r : routes) bind_signed_in(binder, r.method, r.pattern, state, r.handler);
}

template <typename F>
void bind_public(RouteBinder& binder, std::string_view method, std::string_view pattern,
                 const runtime::AppStatePtr& state, F handler) {
    binder.bind(method, pattern, [state, handler = std::move(handler)](http::Request& request) -> http::Response {
        return handler(*state, request);
    });
}

}  // namespace plivon::access
