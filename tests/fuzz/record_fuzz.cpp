#include "fuzz/record_fuzz.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::fuzz {
namespace {

using nlohmann::json;

// A value spliced into the dumped JSON as raw text, in place of its marker
// string: numbers nlohmann would not keep, broken UTF-8, deep nesting.
constexpr std::string_view kMarker = "\"@@fuzz-raw@@\"";

// Numbers at and past the edges of every type a record reads.
constexpr std::array<std::string_view, 24> kOddNumbers{
    "0",
    "-0",
    "-0.0",
    "-1",
    "-0.0001",
    "0.1e1",
    "1e308",
    "-1e308",
    "1e309",
    "-1e309",
    "1e-400",
    "2147483647",
    "2147483648",
    "-2147483649",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "123456789012345678901234567890",
    "1.7976931348623157e308",
    "100000000000000000000000000000000000000000000000000.5",
};

// Texts that look like numbers, dates, booleans or ids to a lenient parser.
constexpr std::array<std::string_view, 22> kOddStrings{
    "",      " ",           "NaN",    "nan",       "Infinity",     "-Infinity", "inf",        "1e999",
    "0x10",  "１２",        "true",   "null",      "-1",           "1.5",       "9999-99-99", "2025-02-30",
    "24:61", "' OR 1=1 --", "%s%n%x", "../../etc", "\xe2\x80\xae", "a\r\nb",
};

// Strings a UTF-8 reader must refuse or replace: raw bytes and escapes.
constexpr std::array<std::string_view, 10> kBadUtf8{
    "\"\xff\xfe\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",   "\"\xe2\x82\"",   "\"a\x80z\"",
    "\"\\ud800\"",  "\"\\udc00x\"", "\"\\ud800\\u0041\"", "\"\\u0000end\"", "\"\\uZZZZ\"",
};

// Whole bodies that are not the record at all.
constexpr std::array<std::string_view, 16> kOtherBodies{
    "",     " ",    "null",   "true", "0",   "\"text\"",       "[]",  "{}",
    "[{}]", "{{}}", "{\"a\"", "\"\\", "{,}", "\xef\xbb\xbf{}", "nul", "{\"a\":1,}",
};

// Every node of a JSON tree, as JSON pointers.
void collect(const json& node, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
    out.push_back(at);
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) collect(value, at / key, out);
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) collect(node[i], at / i, out);
    }
}

std::vector<json::json_pointer> nodes_of(const json& doc, bool containers_only) {
    std::vector<json::json_pointer> all;
    collect(doc, json::json_pointer(), all);
    if (!containers_only) return all;
    std::vector<json::json_pointer> out;
    for (auto& p : all) {
        if (doc.at(p).is_structured()) out.push_back(p);
    }
    return out;
}

std::string pointer_text(const json::json_pointer& p) {
    const std::string s = p.to_string();
    return s.empty() ? "(root)" : s;
}

std::string huge_text(Rng& rng) {
    static constexpr std::array<std::size_t, 4> kSizes{4096, 70000, 300000, 1500000};
    static constexpr std::array<std::string_view, 3> kUnits{"a", "\xc3\xa9", "\xf0\x9f\x8d\x95"};
    const std::size_t size = rng.pick(kSizes);
    const std::string_view unit = rng.pick(kUnits);
    std::string out;
    out.reserve(size + 4);
    while (out.size() < size) out += unit;
    return out;
}

std::string nested(Rng& rng) {
    static constexpr std::array<std::size_t, 6> kDepths{64, 127, 128, 129, 500, 100000};
    const std::size_t depth = rng.pick(kDepths);
    const bool objects = rng.percent(50);
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "}" : "]";
    return out;
}

json wrong_type(Rng& rng) {
    static const std::array<json, 9> kValues{json("text"),   json(0),       json(-1),
                                             json(true),     json(nullptr), json::array(),
                                             json::object(), json(1.5),     json::array({json::object()})};
    return rng.pick(kValues);
}

