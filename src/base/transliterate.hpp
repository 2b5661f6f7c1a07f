#pragma once
// Text spelled in ASCII letters, for devices that draw nothing else: other
// scripts are romanised ("नमस्ते" becomes "namaste"), Indian scripts as menus
// spell dish names ("दाल मखनी" is "dal makhani", not "dala makhani"), and
// accents dropped ("Crème" becomes "Creme").

#include <string>
#include <string_view>

namespace plivon::base {

// The text's ASCII spelling alone: characters that have no spelling in ASCII
// are left out, so the result may be shorter than the text, or empty.
std::string ascii_transliteration(std::string_view text);

// The text as a device that draws only printable ASCII shows it: ASCII
// stays as it is, the rupee sign is "Rs.", every run of other characters is
// spelled in ASCII letters (a word as a whole, so a script's joined letters
// read as one), and a character that has no spelling (an emoji, a stray
// byte) is one '?'. Each byte of the result is one drawn column.
std::string ascii_spelling(std::string_view text);

}  // namespace plivon::base
