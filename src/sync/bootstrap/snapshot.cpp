/*
 * Checks the JSON text of a snapshot in one forward pass and records where each row lies, without
 * building a tree of it. decode_snapshot moves the body into the result and runs a Decoder over
 * it; top reads the outer fields, lists_record the two groups of lists, and list notes each row as
 * a start and length within the body. Rows are skipped over rather than converted, yet their
 * syntax, nesting and keys are checked, so malformed text is refused before a row reaches the
 * database. The first error ends the pass and names the byte where it was found.
 */
#include "sync/bootstrap/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace plivon::sync::bootstrap {
namespace {

// One list field of a record: its key, a second key that names the same
// field (or empty), and where its rows go.
struct ListField {
    std::string_view key;
    // Key and alias share one slot, so a record that holds both is refused as a duplicate. An
    // empty alias matches nothing.
    std::string_view alias;
    Rows* rows;
};

// A recursive reader over one shared cursor, `i_`. A method that reads a value leaves the cursor
// just past it and returns true, or records an error and returns false, which callers pass
// straight up. The text and the limits are borrowed and must outlive the decoder.
class Decoder {
public:
    Decoder(std::string_view text, const SnapshotLimits& limits) : s_(text), limits_(limits) {}

    bool top(SyncBootstrapResponse& out);
    const std::string& error() const { return error_; }

private:
    bool fail(std::string_view what) {
        // Only the first error is kept, with the cursor's position at that moment. Callers that
        // want the start of a bad value reported move `i_` back before they call this.
        if (error_.empty()) error_ = fmt::format("{} at byte {}", what, i_);
        return false;
    }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool expect(char c) {
        ws();
        if (!at(c)) return fail(i_ >= s_.size() ? "EOF while parsing a value" : fmt::format("expected `{}`", c));
        ++i_;
        return true;
    }
    // Names the kind from the first character alone, so it has to be called before the cursor
    // moves into the value.
    const char* kind_here() const {
        if (i_ >= s_.size()) return "end of input";
        switch (s_[i_]) {
            case '{': return "map";
            case '[': return "sequence";
            case '"': return "string";
            case 'n': return "null";
            case 't':
            case 'f': return "boolean";
            default: return "number";
        }
    }
    bool wrong_type(std::string_view expected) {
        return fail(fmt::format("invalid type: {}, expected {}", kind_here(), expected));
    }

    bool string(std::string* out);
    bool utf8(std::uint32_t lead);
    bool hex4(std::uint32_t& cp);
    bool number(bool& integral);
    bool literal(std::string_view word);
    bool skip_value(std::size_t depth);
    bool skip_object(std::size_t depth);
    bool skip_array(std::size_t depth);
    bool list(Rows& rows, std::size_t depth);
    bool lists_record(std::string_view name, const std::vector<ListField>& fields, std::size_t depth);
    bool read_i64(std::int64_t& v);

    std::string_view s_;
    const SnapshotLimits& limits_;
    std::size_t i_ = 0;
    // Counts the rows of all lists together, so the limit holds for the snapshot and not for each
    // list.
    std::size_t rows_ = 0;
    std::string error_;
};

bool Decoder::hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const char c = s_[i_++];
        // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0x0E and
        // ends at 0xE9.
        cp <<= 4U;
        if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail("invalid escape");
    }
    return true;
}

// Checks the continuation bytes of a multi-byte sequence whose lead byte was
// just read.
bool Decoder::utf8(std::uint32_t lead) {
    std::size_t more = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, and leads above F4 only values past U+10FFFF, so
    // they fall to the last branch together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07U;
    } else {
        // The caller has already stepped over the lead byte; going back makes the error name that
        // byte.
        --i_;
        return fail("invalid UTF-8");
    }
    for (std::size_t k = 0; k < more; ++k) {
        if (i_ >= s_.size()) return fail("invalid UTF-8");
        const auto b = static_cast<unsigned char>(s_[i_]);
        if ((b & 0xC0U) != 0x80U) return fail("invalid UTF-8");
        cp = (cp << 6U) | (b & 0x3FU);
        ++i_;
    }
    // Catches what the lead byte alone can't show. E0 80 80 decodes to 0, which is below 0x800 and
    // so overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last
    // code point.
    const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return fail("invalid UTF-8");
    return true;
}

