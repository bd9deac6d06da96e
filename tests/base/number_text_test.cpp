/*
 * Pins the exact text number_text gives for doubles in its shortest, fixed and general forms, and
 * what its parser accepts. Results are compared with literal strings, so a change in rounding or
 * exponent style fails here.
 */
#include "base/number_text.h"

#include <clocale>
#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(NumberText, ReprIsShortestRoundTrip)
{
    struct Case { double in; const char* out; };
    // The switch to an exponent is held from both sides: 1e15 is written out in full but 1e+16 is
    // not, and 0.0001 stays plain while 1e-05 does not.
    const Case cases[] = {
        {128.0, "128.0"},   {0.1, "0.1"},         {1e-05, "1e-05"},   {1e+16, "1e+16"},
        {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {1.5e-07, "1.5e-07"}, {-2.5, "-2.5"},
        {0.0, "0.0"},       {123.456, "123.456"}, {1.0 / 3.0, "0.3333333333333333"},
        {2.5e+20, "2.5e+20"}, {1e100, "1e+100"},  {INFINITY, "inf"},  {-INFINITY, "-inf"},
        {NAN, "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(number_text::repr(c.in), c.out);
    }
}

TEST(NumberText, FixedAndGeneral)
{
    // 2.675 is stored just below the tie, so it goes down; 0.125 is exact, and its tie goes to the
    // even digit.
    EXPECT_EQ(number_text::fixed(2.675, 2), "2.67");
    EXPECT_EQ(number_text::fixed(0.125, 2), "0.12");
    EXPECT_EQ(number_text::fixed(128, 1), "128.0");
    // The sign survives even when the value rounds to zero.
    EXPECT_EQ(number_text::fixed(-0.04, 1), "-0.0");
    EXPECT_EQ(number_text::general(128.0), "128");
    EXPECT_EQ(number_text::general(0.0001), "0.0001");
    EXPECT_EQ(number_text::general(1e-05), "1e-05");
    EXPECT_EQ(number_text::general(1234567.0), "1.23457e+06");
    EXPECT_EQ(number_text::general(0.5), "0.5");
}

TEST(NumberText, IgnoresTheCLocale)
{
    // A decimal-comma locale must not change any text; skip quietly where none is installed.
    const char* names[] = {"vi_VN.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    const char* chosen = nullptr;
    for (const char* n : names)
        if (std::setlocale(LC_ALL, n)) { chosen = n; break; }
    EXPECT_EQ(number_text::fixed(1.5, 2), "1.50");
    EXPECT_EQ(number_text::repr(0.1), "0.1");
    EXPECT_EQ(number_text::general(2.5), "2.5");
    double parsed = 0;
    EXPECT_TRUE(number_text::parse_double("2.5", parsed));
    EXPECT_EQ(parsed, 2.5);
    // The locale belongs to the whole process, so later tests would inherit the decimal comma
    // without this.
    std::setlocale(LC_ALL, "C");
    (void)chosen;
}

TEST(NumberText, ParseDoubleRejectsPartialText)
{
    double out = 0;
    EXPECT_TRUE(number_text::parse_double("1e-05", out));
    EXPECT_EQ(out, 1e-05);
    EXPECT_FALSE(number_text::parse_double("1.5x", out));
    EXPECT_FALSE(number_text::parse_double("", out));
    // A parser that stops at the comma would report 1 here.
    EXPECT_FALSE(number_text::parse_double("1,5", out));
}

}  // namespace
