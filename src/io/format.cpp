#include "io/format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "io/convert.h"
#include "io/format_short.h"

// A double is m * 2^e with a whole number m below 2^53. Below 2^64 in
// magnitude its integer part is a 64-bit integer, and its fraction times
// 10^6 fits in two 64-bit words, so the six decimals come out exactly, with
// integer arithmetic only. Larger values are whole numbers with up to 309
// digits: m * 2^e is worked out digit for digit in a small big integer.
// The same big integer gives the exact decimal expansion that the shortest
// form picks its digits from.

namespace servosim {
namespace {

constexpr std::uint64_t kMillion = 1000000;

// "00", "01", ..., "99" back to back.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* write_text(const char* text, char* out) {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

char* write_pair(unsigned n, char* out) {
  std::memcpy(out, &kDigitPairs[2 * n], 2);
  return out + 2;
}

// A whole number in base 10^9, least significant limb first, with room
// for every m * 2^e and m * 5^k that a double needs: (2^53 - 1) * 5^1074,
// the exact decimal digits of the smallest doubles, has 767 digits.
class BigDecimal {
 public:
  static constexpr int kMaxDigits = 774;

  explicit BigDecimal(std::uint64_t m) {
    while (m != 0) {
      limbs_[size_++] = static_cast<std::uint32_t>(m % kBase);
      m /= kBase;
    }
  }

  void times_power_of_two(int e) {
    for (; e >= 32; e -= 32) times(std::uint64_t{1} << 32);
    if (e > 0) times(std::uint64_t{1} << e);
  }

  void times_power_of_five(int k) {
    constexpr std::uint64_t kFive13 = 1220703125;  // 5^13
    for (; k >= 13; k -= 13) times(kFive13);
    std::uint64_t f = 1;
    for (; k > 0; --k) f *= 5;
    if (f != 1) times(f);
  }

