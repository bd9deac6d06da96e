/*
 * Turns doubles into text and back through std::to_chars and std::from_chars, which ignore the
 * locale. The formatters share one route: NaN and infinities leave early as words, and finite
 * values are printed into a stack buffer. Only repr then rearranges the digits, choosing between
 * positional and scientific layout.
 */
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace number_text {

namespace {

std::string non_finite(double x)
{
    // NaN is tested first because it compares false with 0 and would come out as "inf".
    if (std::isnan(x)) return "nan";
    return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fixed(double x, int decimals)
{
    if (!std::isfinite(x)) return non_finite(x);
    if (decimals < 0) decimals = 0;
    char buffer[512];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return non_finite(x);
    return std::string(buffer, result.ptr);
}

std::string repr(double x)
{
    if (!std::isfinite(x)) return non_finite(x);
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    char buffer[64];
    // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // 12.5 prints as "1.25e+01": digits "125", exponent 1, so point is 2 and the text becomes
    // "12.5".
    int point = exponent + 1;  // digits before the decimal point
    std::string out;
    // 0.0001 has point -3 and stays positional, 1e-05 has -4 and turns scientific; 1e15 has 16 and
    // is written out, 1e16 has 17 and is not.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // 1200 has digits "12" and point 4, giving "12" + "00" + ".0".
            out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        int shown = point - 1;
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", shown < 0 ? '-' : '+', std::abs(shown));
        out += exp_text;
    }
    return negative ? "-" + out : out;
}

std::string general(double x, int precision)
{
    if (!std::isfinite(x)) return non_finite(x);
    if (precision <= 0) precision = 1;
    char buffer[512];
    // to_chars in general form with a precision is defined as printf's %g in the C locale.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, precision);
    if (result.ec != std::errc()) return non_finite(x);
    return std::string(buffer, result.ptr);
}

bool parse_double(const std::string& text, double& out)
{
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars accepts no leading plus.
    if (*begin == '+') ++begin;
    auto result = std::from_chars(begin, end, out);
    // The end check rejects trailing characters: "1,5" stops at the comma, though out already
    // holds 1 by then.
    return result.ec == std::errc() && result.ptr == end;
}

}  // namespace number_text
