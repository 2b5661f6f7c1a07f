#include "cloud/reply.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/redact.hpp"
#include "base/text.hpp"
#include "cloud/http_client.hpp"

namespace plivon::cloud {
namespace {

using Json = nlohmann::json;

// Builds the value while the parser reads it, and stops the parser at the
// first thing that refuses the reply. Object members are placed straight
// into their object, so a repeated key is seen when it arrives, at any depth.
class Builder {
public:
    explicit Builder(const ReplyLimits& limits) : limits_(limits) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        auto [at, inserted] = members.try_emplace(name, nullptr);
        if (!inserted && limits_.unique_keys) {
            fail(ReplyFault::duplicate_key, "duplicate field `" + name + "`");
            return false;
        }
        // Without the check the last value given wins, as a plain parse does.
        member_ = &at->second;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
        // The parser's text quotes the bytes it last read: a cloud text, whose
        // secrets never reach a log line.
        const std::string_view what = e.what();
        fail(what.find("ill-formed UTF-8") != std::string_view::npos ? ReplyFault::bad_utf8 : ReplyFault::syntax,
             reply_text(what));
        return false;
    }

    std::optional<ReplyError>& error() { return error_; }
    Json take() { return std::move(root_); }

private:
    void fail(ReplyFault fault, std::string text) {
        if (!error_) error_ = ReplyError{fault, std::move(text)};
    }

    // Puts a finished value where the parser is: the root, the next element
    // of the open array, or the member whose key came last.
    Json* put(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json* container = open_.back();
        if (container->is_array()) {
            auto& elements = container->get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }

    bool open(Json&& empty) {
        if (static_cast<int>(open_.size()) >= limits_.max_depth) {
            fail(ReplyFault::too_deep, "nested more than " + std::to_string(limits_.max_depth) + " deep");
            return false;
        }
        // A container is only ever changed while it is the innermost one,
        // so the pointers to the outer ones stay valid.
        open_.push_back(put(std::move(empty)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    const ReplyLimits& limits_;
    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::optional<ReplyError> error_;
};

}  // namespace

std::string reply_text(std::string_view text) { return base::redact_secrets(base::utf8_lossy(text)); }

std::expected<nlohmann::json, ReplyError> parse_reply(std::string_view body, const ReplyLimits& limits) {
    if (body.size() > limits.max_bytes) {
        return std::unexpected(ReplyError{ReplyFault::too_large, "the reply is " + std::to_string(body.size()) +
                                                                     " bytes, more than the " +
                                                                     std::to_string(limits.max_bytes) + " read"});
    }
    Builder builder(limits);
    const bool read = Json::sax_parse(body, &builder, Json::input_format_t::json, /*strict=*/true);
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    if (!read) return std::unexpected(ReplyError{ReplyFault::syntax, "the reply could not be read"});
    return builder.take();
}

std::expected<nlohmann::json, ReplyError> parse_reply_object(std::string_view body, const ReplyLimits& limits) {
    auto value = parse_reply(body, limits);
    if (value && !value->is_object()) {
        return std::unexpected(ReplyError{ReplyFault::not_object,
                                          std::string("invalid type: ") + value->type_name() + ", expected a map"});
    }
    return value;
}

std::expected<nlohmann::json, ReplyError> read_reply(const HttpResponse& reply, const ReplyLimits& limits) {
    if (!reply.is_success()) return std::unexpected(ReplyError{ReplyFault::status, status_line_text(reply.status)});
    return parse_reply(reply.body, limits);
}

}  // namespace plivon::cloud
