/*
 * Checks the rounding, percentile, averaging and ordering helpers on small inputs whose results
 * can be worked out by hand. The cases concentrate on ties, empty input and NaN, where plausible
 * implementations differ.
 */
#include "base/numeric.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Numeric, RoundHalfEvenWholeNumbers)
{
    struct Case { double in, out; };
    // A half goes to the even neighbour: 6.5 to 6, 7.5 to 8. Near 1e16 doubles are two apart and
    // already whole, so the value must come back unchanged.
    const Case cases[] = {{6.5, 6}, {7.5, 8}, {0.5, 0}, {1.5, 2}, {-0.5, -0.0}, {-1.5, -2}, {-2.5, -2},
                          {2.4999999, 2}, {2.5000001, 3}, {1e16 + 2, 1e16 + 2}, {-7.2, -7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(numeric::round_half_even(c.in), c.out);
    }
    EXPECT_TRUE(std::isnan(numeric::round_half_even(NAN)));
    EXPECT_TRUE(std::isinf(numeric::round_half_even(INFINITY)));
}

TEST(Numeric, RoundToDecimalsFromExactBinaryValue)
{
    struct Case { double in; int decimals; double out; };
    // Scaling first would lose the difference: 2.675 * 100 is exactly 267.5 in doubles and would
    // end as 2.68. A negative count rounds left of the point: 125 is 12.5 tens, a tie that goes to
    // 12 tens.
    const Case cases[] = {
        {2.675, 2, 2.67},     // binary value lies below the tie
        {0.125, 2, 0.12},     // exact tie goes to even
        {0.375, 2, 0.38},     // exact tie goes to even
        {128.005, 2, 128.0},  // 128.00499999...
        {127.995, 2, 128.0},  // 127.99500000000000455
        {1.05, 1, 1.1},       // 1.0500000000000000444
        {0.45, 1, 0.5},       // 0.4500000000000000111
        {0.0005, 3, 0.001},   // 0.00050000000000000001
        {-2.675, 2, -2.67},
        {123.456, 0, 123.0},
        {125.0, -1, 120.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(numeric::round_to(c.in, c.decimals), c.out);
    }
}

TEST(Numeric, PercentilesInterpolateLinearly)
{
    std::vector<double> v{4.0, 1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(numeric::percentile(v, 0), 1.0);
    EXPECT_DOUBLE_EQ(numeric::percentile(v, 100), 4.0);
    EXPECT_DOUBLE_EQ(numeric::percentile(v, 50), 2.5);
    // The rank runs over the sorted values from 0 to n - 1: 0.9 * 3 = 2.7, so the result lies 0.7
    // of the way from 3 to 4.
    EXPECT_DOUBLE_EQ(numeric::percentile(v, 90), 3.7);
    EXPECT_DOUBLE_EQ(numeric::percentile(v, 25), 1.75);
    std::vector<double> one{5.0};
    EXPECT_DOUBLE_EQ(numeric::percentile(one, 37), 5.0);
    EXPECT_TRUE(std::isnan(numeric::percentile(std::vector<double>{}, 50)));
}

TEST(Numeric, MedianMeanArgmax)
{
    EXPECT_DOUBLE_EQ(numeric::median(std::vector<double>{3, 1, 2}), 2.0);
    EXPECT_DOUBLE_EQ(numeric::median(std::vector<double>{4, 1, 3, 2}), 2.5);
    EXPECT_DOUBLE_EQ(numeric::median(std::vector<float>{1.f, 2.f}), 1.5);
    EXPECT_DOUBLE_EQ(numeric::mean(std::vector<double>{1, 2, 3, 6}), 3.0);
    EXPECT_EQ(numeric::argmax(std::vector<double>{1, 5, 5, 2}), 1u);
    // A leading NaN must not win just because no comparison with it is true.
    EXPECT_EQ(numeric::argmax(std::vector<double>{NAN, 1, 0}), 1u);
    // Empty input also gives 0, which is no valid index, so callers must check for emptiness
    // themselves.
    EXPECT_EQ(numeric::argmax(std::vector<double>{}), 0u);
}

TEST(Numeric, StableSortsKeepInputOrderOfEqualValues)
{
    std::vector<double> v{1, 3, 2, 3, 1};
    // Reversing the ascending order would not do: it gives 3, 1, 2, 4, 0, with equal values
    // swapped.
    EXPECT_EQ(numeric::argsort_descending(v), (std::vector<std::size_t>{1, 3, 2, 0, 4}));
    EXPECT_EQ(numeric::argsort_ascending(v), (std::vector<std::size_t>{0, 4, 2, 1, 3}));
}

}  // namespace
