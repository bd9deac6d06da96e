#pragma once
// Case and white space of text, in the two forms the program needs. Protocol and file
// format text (URL schemes, host names, header fields, digests, thumbprints) changes case
// by ASCII rules alone, so that no other character can turn into an ASCII letter and make
// two different names compare equal. Text a person wrote (tag fields, file names, format
// words) changes case by Unicode rules. All take and give UTF-8; reentrant.

#include <string>
#include <string_view>

namespace text_case {

// 'A'..'Z' to 'a'..'z' (and back); every other byte as it is, whatever the locale.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Without the ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at both ends.
std::string strip(std::string_view text);

// Unicode lower case, upper case and case folding of UTF-8 text; undecodable bytes become
// U+FFFD.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string casefold(std::string_view text);

// ---- text from outside (the service's answers), as code points

// The code points of valid UTF-8 (the JSON reader hands over no other) and back.
std::u32string code_points(std::string_view text);
std::string utf8(std::u32string_view text);
// Unicode White_Space plus the information separators U+001C..U+001F.
bool is_white(char32_t c);
// Characters no outside text shows: the controls (U+0000..U+001F, U+007F..U+009F; those that
// are white space count as white space first), the noncharacters (U+FDD0..U+FDEF and the last
// two code points of every plane, U+xFFFE and U+xFFFF), which the text layout may take for
// line breaks, and what is no character at all (surrogates, past U+10FFFF).
bool is_unshown(char32_t c);
// Without white space (is_white) at both ends.
std::u32string trim_white(std::u32string text);
// Each run of white space one blank, none at either end, the characters no outside text
// shows (is_unshown) left out, cut to `maximum` code points: a text of any length and any
// number of lines that fits the line it is shown on. `cut`, when given, tells whether anything
// but white space and unshown characters was left out.
std::string collapsed_white(std::string_view text, std::size_t maximum, bool* cut = nullptr);

}  // namespace text_case
