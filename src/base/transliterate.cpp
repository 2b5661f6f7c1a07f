#include "base/transliterate.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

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

}  // namespace

std::string ascii_transliteration(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    {
        SharedTransliterator& s = shared();
        std::lock_guard guard(s.lock);
        if (!s.built) {
            s.built = true;
            UErrorCode status = U_ZERO_ERROR;
            s.instance.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
            if (U_FAILURE(status)) s.instance.reset();
        }
        if (!s.instance) return {};
        s.instance->transliterate(unicode);
    }
    std::string utf8;
    unicode.toUTF8String(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E) out.push_back(ch);
    }
    return out;
}

}  // namespace plivon::base
