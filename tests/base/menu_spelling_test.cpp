// Dish names in Indian scripts as a printer that draws only ASCII spells
// them: as menus write them, not in the scholars' spelling ("dal makhani",
// not "dala makhani"), while every other script keeps ICU's spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/transliterate.hpp"

namespace plivon::base {
namespace {

// Letters to insert, delete or replace to turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Each dish in Devanagari, as it prints, how Indian menus commonly write it,
// and how many letters apart the two are.
struct Dish {
    const char* devanagari;
    const char* printed;
    const char* menu;
    std::size_t distance;
};

constexpr Dish kDishes[] = {
    {"\u0926\u093E\u0932 \u092E\u0916\u0928\u0940", "dal makhani", "dal makhani", 0},  // दाल मखनी
    {"\u0936\u093E\u0939\u0940 \u092A\u0928\u0940\u0930", "shahi paneer", "shahi paneer", 0},  // शाही पनीर
    {"\u0906\u0932\u0942 \u0917\u094B\u092D\u0940", "aloo gobhi", "aloo gobhi", 0},  // आलू गोभी
    {"\u092A\u093E\u0932\u0915 \u092A\u0928\u0940\u0930", "palak paneer", "palak paneer", 0},  // पालक पनीर
    {"\u092C\u091F\u0930 \u091A\u093F\u0915\u0928", "batar chikan", "butter chicken", 5},  // बटर चिकन
    {"\u091A\u093E\u092F", "chay", "chai", 1},  // चाय
    {"\u091A\u0928\u093E \u092E\u0938\u093E\u0932\u093E", "chana masala", "chana masala", 0},  // चना मसाला
    {"\u091B\u094B\u0932\u0947 \u092D\u091F\u0942\u0930\u0947", "chhole bhatoore", "chole bhature", 3},  // छोले भटूरे
    {"\u092A\u093E\u0935 \u092D\u093E\u091C\u0940", "pav bhaji", "pav bhaji", 0},  // पाव भाजी
    {"\u092E\u0938\u093E\u0932\u093E \u0921\u094B\u0938\u093E", "masala dosa", "masala dosa", 0},  // मसाला डोसा
    {"\u0938\u092E\u094B\u0938\u093E", "samosa", "samosa", 0},  // समोसा
    {"\u091C\u0932\u0947\u092C\u0940", "jalebi", "jalebi", 0},  // जलेबी
    {"\u0917\u0941\u0932\u093E\u092C \u091C\u093E\u092E\u0941\u0928", "gulab jamun", "gulab jamun", 0},  // गुलाब जामुन
    {"\u0930\u0938\u0917\u0941\u0932\u094D\u0932\u093E", "rasagulla", "rasgulla", 1},  // रसगुल्ला
    {"\u092C\u093F\u0930\u092F\u093E\u0928\u0940", "birayani", "biryani", 1},  // बिरयानी
    {"\u0924\u0902\u0926\u0942\u0930\u0940 \u091A\u093F\u0915\u0928", "tandoori chikan", "tandoori chicken",
     2},  // तंदूरी चिकन
    {"\u092A\u0928\u0940\u0930 \u091F\u093F\u0915\u094D\u0915\u093E", "paneer tikka", "paneer tikka", 0},  // पनीर टिक्का
    {"\u092E\u091F\u0930 \u092A\u0928\u0940\u0930", "matar paneer", "matar paneer", 0},  // मटर पनीर
    {"\u0926\u093E\u0932 \u0924\u0921\u093C\u0915\u093E", "dal tadaka", "dal tadka", 1},  // दाल तड़का
    {"\u092E\u0932\u093E\u0908 \u0915\u094B\u092B\u093C\u094D\u0924\u093E", "malai kofta", "malai kofta",
     0},  // मलाई कोफ़्ता
    {"\u0906\u0932\u0942 \u092A\u0930\u093E\u0920\u093E", "aloo paratha", "aloo paratha", 0},  // आलू पराठा
    {"\u0932\u0938\u094D\u0938\u0940", "lassi", "lassi", 0},  // लस्सी
    {"\u0916\u0940\u0930", "kheer", "kheer", 0},  // खीर
    {"\u092D\u093F\u0902\u0921\u0940 \u092E\u0938\u093E\u0932\u093E", "bhindi masala", "bhindi masala",
     0},  // भिंडी मसाला
    {"\u092C\u0948\u0902\u0917\u0928 \u092D\u0930\u094D\u0924\u093E", "baingan bharta", "baingan bharta",
     0},  // बैंगन भर्ता
    {"\u092A\u0942\u0930\u0940 \u0938\u092C\u094D\u091C\u093C\u0940", "poori sabzi", "poori sabzi", 0},  // पूरी सब्ज़ी
    {"\u0907\u0921\u0932\u0940", "idali", "idli", 1},  // इडली
    {"\u0930\u093E\u091C\u092E\u093E \u091A\u093E\u0935\u0932", "rajama chaval", "rajma chawal", 2},  // राजमा चावल
    {"\u0915\u0922\u093C\u0940 \u092A\u0915\u094B\u0921\u093C\u093E", "kadhi pakoda", "kadhi pakora", 1},  // कढ़ी पकोड़ा
    {"\u092E\u093E\u0901 \u0915\u0940 \u0926\u093E\u0932", "man ki dal", "maa ki dal", 1},  // माँ की दाल
    {"\u0935\u093F\u0936\u0947\u0937 \u0925\u093E\u0932\u0940", "vishesh thali", "vishesh thali", 0},  // विशेष थाली
};

TEST(MenuSpelling, DevanagariDishesAsMenusWriteThem) {
    std::size_t within_one = 0;
    for (const Dish& d : kDishes) {
        EXPECT_EQ(ascii_spelling(d.devanagari), d.printed) << d.menu;
        EXPECT_EQ(edit_distance(d.printed, d.menu), d.distance) << d.printed << " / " << d.menu;
        if (d.distance <= 1) ++within_one;
    }
    EXPECT_GE(std::size(kDishes), 20u);
    EXPECT_GE(within_one, 15u);
}

// One case per rule of the spelling, each against the letter ICU would
// give instead.
TEST(MenuSpelling, EachRule) {
    const struct {
        const char* rule;
        const char* text;
        const char* printed;
    } cases[] = {
        {"the inherent vowel is silent at a word's end, said inside it", "\u0926\u093E\u0932 \u092E\u0916\u0928\u0940",
         "dal makhani"},
        {"a word's end is also before a hyphen or a digit", "\u0926\u093E\u0932-\u091A\u093E\u0935\u0932 2",
         "dal-chaval 2"},
        {"no vowel after a virama", "\u0926\u093F\u0932\u094D\u0932\u0940", "dilli"},
        {"ch and chh", "\u091A\u093E\u092F \u091B\u094B\u0932\u0947", "chay chhole"},
        {"sh for both", "\u0936\u093E\u0939\u0940 \u0935\u093F\u0936\u0947\u0937", "shahi vishesh"},
        {"a long i is ee inside a word, i at its end", "\u092A\u0928\u0940\u0930 \u0918\u0940", "paneer ghi"},
        {"a long u is oo everywhere", "\u0906\u0932\u0942 \u092A\u0942\u0930\u0940", "aloo poori"},
        {"the independent long vowels too", "\u0908\u0916 \u0908 \u090A", "eekh i oo"},
        {"a nasal mark is n", "\u0924\u0902\u0926\u0942\u0930\u0940 \u092E\u093E\u0901", "tandoori man"},
        {"the nukta letters",
         "\u0915\u093C\u0940\u092E\u093E \u091C\u093C\u0940\u0930\u093E \u092B\u093C\u093E\u0932\u0942\u0926\u093E",
         "keema zeera falooda"},
        {"the nukta letters written in one", "\u0958\u0940\u092E\u093E", "keema"},
        {"ASCII around it stays as it is", "Paneer (\u092A\u0928\u0940\u0930) \u20B9250", "Paneer (paneer) Rs.250"},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_spelling(c.text), c.printed) << c.rule;
}

// The other Indian scripts are put into Devanagari letter for letter and
// spelled by the same rules; those whose languages say the vowel at a
// word's end keep it there.
TEST(MenuSpelling, OtherIndianScripts) {
    const struct {
        const char* script;
        const char* text;
        const char* printed;
    } cases[] = {
        {"Bengali", "\u09AE\u09BE\u099B\u09C7\u09B0 \u099D\u09CB\u09B2", "machher jhol"},  // মাছের ঝোল
        {"Bengali khanda ta", "\u09AD\u09BE\u09CE", "bhat"},  // ভাৎ
        {"Gurmukhi", "\u0A38\u0A3C\u0A3E\u0A39\u0A40 \u0A2A\u0A28\u0A40\u0A30", "shahi paneer"},  // ਸ਼ਾਹੀ ਪਨੀਰ
        {"Gurmukhi sha in one", "\u0A36\u0A3E\u0A39\u0A40", "shahi"},
        {"Gurmukhi addak doubles, tippi is n", "\u0A32\u0A71\u0A38\u0A40 \u0A2A\u0A70\u0A1C\u0A3E\u0A2C\u0A40",
         "lassi panjabi"},  // ਲੱਸੀ ਪੰਜਾਬੀ
        {"Gujarati", "\u0A96\u0AAE\u0AA3 \u0AA2\u0ACB\u0A95\u0AB3\u0ABE", "khaman dhokala"},  // ખમણ ઢોકળા
        {"Odia keeps the final vowel", "\u0B2A\u0B16\u0B3E\u0B33", "pakhala"},  // ପଖାଳ
        {"Odia", "\u0B1B\u0B47\u0B28\u0B3E \u0B2A\u0B4B\u0B21\u0B3C", "chhena poda"},  // ଛେନା ପୋଡ଼
        {"Kannada", "\u0CAE\u0CB8\u0CBE\u0CB2\u0CC6 \u0CA6\u0CCB\u0CB8\u0CC6", "masale dose"},  // ಮಸಾಲೆ ದೋಸೆ
        {"Telugu", "\u0C1A\u0C3F\u0C15\u0C46\u0C28\u0C4D \u0C2C\u0C3F\u0C30\u0C4D\u0C2F\u0C3E\u0C28\u0C40",
         "chiken biryani"},  // చికెన్ బిర్యానీ
        // ICU leaves the chillu letter unspelled and splits the o sign.
        {"Malayalam chillu", "\u0D1A\u0D3F\u0D15\u0D4D\u0D15\u0D7B \u0D15\u0D31\u0D3F", "chikkan kari"},  // ചിക്കൻ കറി
        {"Malayalam o and zh", "\u0D2A\u0D34\u0D02 \u0D2A\u0D4A\u0D30\u0D3F", "pazham pori"},  // പഴം പൊരി
        {"Malayalam anusvara at a word's end", "\u0D05\u0D2A\u0D4D\u0D2A\u0D02", "appam"},  // അപ്പം
        {"Kannada anusvara before b, and before another consonant",
         "\u0CB8\u0CBE\u0C82\u0CAC\u0CBE\u0CB0\u0CCD \u0CAA\u0CCA\u0C82\u0C97\u0CB2\u0CCD",
         "sambar pongal"},  // ಸಾಂಬಾರ್ ಪೊಂಗಲ್
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_spelling(c.text), c.printed) << c.script;
}

// Everything else is spelled as before.
TEST(MenuSpelling, OtherScriptsAsBefore) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"\u0BAE\u0B9A\u0BBE\u0BB2\u0BBE \u0BA4\u0BCB\u0B9A\u0BC8", "macala tocai"},  // மசாலா தோசை
        {"Cr\u00E8me br\u00FBl\u00E9e", "Creme brulee"},
        {"Cre\u0300me", "Creme"},
        {"\u0E44\u0E01\u0E48\u0E1C\u0E31\u0E14", "ki phad"},  // ไก่ผัด
        {"\u5317\u4EAC\u70E4\u9E2D", "bei jing kao ya"},  // 北京烤鸭
        {"\u041F\u0440\u0438\u0432\u0435\u0442", "Privet"},
        {"Tea \U0001F375 \u2615", "Tea ? ?"},
        {"\u20B9 20", "Rs. 20"},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_spelling(c.text), c.printed) << c.printed;
}

}  // namespace
}  // namespace plivon::base
