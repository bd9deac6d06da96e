/*
 * Checks the text side of the metadata layer: rename patterns and defaults, and the readers and
 * writers for key, energy and track number text. Apart from the defaults, the tests run tables of
 * input and expected result, with a scoped trace naming the failing row. The parsers report
 * unreadable text as an empty optional, so the tables mix accepted spellings with near misses that
 * mark where each grammar ends. No audio file is touched.
 */
#include "tags/metadata.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

TEST(Vocabulary, PatternsAndDefaults)
{
    EXPECT_EQ(metadata::PATTERNS.front().first, "Tên file - Key - Tempo");
    EXPECT_EQ(metadata::PATTERNS.back().second, "{filename} {filename} - {energy} - {key} - {filename}");
    // An unknown label falls back to a usable template instead of failing, so a caller gets no
    // signal that the label was wrong.
    EXPECT_EQ(metadata::pattern_template("no such pattern"), "{filename} - {key} - {bpm}");
    EXPECT_EQ(metadata::pattern_template("Key - Tên file"), "{key} - {filename}");
    const metadata::BatchRenameSpec spec;
    EXPECT_EQ(spec.mode, "template");
    EXPECT_EQ(spec.template_, "{title} - {artist}");
    EXPECT_EQ(spec.start_number, 1);
    EXPECT_EQ(spec.number_width, 3);
    EXPECT_EQ(spec.key_format, "camelot");
    EXPECT_EQ(spec.energy_format, "numeric");
    const metadata::EditableMetadata m;
    EXPECT_TRUE(m.title.empty());
    EXPECT_FALSE(m.cover_data.has_value());
    EXPECT_TRUE(m.cover_mime.empty());
}

// Spellings are folded to one form: case, leading zeros and outer spaces are dropped, and flats
// become sharps, so "Eb" gives root D# and code 5B. A capital M still means minor: "AM" is 8A, not
// 11B.
TEST(ParseKey, CodesAndNames)
{
    struct Case {
        const char* text;
        const char* root;
        const char* mode;
        const char* code;
        const char* name;
    };
    for (const Case& c : {
             Case{"8A", "A", "minor", "8A", "A Minor"},
             Case{"08a", "A", "minor", "8A", "A Minor"},
             Case{"12B", "E", "major", "12B", "E Major"},
             Case{"1a", "G#", "minor", "1A", "G# Minor"},
             Case{"C#m", "C#", "minor", "12A", "C# Minor"},
             Case{"c# min", "C#", "minor", "12A", "C# Minor"},
             Case{"C\u266Fm", "C#", "minor", "12A", "C# Minor"},
             Case{"Eb", "D#", "major", "5B", "D# Major"},
             Case{"Dbmaj", "C#", "major", "3B", "C# Major"},
             Case{"bbm", "A#", "minor", "3A", "A# Minor"},
             Case{"AM", "A", "minor", "8A", "A Minor"},
             Case{"A major", "A", "major", "11B", "A Major"},
             Case{" D\u266D ", "C#", "major", "3B", "C# Major"},
         }) {
        SCOPED_TRACE(c.text);
        const auto key = metadata::_parse_key(c.text);
        // Must be an ASSERT, since the next check dereferences the optional; a failure here ends
        // the test and skips the remaining rows.
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(*key, (metadata::ParsedKey{c.root, c.mode, c.code, c.name}));
    }
    // Codes run from 1 to 12, and a name must match in full: the trailing 7 in "Am7" is enough to
    // reject it.
    for (const char* text : {"13A", "0A", "H", "Am7", "A-minor", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(metadata::_parse_key(text).has_value());
    }
    // E# raises an error instead of returning empty, so callers must handle both outcomes.
    EXPECT_THROW(metadata::_parse_key("E#"), errors::KeyError);
}

// With the second argument true, a bare value such as "7" or "AAA" is refused and only text led by
// the energy word counts. Scores outside 1 to 10 are empty either way.
TEST(ParseEnergyText, MarkerOptionalAndRequired)
{
    struct Case {
        const char* text;
        std::optional<int> optional_marker;
        std::optional<int> required_marker;
    };
    for (const Case& c : {
             Case{"Energy: 7", 7, 7}, Case{"energy=7", 7, 7}, Case{"ENERGY 7", 7, 7}, Case{"Energy : 7", 7, 7},
             Case{"7", 7, std::nullopt}, Case{"energy: aa", 6, 6}, Case{"A+", 4, std::nullopt},
             Case{"AAA", 9, std::nullopt}, Case{"Energy: A-", 1, 1}, Case{"  10 ", 10, std::nullopt},
             Case{"Energy: 0", std::nullopt, std::nullopt}, Case{"11", std::nullopt, std::nullopt},
             Case{"7.5", std::nullopt, std::nullopt}, Case{"Energy: 7 (AA)", std::nullopt, std::nullopt},
             Case{"Energy:", std::nullopt, std::nullopt}, Case{"A", std::nullopt, std::nullopt},
             Case{"", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(metadata::_parse_energy_text(c.text), c.optional_marker);
        EXPECT_EQ(metadata::_parse_energy_text(c.text, true), c.required_marker);
    }
}

TEST(FormatKivoEnergy, NumericAndLetterForms)
{
    struct Case {
        std::optional<int> score;
        const char* format;
        const char* text;
    };
    // Unrecognised formats, "codes" among them, print the number. Letters cover a limited range,
    // so 11 becomes a dash, while the numeric form prints it unchanged.
    for (const Case& c : {
             Case{std::nullopt, "numeric", ""}, Case{std::nullopt, "letter", ""}, Case{7, "", "7"},
             Case{7, "numeric", "7"}, Case{7, "Letter", "AA"}, Case{7, "code", "AA"}, Case{10, "letters", "AAA"},
             Case{3, "letter", "A-"}, Case{11, "letter", "\u2014"}, Case{11, "numeric", "11"}, Case{7, "codes", "7"},
         }) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.score ? std::to_string(*c.score) : "none"));
        EXPECT_EQ(metadata::format_kivo_energy(c.score, c.format), c.text);
    }
    EXPECT_EQ(metadata::energy_marker_text(metadata::format_kivo_energy(7, "letter")), "Energy: AA");
    // Letters lose precision: 7 is written as AA, and AA reads back as 6.
    EXPECT_EQ(metadata::_parse_energy_text("Energy: AA", true), 6);
}

TEST(ParseTrackNumber, Forms)
{
    using Pair = std::optional<std::pair<int, int>>;
    struct Case {
        const char* text;
        Pair expected;
    };
    // A missing total is stored as 0, so "7" gives {7, 0}, but a slash with nothing after it is
    // rejected. "0" is a valid result, distinct from empty.
    for (const Case& c : {
             Case{"3/12", Pair{{3, 12}}}, Case{" 7 ", Pair{{7, 0}}}, Case{"07 / 09", Pair{{7, 9}}},
             Case{"0", Pair{{0, 0}}}, Case{"\u0663", Pair{{3, 0}}},  // Arabic-Indic three
             Case{"", std::nullopt}, Case{"1/", std::nullopt}, Case{"A1", std::nullopt},
             Case{"3 of 12", std::nullopt}, Case{"3/12/1", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(metadata::_parse_track_number(c.text), c.expected);
    }
}

}  // namespace
