#pragma once
// Number text that never depends on the C locale (the application runs under a
// Vietnamese locale, whose decimal comma must not leak into files, tags or JSON).

#include <string>

namespace number_text {

// Fixed decimals, correctly rounded, ties to even: fixed(2.675, 2) == "2.67".
std::string fixed(double x, int decimals);

// Shortest text that reads back as the same double, in the reference "repr" form:
// "128.0", "0.1", "1e-05", "1e+16", "1.5e-07", "inf", "-inf", "nan".
std::string repr(double x);

// printf "%g" with the given significant digits (default 6): "0.0001", "1e-05", "128".
std::string general(double x, int precision = 6);

// Parses a locale-free decimal or scientific real; returns false when the whole text is not one.
bool parse_double(const std::string& text, double& out);

}  // namespace number_text
