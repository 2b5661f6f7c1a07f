// Where texts are broken into lines, and what a user-perceived character is.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text_breaks.hpp"

namespace plivon::base {
namespace {

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

TEST(WrapLines, Cases) {
    const struct {
        const char* what;
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"a text that fits is its one line", "Paneer Tikka", 12, {"Paneer Tikka"}},
        {"an empty text is one empty line", "", 5, {""}},
        {"no line of no width", "Tea", 0, {}},
        {"broken between words",
         "Butter Garlic Naan with Extra Cheese and Chilli",
         20,
         {"Butter Garlic Naan", "with Extra Cheese", "and Chilli"}},
        {"blanks at a break dropped, blanks inside a line kept", "Tea  with   milk", 9, {"Tea  with", "milk"}},
        {"a word longer than a line is cut; its last part takes the next word", "abcdefg hi", 5, {"abcde", "fg hi"}},
        {"a line may end after a hyphen", "Well-done steak", 6, {"Well-", "done", "steak"}},
        {"before an opening bracket, never after it",
         "Paneer Butter Masala (Half Plate with Extra Gravy)",
         20,
         {"Paneer Butter Masala", "(Half Plate with", "Extra Gravy)"}},
        // Thai writes no blanks between words: ICU's dictionary finds them.
        {"Thai words",
         "\u0E02\u0E49\u0E32\u0E27\u0E1C\u0E31\u0E14\u0E01\u0E38\u0E49\u0E07",
         7,
         {"\u0E02\u0E49\u0E32\u0E27\u0E1C\u0E31\u0E14", "\u0E01\u0E38\u0E49\u0E07"}},
        // पनीर is प, नी and र: a cut by scalar values would leave the sign ी
        // at the start of a line of its own.
        {"a cut keeps a letter with its vowel sign",
         "\u092A\u0928\u0940\u0930",
         2,
         {"\u092A", "\u0928\u0940", "\u0930"}},
        {"a character wider than the line is cut between its scalar values", "\u0928\u0940", 1, {"\u0928", "\u0940"}},
    };
    for (const auto& c : cases) EXPECT_EQ(as_strings(wrap_lines(c.text, c.width)), c.lines) << c.what;
}

// A column whose first line starts further right (after a wide quantity).
TEST(WrapLines, AShorterFirstLine) {
    const struct {
        const char* what;
        std::string text;
        std::size_t first, width;
        std::vector<std::string> lines;
    } cases[] = {
        {"a text that fits the first line is its one line", "Dal Makhani", 11, 20, {"Dal Makhani"}},
        {"the first line holds less, the others their whole width",
         "Paneer Tikka Masala with Rice",
         15,
         20,
         {"Paneer Tikka", "Masala with Rice"}},
        {"a first word too long for the first line starts the second",
         "Thiruvananthapuram Meals",
         15,
         20,
         {"", "Thiruvananthapuram", "Meals"}},
        {"a first word longer than any line is cut at the whole width",
         "abcdefghij kl",
         3,
         6,
         {"", "abcdef", "ghij", "kl"}},
        {"a first line of no width", "Tea", 0, 20, {"", "Tea"}},
        {"an empty text is one empty line", "", 0, 20, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(as_strings(wrap_lines(c.text, c.first, c.width)), c.lines) << c.what;
}

TEST(WrapLines, EveryLineFitsAndNothingButBlanksIsLost) {
    const std::string text = "Chicken 65 Dry (Boneless) - Extra Spicy, with Onion Rings and Lemon Wedges on the side";
    for (std::size_t width = 1; width <= text.size(); ++width) {
        std::string joined;
        for (const std::string_view line : wrap_lines(text, width)) {
            EXPECT_LE(line.size(), width) << width;
            EXPECT_FALSE(line.empty()) << width;
            EXPECT_NE(line.front(), ' ') << width;
            EXPECT_NE(line.back(), ' ') << width;
            joined += line;
        }
        std::string letters;
        for (const char ch : text) {
            if (ch != ' ') letters.push_back(ch);
        }
        std::string joined_letters;
        for (const char ch : joined) {
            if (ch != ' ') joined_letters.push_back(ch);
        }
        EXPECT_EQ(joined_letters, letters) << width;
    }
}

// Each thread has its own iterators: lines broken on many threads at once
// come out as on one.
TEST(WrapLines, ManyThreadsAtOnce) {
    const std::string text = "Butter Garlic Naan with Extra Cheese and Chilli";
    const std::vector<std::string> expected = {"Butter Garlic Naan", "with Extra Cheese", "and Chilli"};
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    threads.reserve(wrong.size());
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (as_strings(wrap_lines(text, 20)) != expected) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const int w : wrong) EXPECT_EQ(w, 0);
}

TEST(UserCharacters, LettersKeepTheirMarks) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> characters;
    } cases[] = {
        {"empty", "", {}},
        {"ASCII", "ab", {"a", "b"}},
        {"a vowel sign with its consonant", "\u092A\u0928\u0940\u0930", {"\u092A", "\u0928\u0940", "\u0930"}},
        {"a combining accent with its letter", "Cre\u0300me", {"C", "r", "e\u0300", "m", "e"}},
        {"CR LF is one", "a\r\nb", {"a", "\r\n", "b"}},
        {"a flag is one", "\U0001F1EE\U0001F1F3!", {"\U0001F1EE\U0001F1F3", "!"}},
    };
    for (const auto& c : cases) EXPECT_EQ(as_strings(user_characters(c.text)), c.characters) << c.what;
}

}  // namespace
}  // namespace plivon::base
