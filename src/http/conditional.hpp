#pragma once
// Validators and content coding of replies that tills fetch again and again:
// an entity tag answered with 304 when the till already holds those bytes,
// and a gzip coding when the till accepts one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace plivon::http {

// Whether the request's Accept-Encoding allows gzip (by name, as x-gzip or
// through "*", with a quality above zero).
bool accepts_gzip(const Request& request);

// Whether the request's If-None-Match names `etag` (a quoted entity tag) or
// is "*". Weak comparison, as the header is defined with.
bool none_match_hits(const Request& request, std::string_view etag);

// The bytes in the gzip format; none when zlib fails.
std::optional<std::string> gzip(std::string_view bytes);

// A quoted strong entity tag of the bytes (a SHA-256 prefix in hex).
std::string entity_tag_of(std::string_view bytes);

// One reply in its two codings, each with its own entity tag. `gzipped` may
// be empty when no till has asked for it yet.
struct CodedReply {
    std::shared_ptr<const std::string> identity;
    std::string identity_etag;
    std::shared_ptr<const std::string> gzipped;
    std::string gzipped_etag;
};

// The entity tag of the gzip form of a reply of that tag: its own tag.
std::string gzip_etag(std::string_view identity_etag);

// 200 with the coding the request accepts (the gzip form when the request
// takes gzip and one is given), or 304 without a body when the request
// already holds those bytes. Both carry the ETag and "Vary: Accept-Encoding".
Response coded_reply(const Request& request, const CodedReply& reply, std::string_view content_type);

}  // namespace plivon::http
