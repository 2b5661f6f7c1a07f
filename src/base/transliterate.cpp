#include "base/transliterate.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plivon::base {

namespace {

// Building the transliterator reads ICU's rule data and takes milliseconds,
// and one instance may not be used by two threads at once: one is built on
// first use and shared under a lock.
struct SharedTransliterator {
    std::mutex lock;
    std::unique_ptr<icu::Transliterator> instance;
    bool built = false;
};

SharedTransliterator& shared() {
    static SharedTransliterator s;
    return s;
}

// The shared instance, built on first use; the caller holds the lock.
icu::Transliterator* instance_locked(SharedTransliterator& s) {
    if (!s.built) {
        s.built = true;
        UErrorCode status = U_ZERO_ERROR;
        s.instance.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) s.instance.reset();
    }
    return s.instance.get();
}

// The printable ASCII of a transliteration's result.
void append_printable_ascii(const icu::UnicodeString& text, std::string& out) {
    std::string utf8;
    text.toUTF8String(utf8);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E) out.push_back(ch);
    }
}

std::string spelled(icu::Transliterator& t, const icu::UnicodeString& text) {
    icu::UnicodeString copy(text);
    t.transliterate(copy);
    std::string out;
    append_printable_ascii(copy, out);
    return out;
}

// Marks and joiners belong to the letter before them: a cluster is spelled
// (or refused) as one.
bool joins_previous(UChar32 c) {
    if (c == 0x200C || c == 0x200D) return true;
    return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

constexpr UChar32 kRupee = 0x20B9;

}  // namespace

std::string ascii_transliteration(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    SharedTransliterator& s = shared();
    std::lock_guard guard(s.lock);
    icu::Transliterator* t = instance_locked(s);
    if (t == nullptr) return {};
    return spelled(*t, unicode);
}

std::string ascii_spelling(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t ascii_end = 0;
    while (ascii_end < text.size() && static_cast<unsigned char>(text[ascii_end]) < 0x80) ++ascii_end;
    if (ascii_end == text.size()) return std::string(text);

    // Ill-formed bytes come out of the conversion as U+FFFD, which has no
    // spelling and so prints as one '?'.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    SharedTransliterator& s = shared();
    std::lock_guard guard(s.lock);
    icu::Transliterator* t = instance_locked(s);

    // A run of spellable clusters waits here and is spelled whole, so that
    // a script whose letters change by their neighbours reads as a word.
    icu::UnicodeString run;
    auto flush = [&] {
        if (run.isEmpty()) return;
        std::string word = t == nullptr ? std::string() : spelled(*t, run);
        out += word.empty() ? std::string("?") : word;
        run.remove();
    };

    const int32_t n = unicode.length();
    int32_t i = 0;
    while (i < n) {
        const UChar32 c = unicode.char32At(i);
        const int32_t next = unicode.moveIndex32(i, 1);
        if (c < 0x80) {
            flush();
            out.push_back(static_cast<char>(c));
            i = next;
            continue;
        }
        if (c == kRupee) {
            flush();
            out += "Rs.";
            i = next;
            continue;
        }
        // The cluster: this character and the marks and joiners after it.
        int32_t end = next;
        while (end < n && joins_previous(unicode.char32At(end))) end = unicode.moveIndex32(end, 1);
        const icu::UnicodeString cluster(unicode, i, end - i);
        if (t != nullptr && !spelled(*t, cluster).empty()) {
            run.append(cluster);
        } else if (joins_previous(c)) {
            // A mark on an ASCII letter ("e" and a combining acute) adds
            // nothing the letter does not already show.
        } else {
            flush();
            out.push_back('?');
        }
        i = end;
    }
    flush();
    return out;
}

}  // namespace plivon::base
