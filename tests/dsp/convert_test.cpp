/*
 * Checks the power and amplitude conversions to decibels against values worked out by hand, and
 * the logarithm against std::log10. The expected figures follow one order of steps: input is
 * raised to a floor, converted, then lifted to within top_db of the array's loudest element.
 * Unless top_db is turned off, a result can therefore depend on its neighbours.
 */
#include "dsp/convert.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

TEST(Convert, PowerToDecibels)
{
    struct Case {
        const char* label;
        std::vector<float> in;
        dsp::PowerDbParams params;
        std::vector<float> out;
    };
    // top_db defaults to 80: in the third case 100 gives 20 dB, so the limit is −60 and 1e-9,
    // which alone gives −90, comes out at −60.
    const Case cases[] = {
        {"plain", {1.0f, 10.0f, 0.1f}, {}, {0.0f, 10.0f, -10.0f}},
        {"floored at amin", {0.0f, 1e-12f}, {.top_db = std::nullopt}, {-100.0f, -100.0f}},
        {"top_db over the whole array", {100.0f, 1e-3f, 1e-9f}, {}, {20.0f, -30.0f, -60.0f}},
        {"reference", {10.0f}, {.ref = 10.0}, {0.0f}},
        {"empty", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<float> got = dsp::power_to_db(c.in, c.params);
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-4) << i;
    }
    EXPECT_THROW(dsp::power_to_db(std::vector<float>{1.0f}, {.amin = 0.0}), errors::ValueError);
    EXPECT_THROW(dsp::power_to_db(std::vector<float>{1.0f}, {.top_db = -1.0}), errors::ValueError);
}

TEST(Convert, AmplitudeToDecibels)
{
    // 20·log10(max(a, 1e-5)): nothing below −100 dB; top_db 80 below the array's maximum.
    const std::vector<float> got = dsp::amplitude_to_db(std::vector<float>{0.5f, 0.0f, 1e-8f, 2.0f});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NEAR(got[0], -6.0206, 1e-4);
    // Zero is first floored to −100 dB, then lifted to 6.02 − 80 = −73.98 by the 2.0 in the same
    // array.
    EXPECT_NEAR(got[1], 6.0206 - 80.0, 1e-4);
    EXPECT_NEAR(got[3], 6.0206, 1e-4);
    const std::vector<float> single = dsp::amplitude_to_db(std::vector<float>{0.0f});
    EXPECT_NEAR(single[0], -100.0, 1e-4);
    const dsp::Matrix m = dsp::amplitude_to_db(dsp::Matrix(2, 2, 0.1f));
    EXPECT_NEAR(m(1, 1), -20.0, 1e-4);
}

}  // namespace

namespace {

TEST(Convert, DecibelLogarithmAgreesWithTheLibrary)
{
    // Powers over the whole normal float range, and the decade boundaries exactly.
    std::vector<float> values;
    for (float v = 1.2e-38f; v < 3e38f; v *= 1.0007f) values.push_back(v);
    for (int e = -37; e <= 38; ++e) values.push_back(std::pow(10.0f, static_cast<float>(e)));
    // The floor lies below the smallest value, and top_db is off because the values span about 760
    // dB and would otherwise be clipped.
    const std::vector<float> got = dsp::power_to_db(values, {.amin = 1e-38, .top_db = std::nullopt});
    int differing = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float expected = 10.0f * std::log10(values[i]);
        ASSERT_NEAR(got[i], expected, std::abs(expected) * 2.5e-7 + 1e-6) << values[i];
        differing += got[i] != expected;
    }
    EXPECT_LT(differing, static_cast<int>(values.size() / 100));
}

}  // namespace
