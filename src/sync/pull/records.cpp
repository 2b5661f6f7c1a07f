/*
 * Writes the pull's request text and turns the cloud's reply text into a SyncPullStateResponse.
 * Decoding parses the body once, then moves the row arrays out of the parsed value, so large pages
 * are not held twice. The first member of the wrong JSON kind ends it with an error text instead
 * of a partial response. The functions keep no state between calls.
 */
#include "sync/pull/records.hpp"

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/reply.hpp"
#include "cloud/request_frame.hpp"

namespace plivon::sync::pull {
namespace {

// Under its default handler dump() throws on text that is not UTF-8; with replace, a bad byte is
// written as U+FFFD and the request still goes out.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Quotes and escapes come from the JSON writer, so a cursor holding a quote or a backslash cannot
// break the hand-built text around it.
std::string json_quoted(std::string_view text) { return nlohmann::json(text).dump(-1, ' ', false, kReplace); }

// Takes the rows out of the parsed value (they are not copied).
std::expected<std::vector<std::pair<std::string, std::vector<nlohmann::json>>>, std::string> read_entities(
    nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type for `entities`: expected a map"));
    // The pairs follow the parsed object's order, ascending by key, which is not the order rows
    // are applied in.
    std::vector<std::pair<std::string, std::vector<nlohmann::json>>> out;
    out.reserve(value.size());
    for (auto& [key, rows] : value.items()) {
        if (!rows.is_array()) {
            return std::unexpected("invalid type for `entities`.`" + key + "`: expected a sequence");
        }
        auto& list = rows.get_ref<nlohmann::json::array_t&>();
        // Only the key is copied. The parsed value keeps a moved-from array under it, so its rows
        // must not be read from there afterwards.
        out.emplace_back(key, std::move(list));
    }
    return out;
}

// One message that is not a string refuses the whole map, and with it the whole reply.
std::expected<std::map<std::string, std::string>, std::string> read_errors(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type for `entity_errors`: expected a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, message] : value.items()) {
        if (!message.is_string()) {
            return std::unexpected("invalid type for `entity_errors`.`" + key + "`: expected a string");
        }
        // The cloud's words go into the sync log and the log file.
        out.emplace(key, cloud::cloud_text(message.get_ref<const std::string&>()));
    }
    return out;
}

}  // namespace

// The cursor map is sorted, so equal requests give equal text. Cursors a=1 and b=2 without an
// outlet give {"cursors":{"a":"1","b":"2"},"outlet_id":null}.
std::string encode_pull_state_request(const PullStateRequest& request) {
    std::string out = "{\"cursors\":{";
    bool first = true;
    for (const auto& [type, cursor] : request.cursors) {
        if (!first) out += ',';
        first = false;
        out += json_quoted(type) + ':' + json_quoted(cursor);
    }
    out += "},\"outlet_id\":";
    out += request.outlet_id ? json_quoted(*request.outlet_id) : std::string("null");
    out += '}';
    return out;
}

// The pointer leads into this response and lasts only while `entities` is unchanged. A key sent
// with an empty array gives a pointer to an empty list, not null.
const std::vector<nlohmann::json>* SyncPullStateResponse::rows_of(std::string_view key) const {
    for (const auto& [name, rows] : entities) {
        if (name == key) return &rows;
    }
    return nullptr;
}

std::expected<SyncPullStateResponse, std::string> decode_pull_state_response(std::string_view body) {
    // The page is read whole before any of it is used: a key given twice
    // anywhere (in a row too), a row nested too deep or bad JSON refuses the
    // whole page, so no row is applied from a reply that was only half
    // readable.
    auto read = cloud::parse_reply(body, cloud::large_reply_limits());
    if (!read) return std::unexpected(std::move(read.error().text));
    nlohmann::json parsed = std::move(*read);

    SyncPullStateResponse out;
    // In the array form position decides the meaning: 0 is the entities, 1 the timestamp, 2 the
    // errors. With two values entity_errors stays empty; one or four values are refused.
    if (parsed.is_array()) {
        if (parsed.size() < 2 || parsed.size() > 3) {
            return std::unexpected("invalid length " + std::to_string(parsed.size()) +
                                   ", expected struct SyncPullStateResponse with 3 elements");
        }
        auto entities = read_entities(parsed[0]);
        if (!entities) return std::unexpected(entities.error());
        if (!parsed[1].is_string()) {
            return std::unexpected(std::string("invalid type for `server_timestamp`: expected a string"));
        }
        out.entities = std::move(*entities);
        out.server_timestamp = parsed[1].get<std::string>();
        if (parsed.size() == 3) {
            auto errors = read_errors(parsed[2]);
            if (!errors) return std::unexpected(errors.error());
            out.entity_errors = std::move(*errors);
        }
        return out;
    }
    if (!parsed.is_object()) return std::unexpected(std::string("invalid type: expected struct SyncPullStateResponse"));
    // The flags record that a key was seen, because an empty map or an empty timestamp is accepted
    // and would look the same in `out` as a missing one.
    bool has_entities = false;
    bool has_timestamp = false;
    for (auto& [key, value] : parsed.items()) {
        if (key == "entities") {
            auto entities = read_entities(value);
            if (!entities) return std::unexpected(entities.error());
            out.entities = std::move(*entities);
            has_entities = true;
        } else if (key == "server_timestamp") {
            if (!value.is_string()) {
                return std::unexpected(std::string("invalid type for `server_timestamp`: expected a string"));
            }
            out.server_timestamp = value.get<std::string>();
            has_timestamp = true;
        } else if (key == "entity_errors") {
            auto errors = read_errors(value);
            if (!errors) return std::unexpected(errors.error());
            out.entity_errors = std::move(*errors);
        }
    }
    if (!has_entities) return std::unexpected(std::string("missing field `entities`"));
    if (!has_timestamp) return std::unexpected(std::string("missing field `server_timestamp`"));
    return out;
}

// A type without a message still gets its line, and a message for a type not asked for gets none:
// types a, b with errors b=x, c=y give "a: " and "b: x".
std::vector<std::string> entity_error_lines(const std::vector<std::string>& types,
                                            const std::map<std::string, std::string>& errors) {
    std::vector<std::string> lines;
    lines.reserve(types.size());
    for (const auto& type : types) {
        auto it = errors.find(type);
        lines.push_back(type + ": " + (it == errors.end() ? std::string() : it->second));
    }
    return lines;
}

}  // namespace plivon::sync::pull
