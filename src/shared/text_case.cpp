/*
 * Changes case and trims white space of UTF-8 text, either byte by byte under ASCII rules or
 * through QString under Unicode rules. Text to be collapsed takes a longer path: it is decoded to
 * code points, filtered by the two character tests and encoded again. No state is shared, so calls
 * do not affect each other.
 */
#include "shared/text_case.h"

#include <QString>

namespace text_case {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string from_q(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string strip(std::string_view text)
{
    const auto first = text.find_first_not_of(WHITE_SPACE);
    // An empty or all-white text ends here; past this check the backward search must find a
    // character too, so the length is at least 1.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string_view text) { return from_q(qs(text).toLower()); }
std::string upper(std::string_view text) { return from_q(qs(text).toUpper()); }
std::string casefold(std::string_view text) { return from_q(qs(text).toCaseFolded()); }

// The lead byte gives the length and the top bits, and each following byte shifts in six more:
// 0xC3 0xA9 gives 3, then 3 << 6 | 0x29 = 0xE9.
std::u32string code_points(std::string_view s)
{
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        char32_t cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (int k = 1; k < len && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out += cp;
        i += len;
    }
    return out;
}

std::string utf8(std::u32string_view s)
{
    std::string out;
    for (const char32_t cp : s) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

bool is_white(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_unshown(char32_t c)
{
    // Masking with 0xfffe drops the plane and the lowest bit, so 0xFFFF and 0x1FFFE both match.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe ||
           (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff;
}

std::u32string trim_white(std::u32string s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && is_white(s[b])) ++b;
    while (e > b && is_white(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string collapsed_white(std::string_view text, std::size_t maximum, bool* cut)
{
    std::u32string out;
    bool pending_blank = false;
    bool more = false;
    for (const char32_t c : code_points(text)) {
        if (is_white(c)) {
            // The blank is held back until a shown character follows, so white space at the start
            // or end writes nothing.
            pending_blank = !out.empty();
            continue;
        }
        if (is_unshown(c)) continue;
        // A held blank takes room as well: for "a b" with a maximum of 3, 1 + 1 is below 3 and
        // both are written. Because this test comes after the skips, trailing white space alone
        // never reports a cut.
        if (out.size() + (pending_blank ? 1 : 0) >= maximum) {
            more = true;
            if (pending_blank && out.size() < maximum) out += U' ';
            break;
        }
        if (pending_blank) out += U' ';
        pending_blank = false;
        out += c;
    }
    if (cut) *cut = more;
    return utf8(out);
}

}  // namespace text_case
