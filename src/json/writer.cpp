#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace plivon::json {
namespace {

template <typename Json>
void write_generic(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out.append("null"); return;
        case nlohmann::json::value_t::boolean: out.append(value.template get<bool>() ? "true" : "false"); return;
        case nlohmann::json::value_t::number_integer: write(out, value.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: write(out, value.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: write_f64(out, value.template get<double>()); return;
        case nlohmann::json::value_t::string: write_string(out, value.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_generic(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, it.key());
                out.push_back(':');
                write_generic(out, it.value());
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::binary: {
            out.push_back('[');
            bool first = true;
            for (std::uint8_t byte : value.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, static_cast<unsigned>(byte));
            }
            out.push_back(']');
            return;
        }
    }
}

}  // namespace

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0.0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "1.2345e+16".
    char sci[40];
    auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(result.ptr - sci));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    int exponent = 0;
    std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    char digits[20];
    int length = 0;
    for (char c : mantissa) {
        if (c != '.') digits[length++] = c;
    }
    // value = digits * 10^k, with 10^(kk-1) <= value < 10^kk.
    const int k = exponent - length + 1;
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(kk - length), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out.push_back('e');
        char buf[8];
        auto* end = std::to_chars(buf, buf + sizeof buf, kk - 1).ptr;
        out.append(buf, end);
    }
}

std::string format_f64(double value) {
    std::string out;
    write_f64(out, value);
    return out;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

void write_value(std::string& out, const nlohmann::json& value) { write_generic(out, value); }
void write_value(std::string& out, const nlohmann::ordered_json& value) { write_generic(out, value); }

}  // namespace plivon::json
