/*
 * Checks how an energy score becomes a short band code and a longer label. The same bands are
 * reached from whole numbers, reals, optionals and text, and input outside 1 to 10 or without a
 * usable number ends in a dash.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shared/branding.h"

namespace {

TEST(EnergyBands, EveryWholeScoreFromZeroToEleven)
{
    // Both tables are indexed by the score itself, so they need one entry for each of 0 to 11; the
    // dashes at the ends are the scores just outside the bands.
    const char* expected_code[] = {"—", "A-", "A-", "A-", "A+", "A+", "AA", "AA", "AA", "AAA", "AAA", "—"};
    const char* expected_label[] = {"—",           "A- · LOWEST",     "A- · LOWEST", "A- · LOWEST",
                                    "A+ · LOW",    "A+ · LOW",        "AA · HIGH",   "AA · HIGH",
                                    "AA · HIGH",   "AAA · VERY HIGH", "AAA · VERY HIGH", "—"};
    for (int score = 0; score <= 11; ++score) {
        SCOPED_TRACE(score);
        EXPECT_EQ(branding::kivo_energy_code(score), expected_code[score]);
        EXPECT_EQ(branding::kivo_energy_label(score), expected_label[score]);
        EXPECT_EQ(branding::kivo_energy_code(std::optional<int>(score)), expected_code[score]);
    }
    EXPECT_EQ(branding::kivo_energy_code(-1), "—");
    EXPECT_FALSE(branding::kivo_energy_band(std::nullopt).has_value());
    EXPECT_EQ(branding::kivo_energy_label(std::nullopt), "—");
    EXPECT_EQ(branding::kivo_energy_code(std::optional<int>()), "—");
    EXPECT_EQ(branding::kivo_energy_label(std::optional<double>()), "—");
}

TEST(EnergyBands, RealsAreTruncatedNotRounded)
{
    const double inf = std::numeric_limits<double>::infinity();
    // 5.5 separates truncation from rounding: cut to 5 it is A+, rounded to 6 it would be AA. The
    // infinities and 1e300 fit no int, and converting them unchecked is undefined in C++.
    struct Case {
        double score;
        const char* code;
    } cases[] = {
        {3.99, "A-"}, {5.5, "A+"}, {10.9, "AAA"}, {0.99, "—"}, {-0.5, "—"}, {1.0, "A-"}, {8.999, "AA"},
        {std::nan(""), "—"}, {inf, "—"}, {-inf, "—"}, {1e300, "—"}, {-1e300, "—"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(branding::kivo_energy_code(c.score), c.code);
        EXPECT_EQ(branding::kivo_energy_code(std::optional<double>(c.score)), c.code);
    }
}

TEST(EnergyBands, TextScoresMustBeWholeNumbers)
{
    // Blanks around the number and a plus sign are accepted, a decimal point or an inner blank is
    // not. The last row exceeds 64 bits and must give the dash, not a wrapped number.
    struct Case {
        const char* text;
        const char* label;
    } cases[] = {
        {"9", "AAA · VERY HIGH"}, {" 7 ", "AA · HIGH"}, {"+4", "A+ · LOW"}, {"-3", "—"}, {"9.0", "—"},
        {"", "—"},                {"high", "—"},        {"7.5", "—"},      {"1 0", "—"}, {"99999999999999999999", "—"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(branding::kivo_energy_label(std::string_view(c.text)), c.label);
    }
}

TEST(EnergyBands, LabelIsCodeBlankMiddleDotBlankDescriptor)
{
    const std::string label = branding::kivo_energy_label(9);
    EXPECT_EQ(label, "AAA \u00B7 VERY HIGH");
    // Three letters, three characters for the separator and nine for the descriptor make 15. The
    // count is taken in a QString because the middle dot fills two bytes in UTF-8.
    EXPECT_EQ(QString::fromStdString(label).size(), 15);
    EXPECT_EQ(branding::NO_ENERGY_TEXT, "\u2014");
    EXPECT_EQ(branding::BRAND_TAGLINE, "ZELVAR \u2014 Phân tích Key, BPM & Kivo Energy cho DJ");
}

}  // namespace
