/*
 * Both functions convert UTF-8 to ICU's UTF-16 string, map it in place and convert back, so the
 * result may differ in byte length from the input.
 */
#include "base/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace plivon::base {
namespace {

template <typename Map>
std::string map_case(std::string_view text, Map map) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    map(s);
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    // The root locale keeps the result independent of the machine's language: "I" becomes "i" even
    // on a Turkish system.
    return map_case(text, [](icu::UnicodeString& s) { s.toLower(icu::Locale::getRoot()); });
}

std::string unicode_upper(std::string_view text) {
    return map_case(text, [](icu::UnicodeString& s) { s.toUpper(icu::Locale::getRoot()); });
}

}  // namespace plivon::base
