// Dish names in Indian scripts as a printer that draws only ASCII spells
// them: as menus write them, not in the scholars' spelling ("dal makhani",
// not "dala makhani"; "sambar", not "campar"), while every other script
// keeps ICU's spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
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

// Each dish in its script, as it prints, how Indian menus commonly write
// it, and how many letters apart the two are.
struct Dish {
    const char* text;
    const char* printed;
    const char* menu;
    std::size_t distance;
};

constexpr Dish kHindiDishes[] = {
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
    {"\u0930\u0938\u0917\u0941\u0932\u094D\u0932\u093E", "rasgulla", "rasgulla", 0},  // रसगुल्ला
    {"\u092C\u093F\u0930\u092F\u093E\u0928\u0940", "biryani", "biryani", 0},  // बिरयानी
    {"\u0924\u0902\u0926\u0942\u0930\u0940 \u091A\u093F\u0915\u0928", "tandoori chikan", "tandoori chicken",
     2},  // तंदूरी चिकन
    {"\u092A\u0928\u0940\u0930 \u091F\u093F\u0915\u094D\u0915\u093E", "paneer tikka", "paneer tikka", 0},  // पनीर टिक्का
    {"\u092E\u091F\u0930 \u092A\u0928\u0940\u0930", "matar paneer", "matar paneer", 0},  // मटर पनीर
    {"\u0926\u093E\u0932 \u0924\u0921\u093C\u0915\u093E", "dal tarka", "dal tadka", 1},  // दाल तड़का
    {"\u092E\u0932\u093E\u0908 \u0915\u094B\u092B\u093C\u094D\u0924\u093E", "malai kofta", "malai kofta",
     0},  // मलाई कोफ़्ता
    {"\u092E\u0932\u093E\u0908 \u0915\u094B\u092B\u094D\u0924\u093E", "malai kofta", "malai kofta", 0},  // मलाई कोफ्ता
    {"\u0906\u0932\u0942 \u092A\u0930\u093E\u0920\u093E", "aloo paratha", "aloo paratha", 0},  // आलू पराठा
    {"\u0932\u0938\u094D\u0938\u0940", "lassi", "lassi", 0},  // लस्सी
    {"\u0916\u0940\u0930", "kheer", "kheer", 0},  // खीर
    {"\u092D\u093F\u0902\u0921\u0940 \u092E\u0938\u093E\u0932\u093E", "bhindi masala", "bhindi masala",
     0},  // भिंडी मसाला
    {"\u092C\u0948\u0902\u0917\u0928 \u092D\u0930\u094D\u0924\u093E", "baingan bharta", "baingan bharta",
     0},  // बैंगन भर्ता
    {"\u092A\u0942\u0930\u0940 \u0938\u092C\u094D\u091C\u093C\u0940", "poori sabzi", "poori sabzi", 0},  // पूरी सब्ज़ी
    {"\u0907\u0921\u0932\u0940", "idli", "idli", 0},  // इडली
    {"\u0930\u093E\u091C\u092E\u093E \u091A\u093E\u0935\u0932", "rajma chaval", "rajma chawal", 1},  // राजमा चावल
    {"\u0915\u0922\u093C\u0940 \u092A\u0915\u094B\u0921\u093C\u093E", "karhi pakora", "kadhi pakora", 1},  // कढ़ी पकोड़ा
    {"\u092E\u093E\u0901 \u0915\u0940 \u0926\u093E\u0932", "man ki dal", "maa ki dal", 1},  // माँ की दाल
    {"\u0935\u093F\u0936\u0947\u0937 \u0925\u093E\u0932\u0940", "vishesh thali", "vishesh thali", 0},  // विशेष थाली
    {"\u0928\u0935\u0930\u0924\u0928 \u0915\u094B\u0930\u092E\u093E", "navratan korma", "navratan korma",
     0},  // नवरतन कोरमा
    {"\u0932\u091A\u094D\u091B\u093E \u092A\u0930\u093E\u0920\u093E", "lachha paratha", "lachha paratha",
     0},  // लच्छा पराठा
    {"\u0905\u092E\u0943\u0924\u0938\u0930\u0940 \u0915\u0941\u0932\u091A\u093E", "amritsari kulcha",
     "amritsari kulcha", 0},  // अमृतसरी कुलचा
    {"\u0938\u0930\u0938\u094B\u0902 \u0915\u093E \u0938\u093E\u0917", "sarson ka sag", "sarson ka saag",
     1},  // सरसों का साग
    {"\u0917\u093E\u091C\u0930 \u0915\u093E \u0939\u0932\u0935\u093E", "gajar ka halva", "gajar ka halwa",
     1},  // गाजर का हलवा
    {"\u0930\u092C\u0921\u093C\u0940", "rabri", "rabri", 0},  // रबड़ी
    {"\u0916\u093F\u091A\u0921\u093C\u0940", "khichri", "khichdi", 1},  // खिचड़ी
    {"\u092E\u0936\u0930\u0942\u092E \u092E\u0938\u093E\u0932\u093E", "mashroom masala", "mushroom masala",
     1},  // मशरूम मसाला
    {"\u0909\u092A\u092E\u093E", "upma", "upma", 0},  // उपमा
    {"\u091C\u0932\u091C\u0940\u0930\u093E", "jaljeera", "jaljeera", 0},  // जलजीरा
    {"\u0930\u093E\u092F\u0924\u093E", "rayta", "raita", 1},  // रायता
};
constexpr Dish kTamilDishes[] = {
    {"\u0B9A\u0BBE\u0BAE\u0BCD\u0BAA\u0BBE\u0BB0\u0BCD", "sambar", "sambar", 0},  // சாம்பார்
    {"\u0BAE\u0B9A\u0BBE\u0BB2\u0BBE \u0BA4\u0BCB\u0B9A\u0BC8", "masala thosai", "masala dosai", 2},  // மசாலா தோசை
    {"\u0BAE\u0BC6\u0BA4\u0BC1 \u0BB5\u0B9F\u0BC8", "medhu vadai", "medu vadai", 1},  // மெது வடை
    {"\u0B87\u0B9F\u0BCD\u0BB2\u0BBF", "idli", "idli", 0},  // இட்லி
    {"\u0BA4\u0BAF\u0BBF\u0BB0\u0BCD \u0B9A\u0BBE\u0BA4\u0BAE\u0BCD", "thayir sadham", "thayir sadam", 1},  // தயிர் சாதம்
    {"\u0BB5\u0BC6\u0BA3\u0BCD \u0BAA\u0BCA\u0B99\u0BCD\u0B95\u0BB2\u0BCD", "ven pongal", "ven pongal",
     0},  // வெண் பொங்கல்
    {"\u0BAE\u0BBF\u0BB3\u0B95\u0BC1 \u0BB0\u0B9A\u0BAE\u0BCD", "milagu rasam", "milagu rasam", 0},  // மிளகு ரசம்
    {"\u0B89\u0BAA\u0BCD\u0BAA\u0BC1\u0BAE\u0BBE", "uppuma", "uppuma", 0},  // உப்புமா
    {"\u0B95\u0BC7\u0B9A\u0BB0\u0BBF", "kesari", "kesari", 0},  // கேசரி
    {"\u0B85\u0BB5\u0BBF\u0BAF\u0BB2\u0BCD", "aviyal", "aviyal", 0},  // அவியல்
    {"\u0BA4\u0BC7\u0B99\u0BCD\u0B95\u0BBE\u0BAF\u0BCD \u0B9A\u0BBE\u0BA4\u0BAE\u0BCD", "thengai sadham",
     "thengai sadam", 1},  // தேங்காய் சாதம்
    {"\u0B95\u0BCA\u0BA4\u0BCD\u0BA4\u0BC1 \u0BAA\u0BB0\u0BCB\u0B9F\u0BCD\u0B9F\u0BBE", "kothu parotta",
     "kothu parotta", 0},  // கொத்து பரோட்டா
    {"\u0BAE\u0BCB\u0BB0\u0BCD \u0B95\u0BC1\u0BB4\u0BAE\u0BCD\u0BAA\u0BC1", "mor kuzhambu", "mor kuzhambu",
     0},  // மோர் குழம்பு
    {"\u0BAA\u0BB0\u0BC1\u0BAA\u0BCD\u0BAA\u0BC1 \u0BB5\u0B9F\u0BC8", "paruppu vadai", "paruppu vadai",
     0},  // பருப்பு வடை
    {"\u0B95\u0BC2\u0B9F\u0BCD\u0B9F\u0BC1", "koottu", "kootu", 1},  // கூட்டு
    {"\u0BAA\u0BBE\u0BAF\u0B9A\u0BAE\u0BCD", "payasam", "payasam", 0},  // பாயசம்
    {"\u0B9A\u0BC1\u0BA3\u0BCD\u0B9F\u0BB2\u0BCD", "sundal", "sundal", 0},  // சுண்டல்
    {"\u0B86\u0BAA\u0BCD\u0BAA\u0BAE\u0BCD", "appam", "appam", 0},  // ஆப்பம்
    {"\u0B95\u0BCA\u0BB4\u0BC1\u0B95\u0BCD\u0B95\u0B9F\u0BCD\u0B9F\u0BC8", "kozhukkattai", "kozhukattai",
     1},  // கொழுக்கட்டை
};
constexpr Dish kBengaliDishes[] = {
    {"\u09AE\u09BE\u099B\u09C7\u09B0 \u099D\u09CB\u09B2", "machher jhol", "macher jhol", 1},  // মাছের ঝোল
    {"\u099A\u09BF\u0982\u09A1\u09BC\u09BF \u09AD\u09BE\u09AA\u09BE", "chingri bhapa", "chingri bhapa",
     0},  // চিংড়ি ভাপা
    {"\u09B2\u09BE\u0989 \u099A\u09BF\u0982\u09A1\u09BC\u09BF", "lau chingri", "lau chingri", 0},  // লাউ চিংড়ি
    {"\u09B8\u09A8\u09CD\u09A6\u09C7\u09B6", "sandesh", "sandesh", 0},  // সন্দেশ
    {"\u09AC\u09C7\u0997\u09C1\u09A8 \u09AD\u09BE\u099C\u09BE", "begun bhaja", "begun bhaja", 0},  // বেগুন ভাজা
    {"\u09B2\u09C1\u099A\u09BF", "luchi", "luchi", 0},  // লুচি
    {"\u09AE\u09BF\u09B7\u09CD\u099F\u09BF \u09A6\u0987", "mishti dai", "mishti doi", 1},  // মিষ্টি দই
    {"\u0986\u09B2\u09C1\u09B0 \u09A6\u09AE", "alur dam", "alur dom", 1},  // আলুর দম
    {"\u09B6\u09C1\u0995\u09CD\u09A4\u09CB", "shukto", "shukto", 0},  // শুক্তো
    {"\u09A7\u09CB\u0995\u09BE\u09B0 \u09A1\u09BE\u09B2\u09A8\u09BE", "dhokar dalna", "dhokar dalna",
     0},  // ধোকার ডালনা
    {"\u099D\u09BE\u09B2\u09AE\u09C1\u09A1\u09BC\u09BF", "jhalmuri", "jhalmuri", 0},  // ঝালমুড়ি
    {"\u09AA\u09BE\u099F\u09BF\u09B8\u09BE\u09AA\u099F\u09BE", "patisapta", "patishapta", 1},  // পাটিসাপটা
    {"\u099A\u09AE\u099A\u09AE", "chamcham", "chamcham", 0},  // চমচম
    {"\u09B0\u09B8\u0997\u09CB\u09B2\u09CD\u09B2\u09BE", "rasgolla", "rosogolla", 2},  // রসগোল্লা
    {"\u0995\u09B7\u09BE \u09AE\u09BE\u0982\u09B8", "kasha mangs", "kosha mangsho", 3},  // কষা মাংস
};