  // The digits without leading zeros ("0" for zero); returns the end.
  char* write(char* out) const {
    if (size_ == 0) {
      *out = '0';
      return out + 1;
    }
    out = std::to_chars(out, out + 9, limbs_[size_ - 1]).ptr;
    for (int i = size_ - 2; i >= 0; --i) {
      std::uint32_t limb = limbs_[i];
      for (int k = 8; k >= 0; --k) {
        out[k] = static_cast<char>('0' + limb % 10);
        limb /= 10;
      }
      out += 9;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  static constexpr int kLimbs = kMaxDigits / 9;

  // f is at most 2^32: a limb times f plus the carry stays below 2^63.
  void times(std::uint64_t f) {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t x = limbs_[i] * f + carry;
      limbs_[i] = static_cast<std::uint32_t>(x % kBase);
      carry = x / kBase;
    }
    while (carry != 0) {
      limbs_[size_++] = static_cast<std::uint32_t>(carry % kBase);
      carry /= kBase;
    }
  }

  std::uint32_t limbs_[kLimbs] = {};
  int size_ = 0;
};

// The parts of a double: sign, m and e of |value| = m * 2^e, and whether
// it is an infinity or a NaN.
struct Parts {
  bool negative;
  bool special;  // infinity or NaN
  std::uint64_t mantissa;
  int exponent;
};

Parts parts_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  Parts p{(bits >> 63) != 0, biased_exponent == 0x7FF, bits & ((std::uint64_t{1} << 52) - 1), -1074};
  if (biased_exponent != 0 && !p.special) {
    p.mantissa |= std::uint64_t{1} << 52;
    p.exponent = biased_exponent - 1075;
  }
  return p;
}

// A number below 2^128 in two 64-bit halves.
struct Wide {
  std::uint64_t high, low;
};

// x * 10^6 for x below 2^53: up to 73 bits.
Wide times_million(std::uint64_t x) {
  const std::uint64_t low_part = (x & 0xFFFFFFFFu) * kMillion;  // below 2^52
  const std::uint64_t high_part = (x >> 32) * kMillion;         // below 2^41, weighs 2^32
  const std::uint64_t low = low_part + (high_part << 32);
  const std::uint64_t carry = low < low_part ? 1 : 0;
  return {(high_part >> 32) + carry, low};
}

// The fraction frac / 2^shift in millionths, rounded to nearest with ties
// to even. Needs frac < 2^shift and frac < 2^53; gives 0 to 10^6.
std::uint64_t round_to_millionths(std::uint64_t frac, int shift) {
  // frac * 10^6 is below 2^73, so from a shift of 74 on the fraction is
  // less than half a millionth.
  if (shift >= 74) return 0;
  const Wide scaled = times_million(frac);

  // Shift all but the halves bit out, noting whether any 1 bit went.
  const int dropped = shift - 1;
  std::uint64_t halves = 0;
  bool rest = false;
  if (dropped == 0) {
    halves = scaled.low;  // frac is 0 or 1: the high half is 0
  } else if (dropped < 64) {
    halves = (scaled.low >> dropped) | (scaled.high << (64 - dropped));
    rest = (scaled.low << (64 - dropped)) != 0;
  } else {
    const int high_dropped = dropped - 64;
    halves = scaled.high >> high_dropped;
    rest = scaled.low != 0 || (scaled.high & ((std::uint64_t{1} << high_dropped) - 1)) != 0;
  }

  std::uint64_t millionths = halves >> 1;
  const bool at_least_half = (halves & 1) != 0;
  // Without a branch: which way a number rounds follows no pattern.
  millionths += static_cast<std::uint64_t>(at_least_half & (rest | ((millionths & 1) != 0)));
  return millionths;
}

// Every number that format_fixed6's short way does not take.
[[gnu::noinline]] char* format_general(double value, char* out) noexcept {
  const Parts p = parts_of(value);
  if (p.special) {
    // Which NaN an operation passes on when both operands are NaNs depends
    // on the order the compiler gives them, so the sign of a NaN is not
    // reproducible across builds: every NaN prints alike.
    if (p.mantissa != 0) return write_text("nan", out);
    return write_text(p.negative ? "-inf" : "inf", out);
  }
  const bool negative = p.negative;
  const std::uint64_t mantissa = p.mantissa;
  const int exponent = p.exponent;  // |value| = mantissa * 2^exponent
  if (exponent > 11) {  // 2^64 or more: a whole number
    if (negative) *out++ = '-';
    BigDecimal whole(mantissa);
    whole.times_power_of_two(exponent);
    out = whole.write(out);
    return write_text(".000000", out);
  }

  std::uint64_t whole = 0;
  std::uint64_t millionths = 0;
  if (exponent >= 0) {
    whole = mantissa << exponent;
  } else {
    const int shift = -exponent;
    const std::uint64_t frac = shift < 64 ? mantissa & ((std::uint64_t{1} << shift) - 1) : mantissa;
    whole = shift < 64 ? mantissa >> shift : 0;
    millionths = round_to_millionths(frac, shift);
    if (millionths == kMillion) {
      ++whole;
      millionths = 0;
    }
  }

  const auto decimals = static_cast<unsigned>(millionths);
  if (whole < 100000000) return fixed6::write_short(negative, static_cast<std::uint32_t>(whole), decimals, out);
  if (negative) *out++ = '-';
  out = std::to_chars(out, out + 20, whole).ptr;
  *out++ = '.';
  out = write_pair(decimals / 10000, out);
  out = write_pair(decimals / 100 % 100, out);
  return write_pair(decimals % 100, out);
}

}  // namespace

char* format_fixed6(double value, char* out) noexcept {
  if (char* end = fixed6::write_short_number(value, out)) return end;
  return format_general(value, out);
}

namespace {

// Digits d1 d2 ... dn (d1 not 0) and the decimal exponent x of the number
// d1.d2...dn * 10^x.
struct DecimalDigits {
  char digits[BigDecimal::kMaxDigits];
  int size;
  int exponent;
};

// Writes "D1...Dn" "e" EXP for the number digits * 10^exp, for parse_real.
char* write_candidate(const char* digits, int size, int exponent, char* out) {
  std::memcpy(out, digits, static_cast<std::size_t>(size));
  out += size;
  *out++ = 'e';
  return std::to_chars(out, out + 8, exponent).ptr;
}

// Whether the `size` digits read back as `value`: digits * 10^(x - size + 1).
bool reads_back(const char* digits, int size, int x, double value) {
  char text[17 + 8];  // at most 17 digits, e and the exponent
  *write_candidate(digits, size, x - size + 1, text) = '\0';
  return parse_real(text) == value;
}

// The shortest digits that read back as the positive finite `value`; of
// several such, the nearest to it; of two equally near, the one with the
// even last digit.
void shortest_digits(double value, const Parts& p, DecimalDigits& d) {
  // The exact expansion: m * 2^e, or m * 5^-e * 10^e.
  BigDecimal n(p.mantissa);
  int scale = 0;
  if (p.exponent >= 0) {
    n.times_power_of_two(p.exponent);
  } else {
    n.times_power_of_five(-p.exponent);
    scale = p.exponent;
  }
  char exact[BigDecimal::kMaxDigits];
  int length = static_cast<int>(n.write(exact) - exact);
  const int x = length - 1 + scale;
  while (exact[length - 1] == '0') --length;  // the value is not 0

  // 17 digits always read back.
  for (int size = 1;; ++size) {
    if (size >= length) {  // the exact value itself
      std::memcpy(d.digits, exact, static_cast<std::size_t>(length));
      d.size = length;
      d.exponent = x;
      return;
    }
    // The nearest candidates below and above: the value cut to `size`
    // digits, and that plus one in its last digit.
    char up[17];
    std::memcpy(up, exact, static_cast<std::size_t>(size));
    int up_exponent = x;
    int i = size;
    while (i > 0 && up[i - 1] == '9') up[--i] = '0';
    if (i == 0) {
      up[0] = '1';
      ++up_exponent;
    } else {
      ++up[i - 1];
    }
    const bool down_ok = reads_back(exact, size, x, value);
    const bool up_ok = reads_back(up, size, up_exponent, value);
    if (!down_ok && !up_ok) continue;

    bool take_up = up_ok;
    if (down_ok && up_ok) {
      // The digits cut off against half a unit of the last kept digit.
      bool beyond_half = exact[size] > '5';
      if (exact[size] == '5') {
        beyond_half = size + 1 < length;  // trailing zeros are gone
        if (!beyond_half) beyond_half = ((exact[size - 1] - '0') & 1) != 0;
      }
      take_up = beyond_half;
    }
    const char* chosen = take_up ? up : exact;
    int chosen_size = size;
    while (chosen_size > 1 && chosen[chosen_size - 1] == '0') --chosen_size;
    std::memcpy(d.digits, chosen, static_cast<std::size_t>(chosen_size));
    d.size = chosen_size;
    d.exponent = take_up ? up_exponent : x;
    return;
  }
}

}  // namespace

char* format_shortest_by_expansion(double value, char* out) noexcept {
  const Parts p = parts_of(value);
  if (p.special) {
    if (p.negative) *out++ = '-';
    return write_text(p.mantissa != 0 ? "nan" : "inf", out);
  }
  if (p.negative) *out++ = '-';
  if (p.mantissa == 0) {
    *out = '0';
    return out + 1;
  }
  DecimalDigits d;
  shortest_digits(p.negative ? -value : value, p, d);
  const int x = d.exponent;
  if (x < -4 || x >= 6) {
    *out++ = d.digits[0];
    if (d.size > 1) {
      *out++ = '.';
      std::memcpy(out, d.digits + 1, static_cast<std::size_t>(d.size - 1));
      out += d.size - 1;
    }
    *out++ = 'e';
    *out++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 3, magnitude).ptr;
  }
  if (x < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int k = -1; k > x; --k) *out++ = '0';
    std::memcpy(out, d.digits, static_cast<std::size_t>(d.size));
    return out + d.size;
  }
  // 1 to 6 whole digits.
  const int whole = x + 1;
  for (int k = 0; k < whole; ++k) *out++ = k < d.size ? d.digits[k] : '0';
  if (d.size > whole) {
    *out++ = '.';
    std::memcpy(out, d.digits + whole, static_cast<std::size_t>(d.size - whole));
    out += d.size - whole;
  }
  return out;
}

