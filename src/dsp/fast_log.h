#pragma once
// Branch-free natural logarithm of a float, for per-bin loops that must vectorise (the
// library call does not). Private to the feature layer.

#include <bit>
#include <cstdint>

namespace dsp {

inline constexpr double kLn2 = 0.69314718055994530942;

// ln x of a positive normal finite float, evaluated in double to about 1e-10 relative.
// Rounded to float32 it is the correctly rounded value except in rare near-halfway cases.
// Anything else (zero, subnormals, infinities, NaN) must take the library call.
inline double ln_positive(float x)
{
    const auto bits = std::bit_cast<std::uint32_t>(x);
    // Mantissa in [√½, √2): mantissas above √2 (bit pattern 0x3fb504f3) are halved, which
    // moves one into the exponent. Integer arithmetic only, so the loop stays branch-free.
    std::uint32_t mantissa_bits = (bits & 0x007fffffu) | 0x3f800000u;
    const std::uint32_t high = mantissa_bits > 0x3fb504f3u ? 1u : 0u;
    mantissa_bits -= high << 23;
    const int exponent = static_cast<int>(bits >> 23) - 127 + static_cast<int>(high);
    const double m = std::bit_cast<float>(mantissa_bits);
    // ln m = 2 atanh(s), s = (m − 1) / (m + 1); terms to s^13 leave under 1e-10.
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    const double series =
        1.0 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7 + s2 * (1.0 / 9 + s2 * (1.0 / 11 + s2 * (1.0 / 13))))));
    return static_cast<double>(exponent) * kLn2 + 2.0 * s * series;
}

}  // namespace dsp