// Checks a string and, when `out` is given, stores its unescaped text. Values inside rows pass
// null, which saves building texts that nobody reads here.
bool Decoder::string(std::string* out) {
    // at '"'
    ++i_;
    const std::size_t start = i_;
    while (true) {
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') break;
        if (i_ - start > limits_.max_string_bytes) {
            return fail(fmt::format("a text longer than {} bytes", limits_.max_string_bytes));
        }
        ++i_;
        if (c < 0x20) {
            --i_;
            return fail("control character in a string");
        }
        if (c == '\\') {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            const char e = s_[i_++];
            if (e == 'u') {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A character above U+FFFF is written as a high surrogate followed at once by a
                // low one. A half without its partner stands for no character and can't be turned
                // into UTF-8.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        return fail("unpaired surrogate");
                    }
                    i_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
                }
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                return fail("invalid escape");
            }
        } else if (c >= 0x80) {
            if (!utf8(c)) return false;
        }
    }
    // The test in the loop runs before a character is consumed, so the last one needs this check.
    // With a limit of 3, "abcd" passes the loop at length 3, then reads the d and ends at 4.
    if (i_ - start > limits_.max_string_bytes) {
        return fail(fmt::format("a text longer than {} bytes", limits_.max_string_bytes));
    }
    const std::string_view raw = s_.substr(start, i_ - start);
    ++i_;  // the closing quote
    // The loop above has checked each escape, so the index steps below need no bounds tests of
    // their own.
    if (out != nullptr) {
        // Keys are short; unescape the few forms that matter for matching.
        if (raw.find('\\') == std::string_view::npos) {
            out->assign(raw);
        } else {
            out->clear();
            for (std::size_t k = 0; k < raw.size(); ++k) {
                if (raw[k] != '\\') {
                    out->push_back(raw[k]);
                    continue;
                }
                const char e = raw[++k];
                switch (e) {
                    case 'b': out->push_back('\b'); break;
                    case 'f': out->push_back('\f'); break;
                    case 'n': out->push_back('\n'); break;
                    case 'r': out->push_back('\r'); break;
                    case 't': out->push_back('\t'); break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        // `k` stands on the u, so the four digits are at k + 1 to k + 4, and
                        // adding 4 leaves it on the last of them.
                        std::from_chars(raw.data() + k + 1, raw.data() + k + 5, cp, 16);
                        k += 4;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            std::uint32_t low = 0;
                            // From the last digit of the first half, the backslash and u of the
                            // second take two places and its digits start at k + 3.
                            std::from_chars(raw.data() + k + 3, raw.data() + k + 7, low, 16);
                            k += 6;
                            cp = 0x10000 + ((cp - 0xD800) << 10U) + (low - 0xDC00);
                        }
                        if (cp < 0x80) {
                            out->push_back(static_cast<char>(cp));
                        } else if (cp < 0x800) {
                            out->push_back(static_cast<char>(0xC0 | (cp >> 6U)));
                            out->push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
                        } else if (cp < 0x10000) {
                            out->push_back(static_cast<char>(0xE0 | (cp >> 12U)));
                            out->push_back(static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU)));
                            out->push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
                        } else {
                            out->push_back(static_cast<char>(0xF0 | (cp >> 18U)));
                            out->push_back(static_cast<char>(0x80 | ((cp >> 12U) & 0x3FU)));
                            out->push_back(static_cast<char>(0x80 | ((cp >> 6U) & 0x3FU)));
                            out->push_back(static_cast<char>(0x80 | (cp & 0x3FU)));
                        }
                        break;
                    }
                    // The quote, the backslash and the slash stand for themselves.
                    default: out->push_back(e); break;
                }
            }
        }
    }
    return true;
}

