#pragma once
// Camelot wheel notation: the one vocabulary for musical keys. A code is the wheel number
// 1..12 (no leading zero) followed by "A" for a minor key or "B" for a major key; a minor
// key and its relative major share the number.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace camelot {

// One table row: root name, Camelot code.
using CodeEntry = std::pair<std::string_view, std::string_view>;

// The twelve pitch-class names, index = pitch class (0 = C). Sharps only.
inline constexpr std::array<std::string_view, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                "F#", "G",  "G#", "A",  "A#", "B"};

// Root name -> code of its major key, in NOTE_NAMES order (which is also the search order).
// Each step of a fifth adds one to the wheel number.
inline constexpr std::array<CodeEntry, 12> MAJOR_CAMELOT = {{
    {"C", "8B"}, {"C#", "3B"}, {"D", "10B"}, {"D#", "5B"}, {"E", "12B"}, {"F", "7B"},
    {"F#", "2B"}, {"G", "9B"}, {"G#", "4B"}, {"A", "11B"}, {"A#", "6B"}, {"B", "1B"},
}};

// Root name -> code of its minor key, in NOTE_NAMES order. The relative minor lies three
// semitones below its major and shares its number.
inline constexpr std::array<CodeEntry, 12> MINOR_CAMELOT = {{
    {"C", "5A"}, {"C#", "12A"}, {"D", "7A"}, {"D#", "2A"}, {"E", "9A"}, {"F", "4A"},
    {"F#", "11A"}, {"G", "6A"}, {"G#", "1A"}, {"A", "8A"}, {"A#", "3A"}, {"B", "10A"},
}};

// True when `mode` counts as minor: its lower-cased text begins with "min" ("minor", "MIN",
// "Minor"). Anything else, the empty text, "m" and " minor" (leading blank) included, is major.
bool is_minor_mode(std::string_view mode);

// Camelot code of a key ("A", "minor" -> "8A"). `root` must be one of NOTE_NAMES exactly
// (case-sensitive, untrimmed, no flats). Throws errors::KeyError carrying the root text otherwise.
std::string to_camelot(std::string_view root, std::string_view mode);

// Display form "<root> Minor" / "<root> Major" ("A Minor", "C# Major"). The root is not checked.
// Never throws.
std::string display_key(std::string_view root, std::string_view mode);

// (root name, "minor" | "major") of a code. Accepts blanks around the code, lower case and
// leading zeros (" 08b " -> ("C", "major")); nothing else (no inner blanks, no key names).
// Throws errors::ValueError "Mã Deckmark không hợp lệ: <code as passed>" for any other text.
std::pair<std::string, std::string> from_camelot(std::string_view code);

}  // namespace camelot
