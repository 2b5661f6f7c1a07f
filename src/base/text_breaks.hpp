#pragma once
// Where a text may be broken, as the Unicode rules say for every script:
// lines end between words (after a blank or a hyphen, between the words of
// a Thai phrase, between two ideographs, ...), and a letter is never parted
// from the marks and joiners that belong to it. ICU's break iterators do the
// finding; each thread builds its own once and keeps it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace plivon::base {

// The text (UTF-8) in lines of at most `width` characters (Unicode scalar
// values), as views into it. A text that fits is its one line, as it is (an
// empty text is one empty line). A longer one is broken where a line may end,
// the blanks at each break dropped; a word longer than a line is cut across
// lines, between user-perceived characters wherever one fits. A width of 0
// gives no line.
std::vector<std::string_view> wrap_lines(std::string_view text, std::size_t width);

// As above, with a first line of `first_width` characters and the others of
// `width` (a column whose first line starts further right). When the first
// line is the shorter, a first word that does not fit on it starts the
// second and leaves the first empty, so a word is cut only when it is longer
// than a whole line.
std::vector<std::string_view> wrap_lines(std::string_view text, std::size_t first_width, std::size_t width);

// The text's user-perceived characters (grapheme clusters: a letter with its
// marks and joiners, CR LF, a flag's pair), in order, as views into it.
std::vector<std::string_view> user_characters(std::string_view text);

}  // namespace plivon::base
