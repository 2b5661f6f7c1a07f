#include "base/text_breaks.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace plivon::base {

namespace {

enum class Kind { line, character };

// A new iterator of a kind, cloned from one built on first use. Building
// one reads ICU's rule data and its lazily made caches; doing that once,
// under a lock every thread takes, leaves no thread reading what another is
// still making. Null when ICU cannot build it (its data missing).
std::unique_ptr<icu::BreakIterator> new_iterator(Kind kind) {
    struct Prototypes {
        std::mutex lock;
        std::unique_ptr<icu::BreakIterator> line;
        std::unique_ptr<icu::BreakIterator> character;
        bool built = false;
    };
    static Prototypes p;
    std::lock_guard guard(p.lock);
    if (!p.built) {
        p.built = true;
        const icu::Locale& root = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        p.line.reset(icu::BreakIterator::createLineInstance(root, status));
        if (U_FAILURE(status)) p.line.reset();
        status = U_ZERO_ERROR;
        p.character.reset(icu::BreakIterator::createCharacterInstance(root, status));
        if (U_FAILURE(status)) p.character.reset();
    }
    const auto& prototype = kind == Kind::line ? p.line : p.character;
    return prototype ? std::unique_ptr<icu::BreakIterator>(prototype->clone()) : nullptr;
}

// One iterator of a kind per thread: an iterator may not serve two threads
// at once. Null when ICU cannot build it; the callers then fall back to
// blanks and scalar values.
icu::BreakIterator* thread_iterator(Kind kind) {
    struct Slot {
        std::unique_ptr<icu::BreakIterator> iterator;
        bool tried = false;
    };
    thread_local Slot line;
    thread_local Slot character;
    Slot& slot = kind == Kind::line ? line : character;
    if (!slot.tried) {
        slot.tried = true;
        slot.iterator = new_iterator(kind);
    }
    return slot.iterator.get();
}

// The bytes of the UTF-8 sequence that starts at text[i] (1 for a stray byte).
std::size_t sequence_bytes(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (lead >= 0xF0) {
        n = 4;
    } else if (lead >= 0xE0) {
        n = 3;
    } else if (lead >= 0xC0) {
        n = 2;
    }
    std::size_t k = 1;
    while (k < n && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    return k;
}

// Offsets where the text may be broken, from 0 to its size, rising.
std::vector<std::size_t> boundaries(Kind kind, std::string_view text) {
    std::vector<std::size_t> out{0};
    if (text.empty()) return out;
    icu::BreakIterator* it = thread_iterator(kind);
    if (it != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UText ut = UTEXT_INITIALIZER;
        utext_openUTF8(&ut, text.data(), static_cast<std::int64_t>(text.size()), &status);
        // The iterator keeps its own shallow copy of the UText; the bytes
        // stay the caller's and are read only within this call.
        it->setText(&ut, status);
        utext_close(&ut);
        if (U_SUCCESS(status)) {
            // The offsets of a UTF-8 UText are byte offsets.
            for (std::int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
                const auto at = static_cast<std::size_t>(b);
                if (at > out.back() && at <= text.size()) out.push_back(at);
            }
            if (out.back() != text.size()) out.push_back(text.size());
            return out;
        }
    }
    // Without ICU: a line may end after a blank, and each scalar value is a
    // character of its own.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = kind == Kind::line ? white_space_length_at(text, i) : 0;
        i += n > 0 ? n : sequence_bytes(text, i);
        if (kind == Kind::character || n > 0 || i == text.size()) out.push_back(i);
    }
    return out;
}

std::size_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
    return utf8_char_count(text.substr(from, to - from));
}

// Past the blanks at `i`.
std::size_t skip_blanks(std::string_view text, std::size_t i, std::size_t end) {
    while (i < end) {
        const std::size_t n = white_space_length_at(text, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// Where the text from `from` to `to` ends without its trailing blanks.
std::size_t end_without_blanks(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t last = from;
    for (std::size_t i = from; i < to;) {
        const std::size_t n = white_space_length_at(text, i);
        if (n > 0) {
            i += n;
        } else {
            i += sequence_bytes(text, i);
            last = i;
        }
    }
    return last;
}

// Past `count` scalar values from `i`.
std::size_t advance_chars(std::string_view text, std::size_t i, std::size_t count) {
    for (; count > 0 && i < text.size(); --count) i += sequence_bytes(text, i);
    return i;
}

}  // namespace

std::vector<std::string_view> wrap_lines(std::string_view text, std::size_t width) {
    return wrap_lines(text, width, width);
}

std::vector<std::string_view> wrap_lines(std::string_view text, std::size_t first_width, std::size_t width) {
    std::vector<std::string_view> lines;
    if (width == 0) return lines;
    if (utf8_char_count(text) <= first_width) {
        lines.push_back(text);
        return lines;
    }
    auto piece = [&](std::size_t from, std::size_t to) { lines.push_back(text.substr(from, to - from)); };
    // The width of the line being filled.
    auto line_width = [&] { return lines.empty() ? first_width : width; };

    // The line being filled: [start, end), `cols` characters; none while
    // `open` is false.
    bool open = false;
    std::size_t start = 0, end = 0, cols = 0;
    std::vector<std::size_t> clusters;  // found when a word first needs cutting

    const std::vector<std::size_t> breaks = boundaries(Kind::line, text);
    for (std::size_t k = 1; k < breaks.size(); ++k) {
        const std::size_t word_begin = skip_blanks(text, breaks[k - 1], breaks[k]);
        const std::size_t word_end = end_without_blanks(text, word_begin, breaks[k]);
        if (word_begin == word_end) continue;
        if (open) {
            const std::size_t joined = cols + chars_between(text, end, word_end);
            if (joined <= line_width()) {
                end = word_end;
                cols = joined;
                continue;
            }
            piece(start, end);
        }
        open = true;
        start = word_begin;
        end = word_end;
        cols = chars_between(text, word_begin, word_end);
        if (lines.empty() && cols > first_width && first_width < width) {
            // The first word does not fit on a shorter first line: the text
            // starts on the next one, which is longer.
            piece(word_begin, word_begin);
        }
        if (cols <= line_width()) continue;

        // A word longer than a line: cut between its user-perceived
        // characters; the last part stays open for the words after it.
        if (clusters.empty()) clusters = boundaries(Kind::character, text);
        cols = 0;
        for (std::size_t c = 0; c + 1 < clusters.size(); ++c) {
            if (clusters[c + 1] <= word_begin) continue;
            if (clusters[c] >= word_end) break;
            const std::size_t cs = std::max(clusters[c], word_begin);
            const std::size_t ce = std::min(clusters[c + 1], word_end);
            std::size_t n = chars_between(text, cs, ce);
            if (cols + n > width && cols > 0) {
                piece(start, cs);
                start = cs;
                cols = 0;
            }
            // One character of more scalar values than a line holds is cut
            // between them.
            std::size_t at = cs;
            while (n > width) {
                const std::size_t cut = advance_chars(text, at, width);
                piece(at, cut);
                at = cut;
                start = cut;
                n -= width;
            }
            cols += n;
        }
    }
    if (open && end > start) piece(start, end);
    return lines;
}

std::vector<std::string_view> user_characters(std::string_view text) {
    std::vector<std::string_view> out;
    const std::vector<std::size_t> b = boundaries(Kind::character, text);
    out.reserve(b.size());
    for (std::size_t k = 1; k < b.size(); ++k) out.push_back(text.substr(b[k - 1], b[k] - b[k - 1]));
    return out;
}

}  // namespace plivon::base
