#pragma once
// Rounding and order statistics with the reference conventions the engine and the
// formatters were tuned on: ties to even, linear-interpolation percentiles, first-index
// argmax. The C++ defaults (std::round, nth_element medians) differ and must not be used.

#include <cstddef>
#include <span>
#include <vector>

namespace numeric {

// Nearest whole number, exact ties to the even neighbour (6.5 -> 6, 7.5 -> 8).
// NaN and infinities pass through unchanged.
double round_half_even(double x);

// Rounds to `decimals` places (may be negative: -1 rounds to tens), correctly rounded
// from the exact binary value of x, ties to even: 2.675 -> 2.67, 0.125 -> 0.12.
// Non-finite values pass through unchanged.
double round_to(double x, int decimals);

// Linear-interpolation percentile: position (n - 1) * q / 100 of the sorted values.
// q in 0..100 (clamped). An empty input gives NaN.
double percentile(std::span<const double> values, double q);
double percentile(std::span<const float> values, double q);

// Median: mean of the two middle values for an even count. Empty input gives NaN.
double median(std::span<const double> values);
double median(std::span<const float> values);

// Arithmetic mean; NaN for an empty input.
double mean(std::span<const double> values);
double mean(std::span<const float> values);

// Index of the largest value, the lowest index among equal largest values; NaN values
// are never chosen over a number. An empty input gives 0.
std::size_t argmax(std::span<const double> values);
std::size_t argmax(std::span<const float> values);

// Indices that sort `values` in descending order; equal values keep their input order.
std::vector<std::size_t> argsort_descending(std::span<const double> values);

// Indices that sort `values` in ascending order; equal values keep their input order.
std::vector<std::size_t> argsort_ascending(std::span<const double> values);

// Clamps x into lo..hi.
constexpr double clip(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace numeric
