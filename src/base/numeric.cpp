/*
 * Rounds doubles and computes percentiles, medians, means and index orders over spans. The float
 * and double overloads share templates, and their arithmetic is done in double. Percentiles and
 * medians work on a sorted copy, so the caller's data keeps its order. Nothing is kept between
 * calls.
 */
#include "base/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace numeric {

double round_half_even(double x)
{
    if (!std::isfinite(x)) return x;
    // nearbyint honours the current rounding mode, which is round-to-nearest-even by
    // default; compute explicitly so a changed FP environment cannot alter results.
    double floor_value = std::floor(x);
    // Measured from the floor, so it is never negative, even below zero: -2.5 has floor -3 and
    // diff 0.5.
    double diff = x - floor_value;
    if (diff > 0.5) return floor_value + 1.0;
    if (diff < 0.5) return floor_value;
    // Exact tie: 6.5 has the even floor 6 and stays there, 7.5 has floor 7 and moves to 8. For an
    // odd negative floor fmod gives -1, also non-zero, so -2.5 becomes -2.
    return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

double round_to(double x, int decimals)
{
    if (!std::isfinite(x)) return x;
    if (decimals <= 0) {
        double scale = std::pow(10.0, -decimals);
        // With decimals -1 the scale is 10: 25 becomes 2.5, rounds to 2 and returns as 20, while
        // 35 returns as 40.
        return round_half_even(x / scale) * scale;
    }
    if (decimals > 300) return x;
    // to_chars with a precision is correctly rounded from the exact binary value and
    // breaks exact ties to even, which is the behaviour we want; it ignores the locale.
    char buffer[512];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
    // A number whose text does not fit the buffer comes back unrounded.
    if (result.ec != std::errc()) return x;
    double out = x;
    std::from_chars(buffer, result.ptr, out);
    // A zero result carries the sign of x: -0.001 at two places gives -0.0.
    if (out == 0.0) return std::copysign(0.0, x);
    return out;
}

namespace {

template <typename T>
std::vector<double> sorted_copy(std::span<const T> values)
{
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

double percentile_sorted(const std::vector<double>& sorted, double q)
{
    // Must come before size() - 1, which would wrap around for an empty vector.
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    q = clip(q, 0.0, 100.0);
    double position = static_cast<double>(sorted.size() - 1) * (q / 100.0);
    // For 10, 20, 30, 40 and q 25 the position is 0.75: lower 0, upper 1, result 20 - 10 * 0.25 =
    // 17.5.
    auto lower = static_cast<std::size_t>(std::floor(position));
    // At q 100 lower is already the last index; the cap keeps upper inside the vector, and a
    // equals b.
    std::size_t upper = std::min(lower + 1, sorted.size() - 1);
    double fraction = position - static_cast<double>(lower);
    double a = sorted[lower];
    double b = sorted[upper];
    // Interpolate from the nearer end, as the reference's linear method does, so the
    // last bits match and exact ranks give exact values.
    double diff = b - a;
    if (fraction >= 0.5) return b - diff * (1.0 - fraction);
    return a + diff * fraction;
}

template <typename T>
double median_of(std::span<const T> values)
{
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    auto sorted = sorted_copy(values);
    std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

template <typename T>
double mean_of(std::span<const T> values)
{
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (T v : values) sum += static_cast<double>(v);
    return sum / static_cast<double>(values.size());
}

template <typename T>
std::size_t argmax_of(std::span<const T> values)
{
    std::size_t best = 0;
    // Without this flag a NaN at index 0 would stay best, since every comparison with it is false.
    // When all values are NaN the result is 0, as for an empty input.
    bool found = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(static_cast<double>(values[i]))) continue;
        if (!found || values[i] > values[best]) {
            best = i;
            found = true;
        }
    }
    return best;
}

}  // namespace

double percentile(std::span<const double> values, double q) { return percentile_sorted(sorted_copy(values), q); }
double percentile(std::span<const float> values, double q) { return percentile_sorted(sorted_copy(values), q); }
double median(std::span<const double> values) { return median_of(values); }
double median(std::span<const float> values) { return median_of(values); }
double mean(std::span<const double> values) { return mean_of(values); }
double mean(std::span<const float> values) { return mean_of(values); }
std::size_t argmax(std::span<const double> values) { return argmax_of(values); }
std::size_t argmax(std::span<const float> values) { return argmax_of(values); }

std::vector<std::size_t> argsort_descending(std::span<const double> values)
{
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The strict comparison leaves equal values unordered, so stable_sort keeps their indices
    // ascending; reversing an ascending order instead would flip the ties.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    return order;
}

std::vector<std::size_t> argsort_ascending(std::span<const double> values)
{
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    return order;
}

}  // namespace numeric
