#include "shared/text_case.h"

#include <gtest/gtest.h>

namespace {

// Protocol text changes case by ASCII rules only: a character that Unicode lowers to an
// ASCII letter (the Kelvin sign to "k", the dotted capital I) must not make a name equal
// to another, while text a person wrote changes case as a reader expects.
TEST(TextCase, AsciiRulesForProtocolTextUnicodeRulesForWrittenText)
{
    struct Case {
        const char* label;
        const char* text;
        const char* ascii_lower;
        const char* lower;
    };
    const Case cases[] = {
        {"ASCII letters", "ZelVAR.VN", "zelvar.vn", "zelvar.vn"},
        {"Kelvin sign stays itself in protocol text", "CHUN\u212AED", "chun\u212Aed", "chunked"},
        {"Vietnamese letters", "ĐÀN BẦU", "ĐÀn bẦu", "đàn bầu"},
        {"digits and marks", "A-1_b.~", "a-1_b.~", "a-1_b.~"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text_case::ascii_lower(c.text), c.ascii_lower);
        EXPECT_EQ(text_case::lower(c.text), c.lower);
    }
    EXPECT_EQ(text_case::ascii_upper("f00d\u212A"), "F00D\u212A");
    EXPECT_EQ(text_case::upper("đàn"), "ĐÀN");
    EXPECT_EQ(text_case::casefold("ĐÀN Bầu"), "đàn bầu");
}

TEST(TextCase, StripRemovesAsciiWhiteSpaceAtBothEndsOnly)
{
    const std::pair<const char*, const char*> cases[] = {
        {" \t\r\n\f\vValid|AB CD\n", "Valid|AB CD"},
        {"   ", ""},
        {"", ""},
        {"\u00A0x\u00A0", "\u00A0x\u00A0"},  // a no-break space is not ASCII white space
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text_case::strip(text), expected);
    }
}

}  // namespace

namespace {

// Text from outside shown on one line: white space collapsed, and the characters that show
// nothing left out, among them the noncharacters a text layout may break lines at.
TEST(TextCase, CollapsedWhiteLeavesOutControlsAndNoncharacters)
{
    struct Case {
        const char* label;
        std::string text;
        std::size_t maximum;
        std::string shown;
        bool cut;
    };
    const Case cases[] = {
        {"white space of any script", " a\n\tb \u00a0 c\u2028", 100, "a b c", false},
        {"controls", std::string("a\x01\x1b[2Jb\x7f") + "\u0085c\u009f", 100, "a[2Jb c", false},
        {"noncharacters of the first plane", "x\uFDD0\uFDD1\uFDEF\uFFFE\uFFFFy", 100, "xy", false},
        {"noncharacters of the other planes", "x\U0001FFFE\U0010FFFF\U000EFFFEy", 100, "xy", false},
        {"their neighbours stay", "\uFDCF\uFDF0\uFFFD\U0001F1FB\U0001F1F3", 100,
         "\uFDCF\uFDF0\uFFFD\U0001F1FB\U0001F1F3", false},
        {"a hundred and twenty noncharacters take no room", "lỗi " + [] {
             std::string many;
             for (int i = 0; i < 120; ++i) many += "\uFDD0";
             return many;
         }() + " máy chủ", 10, "lỗi máy ch", true},
        {"nothing but unshown characters", "\uFDD0\x01\uFFFF", 5, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bool cut = false;
        EXPECT_EQ(text_case::collapsed_white(c.text, c.maximum, &cut), c.shown);
        EXPECT_EQ(cut, c.cut);
    }
}

}  // namespace