// One change to the document; `raw` receives text to splice for the marker.
std::string apply_one(json& doc, Rng& rng, std::optional<std::string>& raw) {
    const auto all = nodes_of(doc, false);
    const auto containers = nodes_of(doc, true);
    const auto& at = rng.pick(all);
    switch (rng.below(11)) {
        case 0: {  // a key left out
            std::vector<std::pair<json::json_pointer, std::string>> keys;
            for (const auto& p : containers) {
                if (!doc.at(p).is_object()) continue;
                for (const auto& [k, v] : doc.at(p).items()) keys.emplace_back(p, k);
            }
            if (keys.empty()) return "nothing to drop";
            const auto& [p, k] = rng.pick(keys);
            doc.at(p).erase(k);
            return "dropped " + pointer_text(p / k);
        }
        case 1: {  // an unknown key
            if (containers.empty()) return "no container for a key";
            const auto& p = rng.pick(containers);
            if (!doc.at(p).is_object()) {
                doc.at(p).push_back(wrong_type(rng));
                return "extra element in " + pointer_text(p);
            }
            doc.at(p)["fz_unknown_" + std::to_string(rng.below(1000))] = wrong_type(rng);
            return "unknown key in " + pointer_text(p);
        }
        case 2: doc.at(at) = wrong_type(rng); return "wrong type at " + pointer_text(at);
        case 3:
            raw = std::string(rng.pick(kOddNumbers));
            doc.at(at) = std::string(kMarker.substr(1, kMarker.size() - 2));
            return "number " + *raw + " at " + pointer_text(at);
        case 4: doc.at(at) = std::string(rng.pick(kOddStrings)); return "odd string at " + pointer_text(at);
        case 5:
            raw = nested(rng);
            doc.at(at) = std::string(kMarker.substr(1, kMarker.size() - 2));
            return "nesting " + std::to_string(raw->size() / 2) + " bytes deep at " + pointer_text(at);
        case 6:
            raw = std::string(rng.pick(kBadUtf8));
            doc.at(at) = std::string(kMarker.substr(1, kMarker.size() - 2));
            return "bad UTF-8 at " + pointer_text(at);
        case 7: {
            std::string text = huge_text(rng);
            const std::size_t size = text.size();
            doc.at(at) = std::move(text);
            return "string of " + std::to_string(size) + " bytes at " + pointer_text(at);
        }
        case 8: {  // a long list of the same element
            static constexpr std::array<std::size_t, 3> kCounts{100, 1000, 5000};
            const json element = doc.at(at).is_array() && !doc.at(at).empty() ? doc.at(at)[0] : doc.at(at);
            // Long, not large: the list stays within about a megabyte.
            const std::size_t count = std::min(rng.pick(kCounts), (std::size_t{1} << 20) / (element.dump().size() + 1));
            json list = json::array();
            for (std::size_t i = 0; i < count; ++i) list.push_back(element);
            doc.at(at) = std::move(list);
            return "list of " + std::to_string(count) + " at " + pointer_text(at);
        }
        case 9: {  // every number at one edge
            static const std::array<json, 6> kEdges{json(0),    json(-1),    json(-0.0001),
                                                    json(1e15), json(1e308), json(2147483647)};
            const json edge = rng.pick(kEdges);
            for (const auto& p : all) {
                if (doc.at(p).is_number()) doc.at(p) = edge;
            }
            return "every number " + edge.dump();
        }
        default: {  // nulls in place of values
            for (const auto& p : all) {
                // A node under one set to null is gone.
                if (!p.empty() && doc.contains(p) && rng.percent(40)) doc.at(p) = nullptr;
            }
            return "nulls";
        }
    }
}

std::string splice(std::string text, const std::optional<std::string>& raw) {
    if (!raw) return text;
    const auto at = text.find(kMarker);
    if (at == std::string::npos) return text;  // the marked node was replaced later
    text.replace(at, kMarker.size(), *raw);
    return text;
}

// Broken text made from the seed's: cut, doubled keys, garbage after it.
Input broken_text(const std::string& text, Rng& rng) {
    switch (rng.below(5)) {
        case 0: {
            const std::size_t cut = text.empty() ? 0 : rng.below(text.size());
            return {text.substr(0, cut), "cut after " + std::to_string(cut) + " bytes"};
        }
        case 1: {
            if (text.size() < 2 || text.front() != '{' || text[1] != '"') return {text + "x", "trailing garbage"};
            const auto colon = text.find("\":");
            const auto end = text.find_first_of(",}", colon);
            return {"{" + text.substr(1, end - 1) + "," + text.substr(1), "first key doubled"};
        }
        case 2: return {text + "}]garbage", "trailing garbage"};
        case 3: {
            std::string bytes(1 + rng.below(64), '\0');
            for (char& c : bytes) c = static_cast<char>(rng.below(256));
            return {bytes, "random bytes"};
        }
        default: {
            std::string out = text;
            if (!out.empty()) out[rng.below(out.size())] = static_cast<char>(rng.below(256));
            return {out, "one byte changed"};
        }
    }
}

