/*
 * Reads JSON text one step at a time, either into typed fields by a caller that drives the steps
 * or into a generic value through read_any. One cursor, index_, moves forward over the text, and
 * the peeking methods stop on a byte without consuming it. A caller loops on next_key with
 * expect_colon, or on next_element, reads each value, and finishes with end_map or end_seq. The
 * first failure is kept and later ones are ignored. A syntax error gets its line and column at
 * once, while a data error may wait for fix_position to place it.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "json/limits.hpp"

namespace plivon::json {
namespace {

// Takes an unsigned char and compares plain ranges, so the answer does not depend on a locale, as
// std::isdigit would.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip digits of a finite, non-zero double: value = 0.D * 10^kk.
struct Digits {
    // Significant digits with no sign and no point: 12.5 gives "125" with kk = 2, that is 0.125 *
    // 10^2.
    std::string digits;
    int kk;  // 10^(kk-1) <= |value| < 10^kk
};

// Lets to_chars without a precision pick the fewest digits that read back as the same double, then
// takes the text apart: 12.5 becomes "1.25e+01", so digits is "125" and the exponent is 1. The
// sign is dropped here and written by display_f64.
Digits shortest_digits(double value) {
    // The shortest scientific form of a double has at most 17 digits plus point and exponent, well
    // under 40 characters, so res.ec needs no check.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
    const auto e = text.find('e');
    int exponent = 0;
    const char* exp_begin = text.data() + e + 1;
    // from_chars accepts a minus but not a plus, so the plus that to_chars writes must be stepped
    // over or the exponent would stay 0.
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, text.data() + text.size(), exponent);
    Digits d;
    for (char c : text.substr(0, e)) {
        if (c != '.') d.digits.push_back(c);
    }
    // Scientific form has one digit before the point and Digits has none, hence the shift by one.
    d.kk = exponent + 1;
    return d;
}

// Gives -1 for a byte that is not a hex digit; hex4 in parse_string relies on that to refuse the
// escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string display_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also sees the sign of negative zero, which value < 0 would miss, so -0.0 prints as
    // "-0.0".
    if (std::signbit(value)) out.push_back('-');
    if (value == 0.0) return out + "0.0";
    const Digits d = shortest_digits(value);
    const int len = static_cast<int>(d.digits.size());
    // The point lies before all the digits: 0.001 has digits "1" and kk = -2, which gives "0." +
    // "00" + "1".
    if (d.kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.kk), '0');
        out += d.digits;
    } else if (d.kk >= len) {
        // The value is whole: 1500 has digits "15" and kk = 4, so two zeros are added, then ".0".
        out += d.digits;
        out.append(static_cast<std::size_t>(d.kk - len), '0');
        out += ".0";
    } else {
        // The point falls among the digits: "125" with kk = 2 becomes "12" + "." + "5".
        out.append(d.digits, 0, static_cast<std::size_t>(d.kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(d.kk), std::string::npos);
    }
    return out;
}

std::string ReadError::to_string() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    if (line != 0) out += fmt::format(" at line {} column {}", line, column);
    return out;
}

// The nesting budget starts at the shared limit and is counted down by enter_container.
Reader::Reader(std::string_view text) : text_(text), remaining_depth_(kMaxNesting) {}

Reader::Position Reader::position_of(std::size_t index) const {
    Position p{1, 0};
    index = std::min(index, text_.size());
    for (std::size_t i = 0; i < index; ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

// Keeps the first error, since what follows a failure is usually its consequence. The path is
// copied at this moment, so the caller's push_key or push_index must still be in force when the
// failure is raised.
void Reader::set_error(ErrorCategory category, std::string message, std::size_t at) {
    if (error_) return;
    ReadError e;
    e.category = category;
    e.message = std::move(message);
    // Keys are joined with dots and indexes attach directly: the segments "items", "[2]" and
    // "price" become "items[2].price".
    for (const std::string& segment : path_) {
        if (!e.path.empty() && segment.front() != '[') e.path.push_back('.');
        e.path += segment;
    }
    const Position p = position_of(at);
    e.line = p.line;
    e.column = p.column;
    error_ = std::move(e);
    error_positioned_ = true;
}

// For a byte that was looked at but not consumed: the extra 1 makes the column include it. In `[1
// 2]` the stray 2 is at index 3 and is reported as column 4. At the end of the text the position
// is held to the text's size.
void Reader::fail_peek(ErrorCategory category, std::string_view message) {
    set_error(category, std::string(message), std::min(text_.size(), index_ + 1));
}

// For a byte already consumed: index_ is past it, so no extra 1 is needed. Choosing the wrong one
// of the two helpers shifts the column by one.
void Reader::fail_here(ErrorCategory category, std::string_view message) {
    set_error(category, std::string(message), index_);
}

// Records an error about a value that is valid JSON but not what the caller wants, with its
// position left open for fix_position.
void Reader::fail_data(std::string message) {
    // Without this return, set_error would keep the earlier error but the lines below would wipe
    // its position.
    if (error_) return;
    set_error(ErrorCategory::data, std::move(message), 0);
    error_->line = 0;
    error_->column = 0;
    error_positioned_ = false;
}

// Places a pending data error at the cursor, so it should run when the cursor stands where the
// error is to be shown. It does nothing when there is no error or when the error already has a
// position.
void Reader::fix_position() {
    if (!error_ || error_positioned_) return;
    const Position p = position_of(index_);
    error_->line = p.line;
    error_->column = p.column;
    error_positioned_ = true;
}

void Reader::push_key(std::string_view key) { path_.emplace_back(key); }
// The brackets matter: set_error recognises an index by its leading '[' and leaves out the dot.
void Reader::push_index(std::size_t index) { path_.push_back("[" + std::to_string(index) + "]"); }
void Reader::pop_path() {
    if (!path_.empty()) path_.pop_back();
}

// Consumes the whitespace but not the byte it returns, so calling it twice gives the same answer.
// Only the four whitespace bytes that JSON allows are skipped; nullopt means the text has ended.
std::optional<unsigned char> Reader::peek_after_whitespace() {
    while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++index_;
            continue;
        }
        return c;
    }
    return std::nullopt;
}

// Call it before consuming the opening bracket, as fail_peek counts that bracket in the column.
// With a budget of 128, the 129th container open at once is refused. Each success must be paired
// with leave_container, or sibling containers would use up the budget.
bool Reader::enter_container() {
    if (remaining_depth_ == 0) {
        fail_peek(ErrorCategory::syntax, "recursion limit exceeded");
        return false;
    }
    --remaining_depth_;
    return true;
}

// Expects the opening quote to be consumed already and consumes the closing one. The decoded text
// is appended to out, which is not cleared here and may hold a partial string after a failure.
bool Reader::parse_string(std::string& out) {
    const std::size_t out_start = out.size();
    for (;;) {
        std::size_t start = index_;
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        // Copies a whole run of plain bytes at once; the loop stops only at a quote, a backslash,
        // a control byte or the end.
        out.append(text_.data() + start, index_ - start);
        if (index_ == text_.size()) {
            fail_here(ErrorCategory::eof, "EOF while parsing a string");
            return false;
        }
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            ++index_;
            // UTF-8 is checked once over what this call appended, not over text that out held
            // before. Bytes of 0x80 and above pass through the copying loop unchecked, so this is
            // where a malformed sequence is caught.
            const std::string_view produced(out.data() + out_start, out.size() - out_start);
            const std::size_t valid = base::utf8_valid_prefix(produced);
            if (valid != produced.size()) {
                // The cursor is already past the closing quote; the 1 taken off puts the column on
                // the last byte of the string's content.
                set_error(ErrorCategory::syntax, "invalid unicode code point", index_ - 1);
                return false;
            }
            return true;
        }
        // JSON wants control bytes escaped, so a raw newline or tab inside a string is an error.
        // The cursor moves first so that the column includes the byte.
        if (c < 0x20) {
            ++index_;
            fail_here(ErrorCategory::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        // Escape.
        ++index_;
        if (index_ >= text_.size()) {
            fail_here(ErrorCategory::eof, "EOF while parsing a string");
            return false;
        }
        const auto e = static_cast<unsigned char>(text_[index_++]);
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Reads four hex digits and leaves the cursor after them: "00e9" gives 14 * 16 + 9
                // = 0xE9. When fewer than four bytes remain the cursor jumps to the end, so the
                // error is reported there as an end of text, whatever those bytes are.
                auto hex4 = [&](std::uint32_t& value) -> bool {
                    if (index_ + 4 > text_.size()) {
                        index_ = text_.size();
                        fail_here(ErrorCategory::eof, "EOF while parsing a string");
                        return false;
                    }
                    value = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(static_cast<unsigned char>(text_[index_]));
                        ++index_;
                        if (h < 0) {
                            fail_here(ErrorCategory::syntax, "invalid escape");
                            return false;
                        }
                        value = value * 16 + static_cast<std::uint32_t>(h);
                    }
                    return true;
                };
                std::uint32_t n1;
                if (!hex4(n1)) return false;
                // The second half of a surrogate pair can't come first, and alone it has no UTF-8
                // encoding.
                if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
                    fail_here(ErrorCategory::syntax, "lone leading surrogate in hex escape");
                    return false;
                }
                if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                    if (index_ >= text_.size()) {
                        fail_here(ErrorCategory::eof, "EOF while parsing a string");
                        return false;
                    }
                    if (text_[index_] != '\\') {
                        ++index_;
                        fail_here(ErrorCategory::syntax, "unexpected end of hex escape");
                        return false;
                    }
                    ++index_;
                    if (index_ >= text_.size()) {
                        fail_here(ErrorCategory::eof, "EOF while parsing a string");
                        return false;
                    }
                    if (text_[index_] != 'u') {
                        ++index_;
                        fail_here(ErrorCategory::syntax, "unexpected end of hex escape");
                        return false;
                    }
                    ++index_;
                    std::uint32_t n2;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) {
                        fail_here(ErrorCategory::syntax, "lone leading surrogate in hex escape");
                        return false;
                    }
                    base::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
                } else {
                    base::append_utf8(out, n1);
                }
                break;
            }
            default: fail_here(ErrorCategory::syntax, "invalid escape"); return false;
        }
    }
}

// The caller has consumed the first letter and passes the rest, "ull" for null. The byte after the
// word is not examined: in `[nullx]` the word matches and next_element then refuses the x.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) {
            fail_here(ErrorCategory::eof, "EOF while parsing a value");
            return false;
        }
        const char c = text_[index_++];
        if (c != expected) {
            fail_here(ErrorCategory::syntax, "expected ident");
            return false;
        }
    }
    return true;
}

// Starts on the minus or first digit and checks the JSON grammar by hand before converting,
// because from_chars alone would accept forms such as "01". Integers that fit 64 bits stay exact;
// the rest become doubles.
std::optional<Reader::Number> Reader::parse_number() {
    const std::size_t start = index_;
    bool negative = false;
    if (index_ < text_.size() && text_[index_] == '-') {
        negative = true;
        ++index_;
    }
    if (index_ >= text_.size()) {
        fail_here(ErrorCategory::eof, "EOF while parsing a value");
        return std::nullopt;
    }
    const auto first = static_cast<unsigned char>(text_[index_++]);
    // A zero must stand alone before the point or exponent, so "0.5" passes and "012" is refused
    // at the 1.
    if (first == '0') {
        if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
            fail_peek(ErrorCategory::syntax, "invalid number");
            return std::nullopt;
        }
    } else if (is_digit(first)) {
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
    } else {
        fail_here(ErrorCategory::syntax, "invalid number");
        return std::nullopt;
    }
    bool is_float = false;
    if (index_ < text_.size() && text_[index_] == '.') {
        is_float = true;
        ++index_;
        const std::size_t digits_start = index_;
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
        // At least one digit must follow the point: "1.x" is a syntax error, while "1." at the end
        // of the text is an eof error.
        if (index_ == digits_start) {
            if (index_ < text_.size()) fail_peek(ErrorCategory::syntax, "invalid number");
            else fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return std::nullopt;
        }
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        // The sign is optional, but a digit must still follow it, so "1e" and "1e+" are both
        // refused below.
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (index_ >= text_.size()) {
            fail_here(ErrorCategory::eof, "EOF while parsing a value");
            return std::nullopt;
        }
        if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
            fail_here(ErrorCategory::syntax, "invalid number");
            return std::nullopt;
        }
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
    }
    const std::string_view literal = text_.substr(start, index_ - start);
    Number n{};
    // 18446744073709551615 still fits as unsigned_int; one more makes from_chars report out of
    // range, and the literal is then read as a double, which may round it.
    if (!is_float) {
        std::uint64_t magnitude = 0;
        const std::string_view digits = literal.substr(negative ? 1 : 0);
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (res.ec == std::errc()) {
            if (!negative) {
                n.kind = Number::unsigned_int;
                n.u = magnitude;
                return n;
            }
            // Negative zero is left out because an integer would lose its sign. The bound is 2^63,
            // the magnitude of the lowest int64 value.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                n.kind = Number::signed_int;
                // The lowest value is given directly: 2^63 has no positive int64 counterpart to
                // negate.
                n.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
        // Too large for a 64-bit integer, or negative zero: a double.
    }
    double value = 0;
    auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        const auto e = literal.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && literal.size() > e + 1 && literal[e + 1] == '-';
        if (!tiny) {
            fail_here(ErrorCategory::syntax, "number out of range");
            return std::nullopt;
        }
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
        fail_here(ErrorCategory::syntax, "invalid number");
        return std::nullopt;
    }
    n.kind = Number::floating;
    n.f = value;
    return n;
}

// Names the value found in place of the expected one. A scalar is read in full first, so a
// malformed one is reported as its own syntax error instead, and the position falls just after a
// well-formed one.
void Reader::invalid_type(std::string_view expected) {
    auto peek = peek_after_whitespace();
    std::string found;
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing a value");
        return;
    }
    switch (*peek) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) return;
            found = "string " + base::debug_quoted(s);
            break;
        }
        // A container is named by its bracket alone and stays unread, so the position is the one
        // just before it.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (*peek == '-' || is_digit(*peek)) {
                auto n = parse_number();
                if (!n) return;
                if (n->kind == Number::unsigned_int) found = fmt::format("integer `{}`", n->u);
                else if (n->kind == Number::signed_int) found = fmt::format("integer `{}`", n->i);
                else found = "floating point `" + display_f64(n->f) + "`";
            } else {
                fail_peek(ErrorCategory::syntax, "expected value");
                return;
            }
    }
    fail_data("invalid type: " + found + ", expected " + std::string(expected));
    fix_position();
}

// For a number of the right type but outside the accepted range, after it was parsed. n must be of
// an integer kind: n.i is printed for whatever is not unsigned_int.
void Reader::invalid_value_number(const Number& n, std::string_view expected) {
    std::string found = n.kind == Number::unsigned_int ? fmt::format("integer `{}`", n.u)
                                                       : fmt::format("integer `{}`", n.i);
    fail_data("invalid value: " + found + ", expected " + std::string(expected));
    fix_position();
}

// Skipped values are checked as strictly as kept ones, nesting limit included. The result of
// read_any is dropped, but a failure stays recorded in the reader.
void Reader::skip_value() {
    nlohmann::json ignored;
    // Reading into a value and dropping it keeps one grammar for both paths;
    // skipped values are small in practice.
    read_any(ignored);
}

// Chooses the kind of value by its first byte and calls itself for elements and members;
// enter_container bounds that recursion. It pushes nothing on the path, so an error deep inside
// carries the path the caller had set. After false, out may hold a partly filled container.
bool Reader::read_any(nlohmann::json& out) {
    auto peek = peek_after_whitespace();
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing a value");
        return false;
    }
    switch (*peek) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            out = true;
            return true;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            out = false;
            return true;
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case '[': {
            if (!enter_container()) return false;
            eat();
            out = nlohmann::json::array();
            for (std::size_t i = 0; next_element(i == 0); ++i) {
                nlohmann::json element;
                if (!read_any(element)) return false;
                out.push_back(std::move(element));
            }
            // next_element gives false both at the closing bracket and on an error, and failed()
            // tells the two apart. Only then is the bracket consumed and the nesting level given
            // back; a failed read does not restore the level.
            if (failed()) return false;
            eat();
            leave_container();
            return true;
        }
        case '{': {
            if (!enter_container()) return false;
            eat();
            out = nlohmann::json::object();
            std::string key;
            for (bool first = true; next_key(first, key); first = false) {
                if (!expect_colon()) return false;
                nlohmann::json value;
                if (!read_any(value)) return false;
                // A repeated key overwrites the earlier value: {"a":1,"a":2} gives a = 2.
                out[key] = std::move(value);
            }
            if (failed()) return false;
            eat();
            leave_container();
            return true;
        }
        default:
            if (*peek == '-' || is_digit(*peek)) {
                auto n = parse_number();
                if (!n) return false;
                // The number's kind is kept, so a large unsigned integer is not rounded through a
                // double.
                if (n->kind == Number::unsigned_int) out = n->u;
                else if (n->kind == Number::signed_int) out = n->i;
                else out = n->f;
                return true;
            }
            fail_peek(ErrorCategory::syntax, "expected value");
            return false;
    }
}

// Moves to the next element and returns true with the cursor on its first byte, without checking
// that a value starts there. Pass first = true only before the first element, where no comma is
// expected. The closing bracket is left unread for the caller or end_seq.
bool Reader::next_element(bool first) {
    auto peek = peek_after_whitespace();
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing a list");
        return false;
    }
    if (*peek == ']') return false;
    if (first) return true;
    if (*peek != ',') {
        fail_peek(ErrorCategory::syntax, "expected `,` or `]`");
        return false;
    }
    eat();
    peek = peek_after_whitespace();
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing a value");
        return false;
    }
    // After a comma another element must come, so `[1,]` is refused here rather than taken as the
    // end.
    if (*peek == ']') {
        fail_peek(ErrorCategory::syntax, "trailing comma");
        return false;
    }
    return true;
}

// Works like next_element, but also reads the key, with its escapes decoded, into key. On true the
// cursor is just after the key's closing quote, so expect_colon must come before the value is
// read. At the closing brace key keeps its old content.
bool Reader::next_key(bool first, std::string& key) {
    auto peek = peek_after_whitespace();
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing an object");
        return false;
    }
    if (*peek == '}') return false;
    if (!first) {
        if (*peek != ',') {
            fail_peek(ErrorCategory::syntax, "expected `,` or `}`");
            return false;
        }
        eat();
        peek = peek_after_whitespace();
        if (!peek) {
            fail_peek(ErrorCategory::eof, "EOF while parsing a value");
            return false;
        }
        if (*peek == '}') {
            fail_peek(ErrorCategory::syntax, "trailing comma");
            return false;
        }
    }
    if (*peek != '"') {
        fail_peek(ErrorCategory::syntax, "key must be a string");
        return false;
    }
    eat();
    key.clear();
    return parse_string(key);
}

bool Reader::expect_colon() {
    auto peek = peek_after_whitespace();
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing an object");
        return false;
    }
    if (*peek != ':') {
        fail_peek(ErrorCategory::syntax, "expected `:`");
        return false;
    }
    eat();
    return true;
}

// Consumes the closing brace. With a data error still waiting for its position it consumes the
// brace if it is next, so that a later fix_position points after the object, and adds no second
// error. With a placed error it does nothing.
void Reader::end_map() {
    if (error_ && error_positioned_) return;
    auto peek = peek_after_whitespace();
    if (peek && *peek == '}') {
        eat();
        return;
    }
    if (error_) return;
    if (!peek) fail_peek(ErrorCategory::eof, "EOF while parsing an object");
    else if (*peek == ',') fail_peek(ErrorCategory::syntax, "trailing comma");
    else fail_peek(ErrorCategory::syntax, "trailing characters");
}

// Closes an array, including one whose caller stopped after a fixed number of elements without
// asking next_element for more. Pending and placed errors are treated as in end_map.
void Reader::end_seq() {
    if (error_ && error_positioned_) return;
    auto peek = peek_after_whitespace();
    if (peek && *peek == ']') {
        eat();
        return;
    }
    if (error_) return;
    if (!peek) {
        fail_peek(ErrorCategory::eof, "EOF while parsing a list");
    } else if (*peek == ',') {
        // Looks past the comma to choose the message: after two elements were read, `[1,2,]` is a
        // trailing comma, while `[1,2,3]` has trailing characters.
        eat();
        auto next = peek_after_whitespace();
        if (next && *next == ']') fail_peek(ErrorCategory::syntax, "trailing comma");
        else fail_peek(ErrorCategory::syntax, "trailing characters");
    } else {
        fail_peek(ErrorCategory::syntax, "trailing characters");
    }
}

}  // namespace plivon::json