// Each dish prints as its row says, that print is the row's distance from
// the menu's spelling, and of every 10 dishes at least `per_ten` print
// within one letter of it.
void expect_menu_spellings(std::span<const Dish> dishes, std::size_t at_least, std::size_t per_ten) {
    std::size_t within_one = 0;
    for (const Dish& d : dishes) {
        const std::string printed = ascii_spelling(d.text);
        EXPECT_EQ(printed, d.printed) << d.menu;
        const std::size_t distance = edit_distance(printed, d.menu);
        EXPECT_EQ(distance, d.distance) << printed << " / " << d.menu;
        if (distance <= 1) ++within_one;
    }
    EXPECT_GE(dishes.size(), at_least);
    EXPECT_GE(within_one * 10, dishes.size() * per_ten) << within_one << " of " << dishes.size();
}

TEST(MenuSpelling, HindiDishesAsMenusWriteThem) { expect_menu_spellings(kHindiDishes, 20, 9); }
TEST(MenuSpelling, TamilDishesAsMenusWriteThem) { expect_menu_spellings(kTamilDishes, 10, 8); }
TEST(MenuSpelling, BengaliDishesAsMenusWriteThem) { expect_menu_spellings(kBengaliDishes, 5, 8); }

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
        {"a nukta's flap is r, and its aspirate rh", "\u092A\u0915\u094B\u0921\u093C\u093E \u0915\u0922\u093C\u0940",
         "pakora karhi"},  // पकोड़ा कढ़ी
        {"a ph without a vowel is f", "\u0915\u094B\u092B\u094D\u0924\u093E \u0938\u093E\u092B",
         "kofta saf"},  // कोफ्ता साफ
        {"a ph with a vowel stays", "\u092B\u0941\u0932\u094D\u0915\u093E", "phulka"},  // फुल्का
        {"the vowel inside a word is dropped between a vowel and a consonant with one",
         "\u0930\u093E\u091C\u092E\u093E \u0915\u094B\u0930\u092E\u093E \u0907\u0921\u0932\u0940",
         "rajma korma idli"},  // राजमा कोरमा इडली
        {"after a consonant that lost its vowel the next one keeps its own",
         "\u0928\u0935\u0930\u0924\u0928 \u091A\u091F\u092A\u091F\u093E", "navratan chatpata"},  // नवरतन चटपटा
        {"a nasal mark belongs to the vowel before it", "\u091A\u093F\u0902\u0917\u0921\u093C\u0940",
         "chingri"},  // चिंगड़ी
        {"kept before a consonant without a vowel, and at the start", "\u092E\u091F\u0930 \u0915\u092E\u0932",
         "matar kamal"},  // मटर कमल
        {"kept after an aspirate", "\u092E\u0916\u0928\u0940 \u092E\u0920\u0930\u0940",
         "makhani mathari"},  // मखनी मठरी
        {"ng before a velar is n", "\u0917\u0919\u094D\u0917\u093E \u0935\u093E\u0919\u094D\u092E\u092F",
         "ganga vangmay"},  // गङ्गा वाङ्मय
        {"chchh is chh", "\u0932\u091A\u094D\u091B\u093E", "lachha"},  // लच्छा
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
        {"Gujarati, a vowel dropped inside a word", "\u0A96\u0AAE\u0AA3 \u0AA2\u0ACB\u0A95\u0AB3\u0ABE",
         "khaman dhokla"},  // ખમણ ઢોકળા
        {"Bengali anusvara is ng, its flap r", "\u099A\u09BF\u0982\u09A1\u09BC\u09BF \u09AC\u09BE\u0982\u09B2\u09BE",
         "chingri bangla"},  // চিংড়ি বাংলা
        {"Odia keeps the final vowel", "\u0B2A\u0B16\u0B3E\u0B33", "pakhala"},  // ପଖାଳ
        {"Odia keeps the vowel inside a word and writes its flap d",
         "\u0B1B\u0B47\u0B28\u0B3E \u0B2A\u0B4B\u0B21\u0B3C", "chhena poda"},  // ଛେନା ପୋଡ଼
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

