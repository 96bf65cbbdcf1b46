// Fixed-point formatting of doubles exactly as the C "%f" conversion renders
// them in the classic locale, without the C runtime.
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

}  // namespace servosim