// Follows the JSON grammar and tells through `integral` whether a fraction or exponent was seen,
// so 1.0 and 1e3 are not integral whatever their value.
bool Decoder::number(bool& integral) {
    integral = true;
    if (at('-')) ++i_;
    // A leading zero ends the integer part. In 012 the cursor stops before the 1, and the caller
    // then refuses it for want of a comma or closing bracket.
    if (at('0')) {
        ++i_;
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
        return fail("invalid number");
    }
    if (at('.')) {
        integral = false;
        ++i_;
        if (!(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (at('e') || at('E')) {
        integral = false;
        ++i_;
        if (at('+') || at('-')) ++i_;
        if (!(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number");
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return true;
}

bool Decoder::literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("expected value");
    i_ += word.size();
    return true;
}

// Moves past one value of any kind. `depth` is the level around the value; an object or array lies
// one deeper and is tested against the limit on entry.
bool Decoder::skip_value(std::size_t depth) {
    ws();
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    switch (s_[i_]) {
        case '{': return skip_object(depth + 1);
        case '[': return skip_array(depth + 1);
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            bool integral = false;
            return number(integral);
        }
    }
}

bool Decoder::skip_object(std::size_t depth) {
    // Objects and arrays call back into skip_value, so this limit also bounds the use of the
    // stack. A depth equal to the limit is still accepted.
    if (depth > limits_.max_depth) return fail("nested too deeply");
    ++i_;
    std::vector<std::string> keys;
    ws();
    if (at('}')) {
        ++i_;
        return true;
    }
    while (true) {
        ws();
        if (!at('"')) return fail("key must be a string");
        std::string key;
        if (!string(&key)) return false;
        keys.push_back(std::move(key));
        if (!expect(':')) return false;
        if (!skip_value(depth)) return false;
        ws();
        if (at(',')) {
            ++i_;
            continue;
        }
        if (at('}')) {
            ++i_;
            break;
        }
        return fail("expected `,` or `}`");
    }
    std::sort(keys.begin(), keys.end());
    if (auto dup = std::adjacent_find(keys.begin(), keys.end()); dup != keys.end()) {
        return fail(fmt::format("duplicate key `{}` in a row", *dup));
    }
    return true;
}

bool Decoder::skip_array(std::size_t depth) {
    if (depth > limits_.max_depth) return fail("nested too deeply");
    ++i_;
    ws();
    if (at(']')) {
        ++i_;
        return true;
    }
    while (true) {
        if (!skip_value(depth)) return false;
        ws();
        if (at(',')) {
            ++i_;
            continue;
        }
        if (at(']')) {
            ++i_;
            return true;
        }
        return fail("expected `,` or `]`");
    }
}

bool Decoder::list(Rows& rows, std::size_t depth) {
    ws();
    // Null is refused like any other kind; a list without rows has to be sent as [] or left out.
    if (!at('[')) return wrong_type("a sequence");
    ++i_;
    ws();
    if (at(']')) {
        ++i_;
        return true;
    }
    while (true) {
        ws();
        // Taken after the leading whitespace, and the length before the trailing, so the span
        // covers exactly the row's own text.
        const std::size_t start = i_;
        if (!skip_value(depth + 1)) return false;
        rows.push_back(Span{start, i_ - start});
        // The count goes up before the comparison: with a limit of 3 the third row passes and the
        // fourth fails.
        if (++rows_ > limits_.max_rows)
            return fail(fmt::format("the snapshot holds more than {} rows", limits_.max_rows));
        ws();
        if (at(',')) {
            ++i_;
            continue;
        }
        if (at(']')) {
            ++i_;
            return true;
        }
        return fail("expected `,` or `]`");
    }
}

// Reads a group of lists in either of two forms: an object with named fields, or an array whose
// elements follow the order of `fields`. Lists that are not sent stay as they were.
bool Decoder::lists_record(std::string_view name, const std::vector<ListField>& fields, std::size_t depth) {
    ws();
    if (at('[')) {
        ++i_;
        std::size_t k = 0;
        ws();
        if (at(']')) {
            ++i_;
            return true;
        }
        while (true) {
            // A shorter array is accepted, but an element past the last field has no place to go
            // and fails.
            if (k >= fields.size()) {
                return fail(
                    fmt::format("invalid length {}, expected struct {} with {} elements", k + 1, name, fields.size()));
            }
            if (!list(*fields[k].rows, depth + 1)) return false;
            ++k;
            ws();
            if (at(',')) {
                ++i_;
                continue;
            }
            if (at(']')) {
                ++i_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }
    if (!at('{')) return wrong_type(fmt::format("struct {}", name));
    ++i_;
    std::vector<bool> seen(fields.size(), false);
    ws();
    if (at('}')) {
        ++i_;
        return true;
    }
    while (true) {
        ws();
        if (!at('"')) return fail("key must be a string");
        std::string key;
        if (!string(&key)) return false;
        if (!expect(':')) return false;
        // The test for an empty alias is needed because an empty JSON key would otherwise match
        // the first field without one. An unknown key ends the search at the size of `fields`, and
        // its value is checked but not kept.
        std::size_t k = 0;
        while (k < fields.size() && fields[k].key != key && (fields[k].alias.empty() || fields[k].alias != key)) ++k;
        if (k == fields.size()) {
            if (!skip_value(depth + 1)) return false;
        } else {
            if (seen[k]) return fail(fmt::format("duplicate field `{}`", fields[k].key));
            seen[k] = true;
            if (!list(*fields[k].rows, depth + 1)) return false;
        }
        ws();
        if (at(',')) {
            ++i_;
            continue;
        }
        if (at('}')) {
            ++i_;
            return true;
        }
        return fail("expected `,` or `}`");
    }
}

bool Decoder::read_i64(std::int64_t& v) {
    ws();
    if (i_ >= s_.size() || !(s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) return wrong_type("i64");
    const std::size_t start = i_;
    bool integral = false;
    if (!number(integral)) return false;
    if (!integral) {
        // Back to the first digit or sign, so the error points at the number and not behind it.
        i_ = start;
        return fail("invalid type: floating point, expected i64");
    }
    const auto* first = s_.data() + start;
    const auto* last = s_.data() + i_;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Catches integers outside the 64-bit range: 9223372036854775807 is read, while one more gives
    // an error code from from_chars.
    if (ec != std::errc() || ptr != last) {
        i_ = start;
        return fail(fmt::format("invalid value: integer `{}`, expected i64", std::string_view(first, last - first)));
    }
    return true;
}

bool Decoder::top(SyncBootstrapResponse& out) {
    GlobalSyncData& g = out.global;
    OutletSyncData& o = out.outlet;
    // The order counts as well as the names: in the array form the first element goes to
    // `categories`, the second to `items`, and so on. A new field in the middle would shift those
    // after it.
    const std::vector<ListField> global_fields = {
        {"categories", "", &g.categories},
        {"items", "", &g.items},
        {"item_variants", "", &g.item_variants},
        {"item_addons", "", &g.item_addons},
        {"item_modifiers", "", &g.item_modifiers},
        {"roles", "staff_roles", &g.roles},
        {"settings", "", &g.settings},
        {"tables", "", &g.tables},
        {"suppliers", "", &g.suppliers},
        {"customers", "", &g.customers},
    };
    const std::vector<ListField> outlet_fields = {
        {"outlet", "", &o.outlet},
        {"tables", "", &o.tables},
        {"item_outlets", "", &o.item_outlets},
        {"variant_outlets", "", &o.variant_outlets},
        {"addon_outlets", "", &o.addon_outlets},
        {"inventory_levels", "", &o.inventory_levels},
        {"open_session", "", &o.open_session},
        {"recent_orders", "", &o.recent_orders},
        {"staff_members", "", &o.staff_members},
    };
    // The values index kNames and `seen` and give the positions in the array form, so enum and
    // names must keep the same order, with kCount last.
    enum Field : std::size_t { kGlobal, kOutlet, kBusiness, kSnapshotAt, kServerTime, kCount };
    constexpr std::string_view kNames[] = {"global", "outlet", "business", "snapshot_at", "server_time"};

    auto read_field = [&](std::size_t k) -> bool {
        switch (k) {
            case kGlobal: return lists_record("GlobalSyncData", global_fields, 1);
            case kOutlet: return lists_record("OutletSyncData", outlet_fields, 1);
            case kBusiness: {
                ws();
                const std::size_t start = i_;
                if (!skip_value(1)) return false;
                // A null business leaves the field unset. The comparison is on raw text, so the
                // string "null", which still has its quotes here, is kept as a value.
                if (s_.substr(start, i_ - start) != "null") out.business = Span{start, i_ - start};
                return true;
            }
            case kSnapshotAt: return read_i64(out.snapshot_at);
            case kServerTime: {
                ws();
                if (!at('"')) return wrong_type("a string");
                return string(&out.server_time);
            }
            default: return false;
        }
    };

    ws();
    if (at('[')) {
        ++i_;
        ws();
        std::size_t k = 0;
        if (at(']')) {
            ++i_;
        } else {
            while (true) {
                if (k >= kCount) {
                    return fail(fmt::format("invalid length {}, expected struct SyncBootstrapResponse with {} elements",
                                            k + 1, static_cast<std::size_t>(kCount)));
                }
                if (!read_field(k)) return false;
                ++k;
                ws();
                if (at(',')) {
                    ++i_;
                    continue;
                }
                if (at(']')) {
                    ++i_;
                    break;
                }
                return fail("expected `,` or `]`");
            }
        }
    } else if (at('{')) {
        ++i_;
        bool seen[kCount] = {};
        ws();
        if (at('}')) {
            ++i_;
        } else {
            while (true) {
                ws();
                if (!at('"')) return fail("key must be a string");
                std::string key;
                if (!string(&key)) return false;
                if (!expect(':')) return false;
                std::size_t k = 0;
                while (k < kCount && kNames[k] != key) ++k;
                if (k == kCount) {
                    // Unknown fields are still checked for syntax and depth but not stored, so an
                    // added field doesn't stop the decoding.
                    if (!skip_value(0)) return false;
                } else {
                    if (seen[k]) return fail(fmt::format("duplicate field `{}`", kNames[k]));
                    seen[k] = true;
                    if (!read_field(k)) return false;
                }
                ws();
                if (at(',')) {
                    ++i_;
                    continue;
                }
                if (at('}')) {
                    ++i_;
                    break;
                }
                return fail("expected `,` or `}`");
            }
        }
    } else {
        return wrong_type("struct SyncBootstrapResponse");
    }
    ws();
    // Anything but whitespace after the outer value is refused, so two documents in a row don't
    // pass as one.
    if (i_ != s_.size()) return fail("trailing characters");
    return true;
}

}  // namespace

std::expected<SyncBootstrapResponse, std::string> decode_snapshot(std::string body, const SnapshotLimits& limits) {
    SyncBootstrapResponse out;
    // The body must be in its final owner before the decoder takes its view of it. The spans are
    // offsets, not pointers, so they stay right when the result is moved to the caller.
    out.body = std::move(body);
    Decoder decoder(out.body, limits);
    if (!decoder.top(out)) return std::unexpected(decoder.error());
    return out;
}

}  // namespace plivon::sync::bootstrap
