#pragma once
// Text spelled in ASCII letters, for devices that draw nothing else: other
// scripts are romanised ("नमस्ते" becomes "namaste") and accents dropped
// ("Crème" becomes "Creme"). Characters that have no spelling in ASCII are
// left out, so the result may be shorter than the text, or empty.

#include <string>
#include <string_view>

namespace plivon::base {

std::string ascii_transliteration(std::string_view text);

}  // namespace plivon::base
