// Locale-free number conversions with the syntax of the classic-locale
// atof and atoi, independent of the process locale and of the C runtime.
#pragma once

#include <cstdint>

namespace servosim {

// White space as the classic locale's isspace() defines it: blank, tab,
// line feed, vertical tab, form feed, carriage return.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the longest prefix of the NUL-terminated text that atof would read:
// leading white space, an optional sign, then a decimal number with optional
// point and exponent, a hexadecimal number after 0x/0X with optional binary
// exponent, inf/infinity or nan/nan(chars) in any case. The result is
// correctly rounded; a value too large gives +-infinity and one too small
// +-0. Text without a number gives 0. When `end` is given it receives the
// first byte not read (the start of `text` when no number was read).
double parse_real(const char* text, const char** end = nullptr) noexcept;

// Reads what atoi would read: leading white space, an optional sign and
// decimal digits. A value beyond the 32-bit range saturates to INT32_MIN or
// INT32_MAX. Text without a number gives 0; `end` as for parse_real.
std::int32_t parse_int(const char* text, const char** end = nullptr) noexcept;

}  // namespace servosim