Input mutate_body_once(const json& seed, Rng& rng) {
    const std::string seed_text = seed.dump();
    const std::size_t kind = rng.below(20);
    if (kind == 0) return {seed_text, "the seed"};
    if (kind == 1) return {std::string(rng.pick(kOtherBodies)), "another body"};
    if (kind <= 3) return broken_text(seed_text, rng);
    json doc = seed;
    std::optional<std::string> raw;
    std::string what = apply_one(doc, rng, raw);
    // Some inputs stack a second change (the raw splice stays the first's).
    if (!raw && rng.percent(30)) what += "; " + apply_one(doc, rng, raw);
    return {splice(doc.dump(), raw), what};
}

}  // namespace

Input mutate_body(const json& seed, Rng& rng, std::size_t max_size) {
    for (;;) {
        Input input = mutate_body_once(seed, rng);
        if (input.text.size() <= max_size) return input;
    }
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(k) + "=" + encode(v);
    }
    return out;
}

Input mutate_query(const std::vector<std::pair<std::string, std::string>>& seed, Rng& rng) {
    static constexpr std::array<std::string_view, 12> kRawQueries{
        "&&&",     "=",   "==&=",    "%",     "%zz=1",    "a=%ff%fe",
        "%00=%00", "+=+", "a=b=c&a", "&=&=&", "%e2%82=1", "%C0%AF=%ED%A0%80",
    };
    static constexpr std::array<std::string_view, 14> kOddValues{
        "",    " ",   "abc", "-1",   "0",  "4294967296", "99999999999999999999", "-9223372036854775809",
        "1.5", "1e3", "NaN", "TRUE", "+1", " 1",
    };
    auto pairs = seed;
    const std::size_t kind = rng.below(9);
    const std::string seed_text = encode_query(seed);
    switch (kind) {
        case 0: return {seed_text, "the seed"};
        case 1: return {std::string(rng.pick(kRawQueries)), "raw query"};
        case 2:
            if (pairs.empty()) return {seed_text + "&%ff=%fe", "bad UTF-8 key"};
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(rng.below(pairs.size())));
            return {encode_query(pairs), "a key left out"};
        case 3:
            if (pairs.empty()) return {seed_text, "the seed"};
            pairs.push_back(pairs[rng.below(pairs.size())]);
            return {encode_query(pairs), "a key given twice"};
        case 4: pairs.emplace_back("fz_unknown", "1"); return {encode_query(pairs), "an unknown key"};
        case 5: {
            if (pairs.empty()) return {seed_text, "the seed"};
            auto& [k, v] = pairs[rng.below(pairs.size())];
            v = std::string(rng.pick(kOddValues));
            return {encode_query(pairs), "odd value for " + k};
        }
        case 6: {
            if (pairs.empty()) return {seed_text, "the seed"};
            const std::size_t i = rng.below(pairs.size());
            std::string out;
            for (std::size_t j = 0; j < pairs.size(); ++j) {
                if (!out.empty()) out += '&';
                out += pairs[j].first + "=" + (i == j ? "%ff%fe%ED%A0%80" : pairs[j].second);
            }
            return {out, "bad UTF-8 in " + pairs[i].first};
        }
        case 7: {
            if (pairs.empty()) return {seed_text, "the seed"};
            auto& [k, v] = pairs[rng.below(pairs.size())];
            v = std::string(2000 + rng.below(4000), '9');
            return {encode_query(pairs), "long value for " + k};
        }
        default: {
            for (auto& [k, v] : pairs) {
                if (rng.percent(50)) v = std::string(rng.pick(kOddValues));
            }
            return {encode_query(pairs), "odd values"};
        }
    }
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace plivon::fuzz
