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