char* format_significant(double value, int digits, char* out) noexcept {
  const Parts p = parts_of(value);
  if (p.special) {
    if (p.negative) *out++ = '-';
    return write_text(p.mantissa != 0 ? "nan" : "inf", out);
  }
  if (p.negative) *out++ = '-';
  if (p.mantissa == 0) {
    *out = '0';
    return out + 1;
  }
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  // The exact expansion, as for the shortest form.
  BigDecimal n(p.mantissa);
  int scale = 0;
  if (p.exponent >= 0) {
    n.times_power_of_two(p.exponent);
  } else {
    n.times_power_of_five(-p.exponent);
    scale = p.exponent;
  }
  char exact[BigDecimal::kMaxDigits];
  const int length = static_cast<int>(n.write(exact) - exact);
  int x = length - 1 + scale;
  char kept[17];
  int size = length < digits ? length : digits;
  std::memcpy(kept, exact, static_cast<std::size_t>(size));
  if (length > digits) {
    // Half a unit of the last digit kept: up beyond it, even on it.
    bool up = exact[digits] > '5';
    if (exact[digits] == '5') {
      bool rest = false;
      for (int k = digits + 1; k < length && !rest; ++k) rest = exact[k] != '0';
      up = rest || ((kept[digits - 1] - '0') & 1) != 0;
    }
    if (up) {
      int i = size;
      while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
      if (i == 0) {
        kept[0] = '1';
        ++x;
      } else {
        ++kept[i - 1];
      }
    }
  }
  while (size > 1 && kept[size - 1] == '0') --size;
  if (x < -4 || x >= digits) {
    *out++ = kept[0];
    if (size > 1) {
      *out++ = '.';
      std::memcpy(out, kept + 1, static_cast<std::size_t>(size - 1));
      out += size - 1;
    }
    *out++ = 'e';
    *out++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 3, magnitude).ptr;
  }
  if (x < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int k = -1; k > x; --k) *out++ = '0';
    std::memcpy(out, kept, static_cast<std::size_t>(size));
    return out + size;
  }
  const int whole = x + 1;
  for (int k = 0; k < whole; ++k) *out++ = k < size ? kept[k] : '0';
  if (size > whole) {
    *out++ = '.';
    std::memcpy(out, kept + whole, static_cast<std::size_t>(size - whole));
    out += size - whole;
  }
  return out;
}

char* format_shortest(double value, char* out) noexcept {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // The standard library's shortest form: the same characters as the
  // search by expansion, and much faster (docs/performance.md).
  return std::to_chars(out, out + kShortestMaxChars, value, std::chars_format::general).ptr;
#else
  return format_shortest_by_expansion(value, out);
#endif
}

}  // namespace servosim