// Tamil's own rules, each against what ICU's letters would give.
TEST(MenuSpelling, TamilRules) {
    const struct {
        const char* rule;
        const char* text;
        const char* printed;
    } cases[] = {
        {"a stop between vowels is voiced",
         "\u0BB5\u0B9F\u0BC8 \u0BAE\u0BBF\u0BB3\u0B95\u0BC1 \u0BAE\u0BC6\u0BA4\u0BC1",
         "vadai milagu medhu"},  // வடை மிளகு மெது (ICU: vatai milaku metu)
        {"and after a nasal",
         "\u0B9A\u0BBE\u0BAE\u0BCD\u0BAA\u0BBE\u0BB0\u0BCD \u0B9A\u0BC1\u0BA3\u0BCD\u0B9F\u0BB2\u0BCD",
         "sambar sundal"},  // சாம்பார் சுண்டல் (campar cuntal)
        {"ng before k is n", "\u0BAA\u0BCA\u0B99\u0BCD\u0B95\u0BB2\u0BCD", "pongal"},  // பொங்கல் (ponkal)
        {"a stop without a vowel before l, m, n, r, y or v is voiced", "\u0B87\u0B9F\u0BCD\u0BB2\u0BBF",
         "idli"},  // இட்லி (itli)
        {"a stop at a word's start, doubled, or after another consonant is not",
         "\u0B95\u0BC7\u0B9A\u0BB0\u0BBF \u0BAA\u0BC1\u0B9F\u0BCD\u0B9F\u0BC1 "
         "\u0BAA\u0BB0\u0BC1\u0BAA\u0BCD\u0BAA\u0BC1 "
         "\u0BA4\u0BAF\u0BBF\u0BB0\u0BCD",
         "kesari puttu paruppu thayir"},  // கேசரி புட்டு பருப்பு தயிர்
        {"ch is s, but ch when doubled and j after nj",
         "\u0BAE\u0B9A\u0BBE\u0BB2\u0BBE \u0BAA\u0B9A\u0BCD\u0B9A\u0B9F\u0BBF \u0B87\u0B9E\u0BCD\u0B9A\u0BBF",
         "masala pachadi inji"},  // மசாலா பச்சடி இஞ்சி (macala paccati iñci)
        {"a doubled th is written once, tr and ndr as said",
         "\u0B95\u0BCA\u0BA4\u0BCD\u0BA4\u0BC1 \u0B95\u0BBE\u0BB1\u0BCD\u0BB1\u0BC1 "
         "\u0B92\u0BA9\u0BCD\u0BB1\u0BC1",
         "kothu katru ondru"},  // கொத்து காற்று ஒன்று
        {"long vowels, zh, and aay as ai",
         "\u0B95\u0BC0\u0BB0\u0BC8 \u0B95\u0BC2\u0B9F\u0BCD\u0B9F\u0BC1 \u0B95\u0BC1\u0BB4\u0BAE\u0BCD\u0BAA\u0BC1 "
         "\u0BA4\u0BC7\u0B99\u0BCD\u0B95\u0BBE\u0BAF\u0BCD",
         "keerai koottu kuzhambu thengai"},  // கீரை கூட்டு குழம்பு தேங்காய்
        {"a Grantha letter", "\u0BB8\u0BCD\u0BB0\u0BC0", "sri"},  // ஸ்ரீ
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_spelling(c.text), c.printed) << c.rule;
}

// Everything else is spelled as before.
TEST(MenuSpelling, OtherScriptsAsBefore) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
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
