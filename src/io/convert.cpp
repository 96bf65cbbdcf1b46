#include "io/convert.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>

#include "core/bits.h"

namespace servosim {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// mantissa * 2^exponent, plus a fraction of one unit of the mantissa's
// last bit that is not zero when `sticky`, correctly rounded to the
// nearest double (ties to even); too large gives infinity, too small 0.
// `mantissa` is not 0.
double scale_binary(std::uint64_t mantissa, std::int64_t exponent, bool sticky) {
  int length = 64;  // bits of the mantissa
  while ((mantissa >> (length - 1)) == 0) --length;
  // Weight of the mantissa's top bit: beyond the largest binade the value
  // is infinite however it rounds (and the exponent arithmetic below stays
  // small).
  if (exponent + length - 1 > 1023) return std::numeric_limits<double>::infinity();
  // Below 2^-1075, half the smallest subnormal, the value rounds to 0.
  if (exponent + length - 1 < -1075) return 0.0;

  // Bits to drop so that 53 remain, or so that the last kept bit weighs
  // 2^-1074 where the value is a subnormal. With the top bit at 2^-1075 or
  // above at most all 64 go.
  std::int64_t drop = length - 53;
  if (-1074 - exponent > drop) drop = -1074 - exponent;

  std::uint64_t kept;
  if (drop <= 0) {
    kept = mantissa << -drop;  // exact: at most 53 bits, and `sticky` is false
  } else {
    const bool half = ((mantissa >> (drop - 1)) & 1) != 0;
    const bool rest = sticky || (drop > 1 && (mantissa & ((std::uint64_t{1} << (drop - 1)) - 1)) != 0);
    kept = drop < 64 ? mantissa >> drop : 0;
    if (half && (rest || (kept & 1) != 0)) ++kept;
  }
  std::int64_t weight = exponent + drop;  // of kept's last bit
  if (kept == std::uint64_t{1} << 53) {   // rounded up into the next binade
    kept >>= 1;
    ++weight;
  }
  if (kept < std::uint64_t{1} << 52) return double_of(kept);  // subnormal or zero: weight is -1074
  const std::int64_t biased = weight + 1075;
  if (biased >= 0x7FF) return std::numeric_limits<double>::infinity();
  return double_of((static_cast<std::uint64_t>(biased) << 52) | (kept & ((std::uint64_t{1} << 52) - 1)));
}

// A hexadecimal number after its 0x: hexadecimal digits with an optional
// point, at least one digit, then an optional exponent "p" with an
// optional sign and decimal digits (the power of two). Returns the first
// byte not read, or nullptr when no digit comes.
const char* parse_hex(const char* p, double& value) {
  std::uint64_t mantissa = 0;  // the leading hexadecimal digits, up to 64 bits
  std::int64_t exponent = 0;   // power of two of the mantissa's last bit
  bool sticky = false;         // a non-zero digit beyond the mantissa
  bool any_digit = false;
  bool point = false;
  for (;; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    const int d = hex_value(*p);
    if (d < 0) break;
    any_digit = true;
    if ((mantissa >> 60) == 0) {
      mantissa = (mantissa << 4) | static_cast<unsigned>(d);
      if (point) exponent -= 4;
    } else {
      if (d != 0) sticky = true;
      if (!point) exponent += 4;
    }
  }
  if (!any_digit) return nullptr;

  // The exponent counts only with at least one digit after its sign.
  if (*p == 'p' || *p == 'P') {
    const char* e = p + 1;
    bool negative = false;
    if (*e == '+' || *e == '-') negative = *e++ == '-';
    if (is_digit(*e)) {
      // Far beyond the range of a double either way; no overflow.
      std::int64_t power = 0;
      for (; is_digit(*e); ++e)
        if (power < 100000000) power = power * 10 + (*e - '0');
      exponent += negative ? -power : power;
      p = e;
    }
  }
  value = mantissa == 0 ? 0.0 : scale_binary(mantissa, exponent, sticky);
  return p;
}

}  // namespace

double parse_real(const char* text, const char** end) noexcept {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  double value = 0.0;
  const char* stop = nullptr;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    stop = parse_hex(p + 2, value);
    // "0x" followed by no hexadecimal digit reads as the number 0.
    if (stop == nullptr) {
      value = 0.0;
      stop = p + 1;
    }
  } else if (*p != '-' && *p != '+') {
    // fast_float reads the decimal forms, inf, infinity, nan and
    // nan(chars) as strtod does, correctly rounded, beyond the range to
    // +-infinity or 0. It takes no sign of its own here (it would accept a
    // second one). The text ends at its zero byte.
    const auto r = fast_float::from_chars(p, p + std::strlen(p), value);
    if (r.ec == std::errc{}) stop = r.ptr;
  }
  if (stop == nullptr) {
    if (end) *end = text;
    return 0.0;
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
