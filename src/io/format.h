// Formatting of doubles, exact and locale-free, without the C runtime:
// fixed-point as the C "%f" conversion renders it in the classic locale,
// and the shortest text that reads back as the same double.
#pragma once

#include <cstddef>

namespace servosim {

// Longest text format_fixed6 writes: a sign, 309 integer digits, the point
// and six decimals.
inline constexpr std::size_t kFixed6MaxChars = 317;

// Writes `value` with six digits after the point, correctly rounded (ties
// to even on the exact binary value), "-" for negative values (-0.0 as
// "-0.000000"), "inf" and "-inf" for the infinities and "nan" for every
// NaN, whatever its sign bit and payload.
// `out` must have room for kFixed6MaxChars bytes; no terminating zero is
// written. Returns the end of the text.
char* format_fixed6(double value, char* out) noexcept;

// Longest text format_shortest writes: "-2.2250738585072014e-308".
inline constexpr std::size_t kShortestMaxChars = 24;

// Writes the shortest decimal text that parse_real reads back as `value`
// (of several, the nearest to it, and of two equally near the one with
// the even last digit), in the style of "%g": plain notation for decimal
// exponents from -4 to 5 ("0.0005", "123456.78"), otherwise one digit,
// the other digits after a point and an exponent of at least two digits
// ("1e-05", "1.25e+06", "1e+300"). Zero is "0" or "-0", the infinities
// "inf" and "-inf", a NaN "nan" or "-nan" by its sign bit. These are the
// characters of std::to_chars with std::chars_format::general, which
// does the work where the standard library has it for double.
// `out` must have room for kShortestMaxChars bytes; no terminating zero is
// written. Returns the end of the text.
char* format_shortest(double value, char* out) noexcept;

// The same text found from the exact decimal expansion of `value`: what
// format_shortest uses where the standard library has no std::to_chars
// for double (the WebAssembly build's), and what the tests hold against
// std::to_chars on the others.
char* format_shortest_by_expansion(double value, char* out) noexcept;

// Longest text format_significant writes: "-1.2345678901234567e-308".
inline constexpr std::size_t kSignificantMaxChars = 25;

// Writes `value` rounded to `digits` significant digits (1 to 17), from its
// exact binary value with ties to even, for people to read: the style of
// "%.{digits}g" in the classic locale, trailing zeros dropped ("0.201",
// "32.1318", "1.5e-07", "1.23457e+06"), "0" or "-0", "inf", "-inf" and
// "nan" as format_shortest writes them. `out` must have room for
// kSignificantMaxChars bytes; no terminating zero is written. Returns the
// end of the text.
char* format_significant(double value, int digits, char* out) noexcept;

}  // namespace servosim
