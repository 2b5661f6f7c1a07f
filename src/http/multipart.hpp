#pragma once
// Reading a multipart/form-data body field by field.
//
// The body is already in memory (bounded by the route's limit); the reader
// walks it without copying. Its refusals are the texts clients know:
//   - no multipart content type, or no boundary: 400 "Invalid `boundary` for
//     `multipart/form-data` request" (boundary_refusal());
//   - a field that cannot be found or read: kMultipartErrorText.
//
//   auto reader = http::MultipartReader::open(request);
//   if (!reader) return std::move(reader.error());
//   while (auto field = reader->next()) { ... }

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace plivon::http {

inline constexpr std::string_view kMultipartErrorText = "Error parsing `multipart/form-data` request";

// The boundary of a multipart/form-data content type, none when the type is
// another one or names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
public:
    // The field whose headers have been read; its content is read separately
    // so that a caller can tell a broken header from a broken content.
    struct Field {
        std::string name;
        std::optional<std::string> file_name;
    };

    // Refuses a request that is not multipart/form-data with a boundary.
    static std::expected<MultipartReader, Response> open(const Request& request);

    // The next field, none at the end of the body, or kMultipartErrorText.
    std::expected<std::optional<Field>, std::string> next_field();
    // The content of the field just returned by next_field().
    std::expected<std::string_view, std::string> read_content();

private:
    MultipartReader(std::string_view body, std::string boundary, bool truncated);

    std::string_view body_;
    std::string delimiter_;  // "--" + boundary
    std::size_t pos_ = 0;    // start of the next field's headers, or of its content
    bool in_content_ = false;
    bool done_ = false;
    // The transport stopped reading the body: every read past what we have fails.
    bool truncated_ = false;
};

}  // namespace plivon::http
