/*
 * Walks a form body that is already in memory, using one cursor and a flag saying whether that
 * cursor stands at headers or at content. `open` takes the boundary from the content type; after
 * that callers alternate `next_field` and `read_content`. Content that a caller leaves unread is
 * skipped by the next `next_field`. Contents are returned as views into the request's body, so the
 * request must outlive the reader and those views.
 */
#include "http/multipart.hpp"

#include <cctype>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "http/message.hpp"

namespace plivon::http {
namespace {

// Sent with status 400 for a missing content type, another type, or an unusable boundary alike.
constexpr std::string_view kBoundaryRefusal = "Invalid `boundary` for `multipart/form-data` request";
// RFC 2046: at most 70 characters.
constexpr std::size_t kMaxBoundary = 70;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The value of `key` among "; key=value" parameters, unquoted.
std::optional<std::string> header_param(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        const auto semi = params.find(';');
        // What stands before the first ';' is the main value, such as "form-data", and is never
        // taken for a parameter.
        if (semi == std::string_view::npos) return std::nullopt;
        params.remove_prefix(semi + 1);
        params = base::trim_ascii(params);
        const auto eq = params.find('=');
        if (eq == std::string_view::npos) continue;
        // Dropping nothing here is fine: the next round cuts at the next ';' and tries the
        // parameter after it.
        if (!iequals(base::trim_ascii(params.substr(0, eq)), key)) continue;
        std::string_view rest = base::trim_ascii(params.substr(eq + 1));
        if (!rest.empty() && rest.front() == '"') {
            std::string value;
            for (std::size_t i = 1; i < rest.size(); ++i) {
                // A backslash makes the next character literal, so "a\"b" in quotes yields a"b
                // instead of ending at the inner quote.
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    value += rest[++i];
                } else if (rest[i] == '"') {
                    return value;
                } else {
                    value += rest[i];
                }
            }
            return std::nullopt;  // unterminated quote
        }
        // Without a further ';' `end` is npos and the substring runs to the end of the text.
        const auto end = rest.find(';');
        return std::string(base::trim_ascii(rest.substr(0, end)));
    }
    return std::nullopt;
}

std::unexpected<std::string> parse_error() { return std::unexpected(std::string(kMultipartErrorText)); }

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const std::string_view type = base::trim_ascii(content_type.substr(0, content_type.find(';')));
    if (!iequals(type, "multipart/form-data")) return std::nullopt;
    auto boundary = header_param(content_type, "boundary");
    // An empty boundary would leave "--" as the whole delimiter, which ordinary content can easily
    // contain.
    if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
    return boundary;
}

std::expected<MultipartReader, Response> MultipartReader::open(const Request& request) {
    const auto content_type = request.headers.get("content-type");
    auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
    if (!boundary) return std::unexpected(Response::text(400, std::string(kBoundaryRefusal)));
    return MultipartReader(request.body, *boundary, request.body_too_large);
}

MultipartReader::MultipartReader(std::string_view body, const std::string& boundary, bool truncated)
    : body_(body), delimiter_("--" + boundary), truncated_(truncated) {}

std::expected<std::optional<MultipartReader::Field>, std::string> MultipartReader::next_field() {
    if (done_) return std::nullopt;
    // A cut body fails at the first call, even if some of its fields arrived whole, so no caller
    // acts on part of a form.
    if (truncated_) return parse_error();
    if (in_content_) {
        // Moves the cursor past the unread content; without this the content would be parsed as a
        // delimiter line.
        if (auto skipped = read_content(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
    // Zero means that nothing has been read yet: once the first delimiter is found the cursor is
    // past it and never returns to 0.
    if (pos_ == 0) {
        // The first delimiter, after an optional preamble.
        const auto first = body_.starts_with(delimiter_) ? 0 : body_.find("\r\n" + delimiter_);
        if (first == std::string_view::npos) return parse_error();
        // With boundary "X" the delimiter is 3 bytes: a body starting with it gives 3, while
        // "hi\r\n--X" gives 2 + 2 + 3 = 7.
        pos_ = first + (first == 0 ? 0 : 2) + delimiter_.size();
    }
    std::string_view rest = body_.substr(pos_);
    // "--" right after a delimiter closes the form; anything behind it is ignored.
    if (rest.starts_with("--")) {
        done_ = true;
        return std::nullopt;
    }
    // Transport padding, then the line end of the delimiter line.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (rest.substr(i, 2) != "\r\n") return parse_error();
    rest.remove_prefix(i + 2);
    // Every field names itself in a Content-Disposition header.
    const auto header_end = rest.find("\r\n\r\n");
    if (header_end == std::string_view::npos) return parse_error();
    const std::string_view headers = rest.substr(0, header_end);

    std::optional<Field> field;
    std::size_t line_start = 0;
    while (line_start < headers.size()) {
        auto line_end = headers.find("\r\n", line_start);
        // The last header line has no line end of its own, since the blank-line search cut it off.
        if (line_end == std::string_view::npos) line_end = headers.size();
        const std::string_view line = headers.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return parse_error();
        if (!iequals(base::trim_ascii(line.substr(0, colon)), "content-disposition")) continue;
        const std::string_view value = base::trim_ascii(line.substr(colon + 1));
        if (!iequals_prefix(value, "form-data")) return parse_error();
        auto name = header_param(value, "name");
        if (!name) return parse_error();
        // A missing file name stays none, distinct from an empty one. Should the header come
        // twice, the later one wins.
        field = Field{std::move(*name), header_param(value, "filename")};
    }
    if (!field) return parse_error();
    // `rest` is a view into `body_`, so the pointer difference is its offset there; 4 skips the
    // blank line's "\r\n\r\n".
    pos_ = static_cast<std::size_t>(rest.data() - body_.data()) + header_end + 4;
    in_content_ = true;
    return field;
}

std::expected<std::string_view, std::string> MultipartReader::read_content() {
    // Each content can be read once: success clears the flag, and another call fails until the
    // next field is found.
    if (!in_content_ || truncated_) return parse_error();
    // The line break before the delimiter belongs to the delimiter, so it is left out of the
    // content, and an empty content is found at once.
    const auto end = body_.find("\r\n" + delimiter_, pos_);
    if (end == std::string_view::npos) return parse_error();
    const std::string_view content = body_.substr(pos_, end - pos_);
    pos_ = end + 2 + delimiter_.size();
    in_content_ = false;
    return content;
}

}  // namespace plivon::http
