#include "params/convert.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace servosim {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For text that from_chars found out of range: whether the number is at
// least 1 in magnitude (it overflowed) rather than below 1 (it underflowed).
// The order of magnitude only needs to be roughly right: the range of a
// double ends hundreds of decades away from 1 on both sides.
bool overflowed(const char* p, const char* end, bool hex) {
  long long order = 0;  // power of the radix of the first non-zero digit
  bool nonzero = false, point = false;
  for (; p < end; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    const int d = hex ? hex_value(*p) : (is_digit(*p) ? *p - '0' : -1);
    if (d < 0) break;
    if (nonzero) {
      if (!point) ++order;
    } else if (d != 0) {
      nonzero = true;
      if (point) --order;
    } else if (point) {
      --order;
    }
  }
  long long exponent = 0;
  if (p < end && (*p == (hex ? 'p' : 'e') || *p == (hex ? 'P' : 'E'))) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end && is_digit(*p); ++p)
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  return (hex ? order * 4 : order) + exponent >= 0;
}

}  // namespace

double parse_real(const char* text, const char** end) noexcept {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  // from_chars takes no sign of its own here (it would accept a second one)
  // and no 0x prefix; the rest of the syntax is strtod's.
  const char* const last = p + std::strlen(p);
  bool hex = false;
  const char* digits = p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    hex = true;
    digits = p + 2;
  }
  double value = 0.0;
  const char* stop = nullptr;
  // After 0x only hexadecimal digits and a point may follow: from_chars
  // would also take a sign there, or "inf" and "nan".
  const bool number_follows =
      hex ? hex_value(*digits) >= 0 || *digits == '.' : *digits != '-' && *digits != '+';
  // strtod reads no exponent in "p+-1": the number ends before the p.
  // libstdc++'s hexadecimal from_chars would take it, so it does not see it.
  const char* until = last;
  if (hex) {
    const char* q = digits;
    while (hex_value(*q) >= 0) ++q;
    if (*q == '.') {
      ++q;
      while (hex_value(*q) >= 0) ++q;
    }
    if (*q == 'p' || *q == 'P') {
      const char* e = q + 1;
      if (*e == '+' || *e == '-') ++e;
      if (!is_digit(*e)) until = q;
    }
  }
  if (number_follows) {
    const auto r = std::from_chars(digits, until, value,
                                   hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc{}) {
      stop = r.ptr;
    } else if (r.ec == std::errc::result_out_of_range) {
      stop = r.ptr;
      value = overflowed(digits, r.ptr, hex) ? std::numeric_limits<double>::infinity() : 0.0;
    }
  }
  if (stop == nullptr) {
    // "0x" followed by no hexadecimal digits reads as the number 0.
    if (hex) {
      value = 0.0;
      stop = p + 1;
    } else {
      if (end) *end = text;
      return 0.0;
    }
  }
  if (end) *end = stop;
  return negative ? -value : value;
}

std::int32_t parse_int(const char* text, const char** end) noexcept {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) {
    if (end) *end = text;
    return 0;
  }
  // Accumulate the magnitude up to just past the 32-bit range.
  const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; is_digit(*p); ++p)
    if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
  if (end) *end = p;
  if (negative) return magnitude >= limit ? std::numeric_limits<std::int32_t>::min()
                                          : static_cast<std::int32_t>(-magnitude);
  return magnitude > limit - 1 ? std::numeric_limits<std::int32_t>::max()
                               : static_cast<std::int32_t>(magnitude);
}

}  // namespace servosim
