/*
 * Checks the conversion between musical keys and wheel codes such as 8A, in both directions. The
 * tables are tested first for completeness and for the musical relations between neighbours, then
 * each conversion with its accepted spellings and its errors. A final round trip through all 24
 * keys ties the two directions together.
 */
#include "shared/camelot.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

TEST(Camelot, TablesCoverEveryCodeOnceInNoteOrder)
{
    // A set drops duplicates, so 24 entries after 12 major and 12 minor insertions prove that no
    // code occurs twice.
    std::set<std::string> codes;
    for (std::size_t i = 0; i < camelot::NOTE_NAMES.size(); ++i) {
        EXPECT_EQ(camelot::MAJOR_CAMELOT[i].first, camelot::NOTE_NAMES[i]);
        EXPECT_EQ(camelot::MINOR_CAMELOT[i].first, camelot::NOTE_NAMES[i]);
        EXPECT_EQ(camelot::MAJOR_CAMELOT[i].second.back(), 'B');
        EXPECT_EQ(camelot::MINOR_CAMELOT[i].second.back(), 'A');
        codes.insert(std::string(camelot::MAJOR_CAMELOT[i].second));
        codes.insert(std::string(camelot::MINOR_CAMELOT[i].second));
    }
    EXPECT_EQ(codes.size(), 24u);
    // A fifth up adds one to the wheel number; the relative minor shares its major's number.
    for (std::size_t root = 0; root < 12; ++root) {
        // stoi stops at the first character that is not a digit, so 8B is read as 8.
        const int number = std::stoi(std::string(camelot::MAJOR_CAMELOT[root].second));
        const int next = std::stoi(std::string(camelot::MAJOR_CAMELOT[(root + 7) % 12].second));
        // Seven semitones make a fifth, and the remainder wraps the wheel: E is 12, and 12 % 12 +
        // 1 gives 1 for B.
        EXPECT_EQ(next, number % 12 + 1) << camelot::NOTE_NAMES[root];
        // The relative minor lies nine semitones up: C major is 8B and A minor is 8A.
        EXPECT_EQ(std::stoi(std::string(camelot::MINOR_CAMELOT[(root + 9) % 12].second)), number);
    }
}

TEST(Camelot, ToCamelotAndModeTest)
{
    // The rows fit a test for the prefix min without regard to case. Whatever fails it counts as
    // major, even m, an empty mode or minor after a blank, so a misspelt mode raises no error.
    struct Case {
        const char* root;
        const char* mode;
        const char* code;
    } cases[] = {
        {"A", "minor", "8A"}, {"C", "major", "8B"},  {"C#", "minor", "12A"}, {"B", "major", "1B"},
        {"A", "MINOR", "8A"}, {"A", "Min", "8A"},    {"A", "m", "11B"},      {"A", "", "11B"},
        {"A", " minor", "11B"}, {"A", "minorish", "8A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + "/" + c.mode);
        EXPECT_EQ(camelot::to_camelot(c.root, c.mode), c.code);
    }
}

TEST(Camelot, ToCamelotRejectsRootsOutsideTheTable)
{
    for (const char* root : {"a", "Bb", "A ", "", "H"}) {
        SCOPED_TRACE(root);
        try {
            camelot::to_camelot(root, "minor");
            FAIL() << "no error";
        } catch (const errors::KeyError& e) {
            // The message is the bare root with nothing added, even when it is empty.
            EXPECT_EQ(std::string(e.what()), root);
        }
    }
}

TEST(Camelot, DisplayKeyNeitherValidatesNorConverts)
{
    EXPECT_EQ(camelot::display_key("A", "minor"), "A Minor");
    EXPECT_EQ(camelot::display_key("F#", "major"), "F# Major");
    EXPECT_EQ(camelot::display_key("A", "m"), "A Major");
    EXPECT_EQ(camelot::display_key("", "minor"), " Minor");
    EXPECT_EQ(camelot::display_key("Db", "major"), "Db Major");
}

TEST(Camelot, FromCamelotNormalisesBlanksCaseAndLeadingZeros)
{
    // For example, 08b between blanks loses the blanks and the zero and is raised to 8B, which is
    // C major. The last literal is split in two because a hex escape would otherwise take in the 5
    // and the a that follow.
    struct Case {
        const char* code;
        const char* root;
        const char* mode;
    } cases[] = {
        {"8A", "A", "minor"},  {" 08b ", "C", "major"}, {"12A", "C#", "minor"}, {"01A", "G#", "minor"},
        {"008A", "A", "minor"}, {"\t1b\n", "B", "major"}, {"\xC2\xA0" "5a", "C", "minor"},  // no-break space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto [root, mode] = camelot::from_camelot(c.code);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(mode, c.mode);
    }
}

TEST(Camelot, FromCamelotRejectsOtherTextWithTheUntouchedInput)
{
    // Blanks are removed only at the ends, so 8 A fails. The row with 13a in blanks shows that the
    // message quotes the input as given, not its trimmed and capitalised form.
    for (const char* code : {"13A", "8C", "A8", "8 A", "0", "", " 13a ", "8m", "Am"}) {
        SCOPED_TRACE(code);
        try {
            camelot::from_camelot(code);
            FAIL() << "no error";
        } catch (const errors::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Mã Deckmark không hợp lệ: ") + code);
        }
    }
}

TEST(Camelot, EveryKeyRoundTrips)
{
    for (auto root : camelot::NOTE_NAMES) {
        for (const char* mode : {"minor", "major"}) {
            SCOPED_TRACE(std::string(root) + " " + mode);
            const auto [back_root, back_mode] = camelot::from_camelot(camelot::to_camelot(root, mode));
            EXPECT_EQ(back_root, root);
            EXPECT_EQ(back_mode, mode);
        }
    }
}

}  // namespace
