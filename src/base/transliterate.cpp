#include "base/transliterate.hpp"

#include <unicode/parseerr.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/text_breaks.hpp"

namespace plivon::base {

namespace {

// --- Indian scripts as menus spell them -------------------------------------
//
// ICU's Latin for Indian scripts is the scholars' (दाल "dala", पनीर
// "panira", चाय "caya"); a cook reads dish names as menus write them. The
// rules below spell Devanagari that way before ICU's chain sees it: the
// inherent vowel is dropped at the end of a word, and inside a word where
// Hindi speakers drop it (राजमा "rajma", see medial_vowel_rules); च is "ch"
// and छ "chh", श and ष "sh", a long i or u is "ee" or "oo" inside a word and
// "i" or "oo" at its end, a nasal mark is "n", and a letter with a nukta keeps
// its sound (फ़ "f", ड़ "r"). Bengali, Gurmukhi and Gujarati are first put
// into Devanagari letter for letter (their blocks share its layout) and
// spelled the same. Odia, Telugu, Kannada and Malayalam are spelled by the
// same letters too, but keep the inherent vowel at a word's end, which those
// languages say ("pakhala", "kari"), and an anusvara there is the m they say
// ("appam"). Tamil has rules of its own (tamil_rules).

struct Consonant {
    char16_t code;
    std::string_view plain;
    std::string_view dotted;  // with the nukta below it (क़ ड़ फ़ ...)
};

constexpr Consonant kConsonants[] = {
    {u'\u0915', "k", "k"},   {u'\u0916', "kh", "kh"}, {u'\u0917', "g", "g"},     {u'\u0918', "gh", "gh"},
    {u'\u0919', "ng", "ng"}, {u'\u091A', "ch", "ch"}, {u'\u091B', "chh", "chh"}, {u'\u091C', "j", "z"},
    {u'\u091D', "jh", "jh"}, {u'\u091E', "n", "n"},   {u'\u091F', "t", "t"},     {u'\u0920', "th", "th"},
    {u'\u0921', "d", "r"},   {u'\u0922', "dh", "rh"}, {u'\u0923', "n", "n"},     {u'\u0924', "t", "t"},
    {u'\u0925', "th", "th"}, {u'\u0926', "d", "d"},   {u'\u0927', "dh", "dh"},   {u'\u0928', "n", "n"},
    {u'\u0929', "n", "n"},   {u'\u092A', "p", "p"},   {u'\u092B', "ph", "f"},    {u'\u092C', "b", "b"},
    {u'\u092D', "bh", "bh"}, {u'\u092E', "m", "m"},   {u'\u092F', "y", "y"},     {u'\u0930', "r", "r"},
    {u'\u0931', "r", "r"},   {u'\u0932', "l", "l"},   {u'\u0933', "l", "l"},     {u'\u0934', "zh", "zh"},
    {u'\u0935', "v", "v"},   {u'\u0936', "sh", "sh"}, {u'\u0937', "sh", "sh"},   {u'\u0938', "s", "sh"},
    {u'\u0939', "h", "h"},
};

struct Vowel {
    char16_t code;
    std::string_view inside;  // followed by more of the word
    std::string_view at_end;
};

// Independent vowels and vowel signs.
constexpr Vowel kVowels[] = {
    {u'\u0904', "a", "a"},   {u'\u0905', "a", "a"},   {u'\u0906', "a", "a"},   {u'\u0907', "i", "i"},
    {u'\u0908', "ee", "i"},  {u'\u0909', "u", "u"},   {u'\u090A', "oo", "oo"}, {u'\u090B', "ri", "ri"},
    {u'\u090C', "li", "li"}, {u'\u090D', "e", "e"},   {u'\u090E', "e", "e"},   {u'\u090F', "e", "e"},
    {u'\u0910', "ai", "ai"}, {u'\u0911', "o", "o"},   {u'\u0912', "o", "o"},   {u'\u0913', "o", "o"},
    {u'\u0914', "au", "au"}, {u'\u0960', "ri", "ri"}, {u'\u0961', "li", "li"}, {u'\u0972', "a", "a"},
    {u'\u093E', "a", "a"},   {u'\u093F', "i", "i"},   {u'\u0940', "ee", "i"},  {u'\u0941', "u", "u"},
    {u'\u0942', "oo", "oo"}, {u'\u0943', "ri", "ri"}, {u'\u0944', "ri", "ri"}, {u'\u0945', "e", "e"},
    {u'\u0946', "e", "e"},   {u'\u0947', "e", "e"},   {u'\u0948', "ai", "ai"}, {u'\u0949', "o", "o"},
    {u'\u094A', "o", "o"},   {u'\u094B', "o", "o"},   {u'\u094C', "au", "au"}, {u'\u094E', "e", "e"},
    {u'\u094F', "o", "o"},   {u'\u0955', "e", "e"},   {u'\u0956', "u", "u"},   {u'\u0957', "oo", "oo"},
    {u'\u0962', "li", "li"}, {u'\u0963', "li", "li"},
};

constexpr char32_t kNukta = 0x093C;
constexpr char32_t kVirama = 0x094D;

// A letter of ICU's rule syntax, escaped so the rules are ASCII.
std::string code(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
    return buf;
}

std::string codes(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) out += code(c);
    return out;
}

// "before { key } after > to ;"
void rule(std::string& rules, std::string_view before, const std::string& key, std::string_view after,
          std::string_view to) {
    if (!before.empty()) {
        rules += before;
        rules += " { ";
    }
    rules += key;
    if (!after.empty()) {
        rules += " } ";
        rules += after;
    }
    rules += " > ";
    rules += to;
    rules += " ;\n";
}

void rule(std::string& rules, const std::string& key, std::string_view after, std::string_view to) {
    rule(rules, "", key, after, to);
}

// Inside a word Hindi speakers drop the inherent vowel of a consonant that
// follows a vowel and comes before a consonant that says one (राजमा
// "rajma", कोरमा "korma", रसगुल्ला "rasgulla", चिंगड़ी "chingri"). Here such a
// consonant gets a virama, from left to right, so the consonant after it
// follows a consonant and keeps its vowel (नवरतन "navratan", not
// "navrtan"). After an aspirate the vowel stays, as menus write it (मखनी
// "makhani"). The rules see the text as far as they have changed it.
void medial_vowel_rules(std::string& rules) {
    rules += "$cons = [\\u0915-\\u0939] ;\n";
    rules += "$plain = [$cons - [\\u0916\\u0918\\u091B\\u091D\\u0920\\u0922\\u0925\\u0927\\u092B\\u092D]] ;\n";
    // What ends with a vowel: an independent vowel, a vowel sign, a
    // consonant with its own vowel (with or without a nukta), a nasal mark.
    rules += "$voweled = [\\u0900-\\u0902\\u0904-\\u0914\\u0960\\u0961\\u0972 $sign $cons \\u093C] ;\n";
    // What after a consonant makes it say a vowel: a vowel sign or a nasal
    // mark, or more of the word (its own vowel).
    rules += "$says = [$sign \\u0900-\\u0902 $cons \\u0904-\\u0914\\u0960\\u0961\\u0972] ;\n";
    rules += "$voweled { ($cons \\u093C) } $cons \\u093C ? $says > $1 \\u094D ;\n";
    rules += "$voweled { ($plain) } $cons \\u093C ? $says > $1 \\u094D ;\n";
}

// Devanagari in ASCII letters; `final_vowel` keeps the inherent vowel at
// the end of a word. $w is a letter or mark of a word, $sign a vowel sign.
void devanagari_rules(std::string& rules, bool final_vowel) {
    for (const Consonant& c : kConsonants) {
        // The nukta form first: the plain consonant's rules would take the
        // consonant and leave the nukta.
        for (const bool dotted : {true, false}) {
            const std::string key = dotted ? code(c.code) + code(kNukta) : code(c.code);
            std::string s(dotted ? c.dotted : c.plain);
            // Odia's menus write its ଡ଼ and ଢ଼ as d and dh ("chhena poda").
            if (dotted && final_vowel && (c.code == u'\u0921' || c.code == u'\u0922')) s = c.plain;
            // An aspirate has no breath before another consonant or at a
            // word's end: a फ there is the f of the words that hold one
            // (कोफ्ता "kofta", साफ "saf").
            const std::string closed = !dotted && c.code == u'\u092B' ? "f" : s;
            if (!dotted && c.code == u'\u0919') {
                // ङ before a velar is the n of "ng" (गङ्गा "ganga").
                rule(rules, key + code(kVirama), "[\\u0915-\\u0919]", "n");
            }
            if (!dotted && c.code == u'\u091A') {
                // च्छ is written as छ alone (लच्छा "lachha").
                rule(rules, key + code(kVirama), code(0x091B), "");
            }
            rule(rules, key + code(kVirama), "", closed);
            rule(rules, key, "$sign", s);
            if (!final_vowel) rule(rules, key, "$w", s + "a");
            rule(rules, key, "", final_vowel ? s + "a" : closed);
        }
    }
    for (const Vowel& v : kVowels) {
        if (v.inside != v.at_end) rule(rules, code(v.code), "$w", v.inside);
        rule(rules, code(v.code), "", v.at_end);
    }
    if (final_vowel) {
        // Where the vowel at a word's end is said, so is an anusvara there,
        // as m ("appam", "annam"); before p, b and m it is m too ("sambar").
        rule(rules, code(0x0902), "[\\u092A-\\u092E]", "m");
        rule(rules, code(0x0902), "$w", "n");
        rule(rules, code(0x0902), "", "m");
    }
    for (const char32_t nasal : {0x0900, 0x0901, 0x0902}) {
        if (nasal != 0x0902 || !final_vowel) rule(rules, code(nasal), "", "n");
    }
    rule(rules, code(0x0903), "", "h");
    rule(rules, code(kVirama), "", "");
    rule(rules, code(kNukta), "", "");
    rule(rules, code(0x0950), "", "om");
}

// The letters of another Indian script whose block has Devanagari's layout,
// put into Devanagari. What it has beyond that layout is given here.
struct Extra {
    char32_t from;
    std::u32string_view to;
};

struct IndicBlock {
    char32_t base;
    std::span<const Extra> extras;
};

// Bengali's anusvara is the ng it says (চিংড়ি "chingri", বাংলা "bangla").
constexpr Extra kBengaliExtras[] = {
    {0x0982, U"\u0919\u094D"}, {0x09CE, U"\u0924\u094D"}, {0x09F0, U"\u0930"}, {0x09F1, U"\u0935"}};
constexpr Extra kGurmukhiExtras[] = {{0x0A5C, U"\u0921\u093C"}, {0x0A70, U"\u0902"}};
constexpr Extra kOriyaExtras[] = {{0x0B5F, U"\u092F"}, {0x0B71, U"\u0935"}};
constexpr Extra kKannadaExtras[] = {{0x0CDE, U"\u0934"}};
// The chillu letters are a consonant without its vowel; the dot reph is r.
constexpr Extra kMalayalamExtras[] = {
    {0x0D7A, U"\u0923\u094D"}, {0x0D7B, U"\u0928\u094D"}, {0x0D7C, U"\u0930\u094D"}, {0x0D7D, U"\u0932\u094D"},
    {0x0D7E, U"\u0933\u094D"}, {0x0D7F, U"\u0915\u094D"}, {0x0D54, U"\u092E\u094D"}, {0x0D55, U"\u092F\u094D"},
    {0x0D56, U"\u0934\u094D"}, {0x0D4E, U"\u0930\u094D"}, {0x0D3B, U"\u094D"},       {0x0D3C, U"\u094D"},
};

// Spelled as Hindi is: the inherent vowel is silent at a word's end.
constexpr IndicBlock kSilentFinalBlocks[] = {{0x0980, kBengaliExtras}, {0x0A00, kGurmukhiExtras}, {0x0A80, {}}};
// Spelled with the inherent vowel said at a word's end.
constexpr IndicBlock kSpokenFinalBlocks[] = {
    {0x0B00, kOriyaExtras}, {0x0C00, {}}, {0x0C80, kKannadaExtras}, {0x0D00, kMalayalamExtras}};

bool assigned(char32_t c) { return u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED; }

// 1 for a letter, 2 for a mark (spacing or not), 0 for anything else.
int letter_or_mark(char32_t c) {
    const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if ((mask & U_GC_L_MASK) != 0) return 1;
    return (mask & U_GC_M_MASK) != 0 ? 2 : 0;
}

void to_devanagari_rules(std::string& rules, std::span<const IndicBlock> blocks) {
    for (const IndicBlock& block : blocks) {
        for (const Extra& e : block.extras) rule(rules, code(e.from), "", codes(e.to));
        // The offsets at which every such block has the letter or sign
        // Devanagari has there: the vowels, consonants, signs and virama.
        for (char32_t offset = 0x01; offset <= 0x63; ++offset) {
            if (offset == 0x04 || (offset >= 0x3A && offset <= 0x3B) || (offset >= 0x4E && offset <= 0x5F)) continue;
            const char32_t from = block.base + offset;
            const char32_t to = 0x0900 + offset;
            const bool given = std::any_of(block.extras.begin(), block.extras.end(),
                                           [&](const Extra& e) { return e.from == from; });
            if (given || !assigned(from) || !assigned(to)) continue;
            if (letter_or_mark(from) == 0 || letter_or_mark(from) != letter_or_mark(to)) continue;
            rule(rules, code(from), "", code(to));
        }
    }
}

// --- Tamil as Tamil menus spell it --------------------------------------------
//
// Tamil writes one letter for k and g, t and d, th and dh, p and b, and ICU
// spells them all voiceless ("macala tocai"). Menus say what the letter
// says: a stop is voiced between vowels and after a nasal (வடை "vadai",
// சாம்பார் "sambar", பொங்கல் "pongal", மிளகு "milagu") and before l, m, n, r,
// y, v (இட்லி "idli"); ச is s (சாம்பார் "sambar", மசாலா "masala") but ch when
// doubled (பச்சடி "pachadi") and j after ஞ (இஞ்சி "inji"); a doubled th or
// ch is written once (கொத்து "kothu"); ற்ற is tr and ன்ற ndr; a long a is a,
// a long i ee inside a word, a long u oo, and ஆய் ai (தேங்காய் "thengai").
// The rules see the spelling of what came before (a vowel or a nasal), and
// the Tamil letters of what comes after.

struct TamilConsonant {
    char16_t code;
    std::string_view plain;  // at a word's start, after a consonant, without a vowel
    std::string_view voiced;  // between vowels and after a nasal (none: as plain)
    std::string_view before_sonorant;  // without a vowel before l, m, n, r, y, v
};

constexpr TamilConsonant kTamilConsonants[] = {
    {u'\u0B95', "k", "g", "g"}, {u'\u0B99', "ng", "", ""},  {u'\u0B9A', "s", "", ""},   {u'\u0B9C', "j", "", ""},
    {u'\u0B9E', "nj", "", ""},  {u'\u0B9F', "t", "d", "d"}, {u'\u0BA3', "n", "", ""},   {u'\u0BA4', "th", "dh", ""},
    {u'\u0BA8', "n", "", ""},   {u'\u0BA9', "n", "", ""},   {u'\u0BAA', "p", "b", "b"}, {u'\u0BAE', "m", "", ""},
    {u'\u0BAF', "y", "", ""},   {u'\u0BB0', "r", "", ""},   {u'\u0BB1', "r", "", ""},   {u'\u0BB2', "l", "", ""},
    {u'\u0BB3', "l", "", ""},   {u'\u0BB4', "zh", "", ""},  {u'\u0BB5', "v", "", ""},   {u'\u0BB6', "sh", "", ""},
    {u'\u0BB7', "sh", "", ""},  {u'\u0BB8', "s", "", ""},   {u'\u0BB9', "h", "", ""},
};

// Two consonants spelled as one sound.
struct TamilCluster {
    std::u32string_view letters;
    std::string_view spelled;
};

constexpr TamilCluster kTamilClusters[] = {
    {U"\u0B9A\u0BCD\u0B9A", "ch"},  {U"\u0BA4\u0BCD\u0BA4", "th"}, {U"\u0BB1\u0BCD\u0BB1", "tr"},
    {U"\u0BA9\u0BCD\u0BB1", "ndr"}, {U"\u0B9E\u0BCD\u0B9A", "nj"}, {U"\u0B95\u0BCD\u0BB7", "ksh"},
};

// Independent vowels and vowel signs.
constexpr Vowel kTamilVowels[] = {
    {u'\u0B85', "a", "a"},   {u'\u0B86', "a", "a"},   {u'\u0B87', "i", "i"},   {u'\u0B88', "ee", "i"},
    {u'\u0B89', "u", "u"},   {u'\u0B8A', "oo", "oo"}, {u'\u0B8E', "e", "e"},   {u'\u0B8F', "e", "e"},
    {u'\u0B90', "ai", "ai"}, {u'\u0B92', "o", "o"},   {u'\u0B93', "o", "o"},   {u'\u0B94', "au", "au"},
    {u'\u0BBE', "a", "a"},   {u'\u0BBF', "i", "i"},   {u'\u0BC0', "ee", "i"},  {u'\u0BC1', "u", "u"},
    {u'\u0BC2', "oo", "oo"}, {u'\u0BC6', "e", "e"},   {u'\u0BC7', "e", "e"},   {u'\u0BC8', "ai", "ai"},
    {u'\u0BCA', "o", "o"},   {u'\u0BCB', "o", "o"},   {u'\u0BCC', "au", "au"},
};

constexpr char32_t kPulli = 0x0BCD;

// A consonant's three forms: without a vowel (the pulli), before a vowel
// sign, and with its own vowel.
void tamil_forms(std::string& rules, std::string_view before, const std::string& key, std::string_view spelled) {
    rule(rules, before, key + code(kPulli), "", spelled);
    rule(rules, before, key, "$tsign", spelled);
    rule(rules, before, key, "", std::string(spelled) + "a");
}

void tamil_rules(std::string& rules) {
    rules += "$tsign = [\\u0BBE-\\u0BCC\\u0BD7] ;\n";
    rules += "$tw = [\\u0B82-\\u0BCD\\u0BD7] ;\n";
    rules += "$tsonorant = [\\u0B99\\u0B9E\\u0BA3\\u0BA8\\u0BA9\\u0BAE\\u0BAF\\u0BB0\\u0BB2-\\u0BB5] ;\n";
    // The spelling so far ends in a vowel or a nasal.
    rules += "$tvoicing = [aeioumn] ;\n";
    for (const TamilCluster& c : kTamilClusters) tamil_forms(rules, "", codes(c.letters), c.spelled);
    // ஆய் before the vowel signs, which would take its ஆ.
    rule(rules, code(0x0BBE) + code(0x0BAF) + code(kPulli), "", "ai");
    for (const TamilConsonant& c : kTamilConsonants) {
        const std::string key = code(c.code);
        // ங before a k is the n of "ng" (பொங்கல் "pongal").
        if (c.code == u'\u0B99') rule(rules, key + code(kPulli), code(0x0B95), "n");
        if (!c.before_sonorant.empty()) rule(rules, key + code(kPulli), "$tsonorant", c.before_sonorant);
        rule(rules, key + code(kPulli), "", c.plain);
        if (!c.voiced.empty()) {
            rule(rules, "$tvoicing", key, "$tsign", c.voiced);
            rule(rules, "$tvoicing", key, "", std::string(c.voiced) + "a");
        }
        rule(rules, key, "$tsign", c.plain);
        rule(rules, key, "", std::string(c.plain) + "a");
    }
    for (const Vowel& v : kTamilVowels) {
        if (v.inside != v.at_end) rule(rules, code(v.code), "$tw", v.inside);
        rule(rules, code(v.code), "", v.at_end);
    }
    rule(rules, code(kPulli), "", "");
}

// The whole chain: Indian scripts as menus spell them, then ICU's Latin
// for every script and its ASCII for the Latin letters.
std::string spelling_rules() {
    std::string rules;
    rules += "$w = [\\u0900-\\u0963\\u0971-\\u097F\\u200C\\u200D] ;\n";
    rules += "$sign = [\\u093A\\u093B\\u093E-\\u094C\\u094E\\u094F\\u0955-\\u0957\\u0962\\u0963] ;\n";
    // Composed first, so that a vowel written in two parts is one sign; the
    // nukta letters come apart, as a consonant and its nukta.
    rules += ":: NFC ;\n";
    // Gurmukhi's addak doubles the consonant after it.
    rules += "\\u0A71 ([\\u0A15-\\u0A39] \\u0A3C ?) > $1 \\u0A4D $1 ;\n";
    rules += "\\u0A71 > ;\n";
    rules += ":: Null ;\n";
    to_devanagari_rules(rules, kSilentFinalBlocks);
    rules += ":: Null ;\n";
    medial_vowel_rules(rules);
    rules += ":: Null ;\n";
    devanagari_rules(rules, false);
    rules += ":: Null ;\n";
    to_devanagari_rules(rules, kSpokenFinalBlocks);
    rules += ":: Null ;\n";
    devanagari_rules(rules, true);
    rules += ":: Null ;\n";
    tamil_rules(rules);
    rules += ":: Any-Latin ;\n";
    rules += ":: Latin-ASCII ;\n";
    return rules;
}

// Building the transliterator parses its rules and ICU's rule data and
// takes milliseconds, and one instance may not be used by two threads at
// once: one is built on first use and shared under a lock.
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
        UParseError where{};
        const std::string rules = spelling_rules();
        s.instance.reset(icu::Transliterator::createFromRules("Any-MenuASCII", icu::UnicodeString::fromUTF8(rules),
                                                              UTRANS_FORWARD, where, status));
        if (U_FAILURE(status)) {
            // ICU without some of the data the rules name: its own chain.
            status = U_ZERO_ERROR;
            s.instance.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        }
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

std::string spelled(icu::Transliterator& t, icu::UnicodeString text) {
    t.transliterate(text);
    std::string out;
    append_printable_ascii(text, out);
    return out;
}

icu::UnicodeString unicode_of(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Marks and joiners belong to the letter before them.
bool joins_previous(UChar32 c) {
    if (c == 0x200C || c == 0x200D) return true;
    return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

constexpr std::string_view kRupee = "\u20B9";

}  // namespace

std::string ascii_transliteration(std::string_view text) {
    SharedTransliterator& s = shared();
    std::lock_guard guard(s.lock);
    icu::Transliterator* t = instance_locked(s);
    if (t == nullptr) return {};
    return spelled(*t, unicode_of(text));
}

std::string ascii_spelling(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t ascii_end = 0;
    while (ascii_end < text.size() && static_cast<unsigned char>(text[ascii_end]) < 0x80) ++ascii_end;
    if (ascii_end == text.size()) return std::string(text);

    SharedTransliterator& s = shared();
    std::lock_guard guard(s.lock);
    icu::Transliterator* t = instance_locked(s);
    // Ill-formed bytes come out of the conversion as U+FFFD, which has no
    // spelling and so prints as one '?'.
    auto spellable = [&](std::string_view part) { return t != nullptr && !spelled(*t, unicode_of(part)).empty(); };

    // A run of spellable characters waits here and is spelled whole, so
    // that a script whose letters change by their neighbours (a vowel at a
    // word's end, a conjunct) reads as a word.
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        std::string word = t == nullptr ? std::string() : spelled(*t, unicode_of(run));
        out += word.empty() ? std::string("?") : word;
        run.clear();
    };

    // A part of the text outside ASCII: spelled with its neighbours, left
    // out when it is a mark that adds nothing ("e" and a combining acute
    // show as "e"), else one '?'.
    auto take = [&](std::string_view part) {
        if (spellable(part)) {
            run.append(part);
            return;
        }
        if (joins_previous(unicode_of(part).char32At(0))) return;
        flush();
        out.push_back('?');
    };

    // Each user-perceived character (a letter with its marks) is spelled,
    // or refused, as one; ASCII and the rupee sign in one print as
    // themselves, and what lies between them is taken on its own.
    for (const std::string_view character : user_characters(text)) {
        const bool has_ascii = std::any_of(character.begin(), character.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!has_ascii && character.find(kRupee) == std::string_view::npos) {
            take(character);
            continue;
        }
        std::size_t i = 0;
        while (i < character.size()) {
            const std::string_view rest = character.substr(i);
            if (static_cast<unsigned char>(rest.front()) < 0x80) {
                flush();
                out.push_back(rest.front());
                ++i;
            } else if (rest.starts_with(kRupee)) {
                flush();
                out += "Rs.";
                i += kRupee.size();
            } else {
                std::size_t j = 1;
                while (j < rest.size() && static_cast<unsigned char>(rest[j]) >= 0x80 &&
                       !rest.substr(j).starts_with(kRupee)) {
                    ++j;
                }
                take(rest.substr(0, j));
                i += j;
            }
        }
    }
    flush();
    return out;
}

}  // namespace plivon::base
