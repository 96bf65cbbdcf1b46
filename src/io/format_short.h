// The short way of format_fixed6, inline for the results writer, whose
// rows are mostly such numbers: |value| from 2^-11 to below 10^8, where the
// compiler has 128-bit integers. Everything else format_fixed6 takes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace servosim {
namespace fixed6 {

// The eight decimal digits of n < 10^8, leading zeros included, as ASCII
// values 0 to 9 in the bytes of a 64-bit word, the first digit in the
// lowest byte: n is split into halves of four digits in the word's two
// 32-bit lanes, each into halves of two digits in 16-bit lanes, each into
// digits in bytes, every lane at once (no product reaches into the next
// lane: 9999 * 10486 and 99 * 103 stay below 2^32 and 2^16; x * 10486 >>
// 20 is x / 100 for x below 10^4, x * 103 >> 10 is x / 10 for x below 100).
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint32_t n) {
  const std::uint64_t high = n / 10000;
  const std::uint64_t fours = high | ((n - high * 10000) << 32);
  const std::uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t twos = hundreds | ((fours - hundreds * 100) << 16);
  const std::uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((twos - tens * 10) << 8);
}

inline constexpr std::uint64_t kZeros = 0x3030303030303030ULL;

// A number whose whole part is below 10^8, with no branch on its sign or
// its digits, which follow no pattern from one number to the next: the
// whole part's eight digits, the point and the six decimals are laid out
// in `text`, and the part from the first significant digit on goes out in
// one 16-byte copy (the bytes after the text's end are scratch, within the
// room the caller gives).
[[gnu::always_inline]] inline char* write_short(bool negative, std::uint32_t whole, std::uint32_t decimals,
                                                char* out) {
  char text[24];
  const std::uint64_t digits = eight_digits(whole);
  const std::uint64_t fraction = eight_digits(decimals) + kZeros;  // "00" and the six decimals
  const std::uint64_t integer = digits + kZeros;
  std::memcpy(text + 7, &fraction, 8);
  std::memcpy(text, &integer, 8);
  text[8] = '.';
  std::memset(text + 15, 0, 9);
  // Leading zero digits are zero bytes of `digits`; the last digit stays.
  const int skipped = std::countr_zero(digits | (std::uint64_t{1} << 56)) / 8;
  *out = '-';
  out += negative ? 1 : 0;
  std::memcpy(out, text + skipped, 16);
  return out + (8 - skipped) + 7;
}

// The same for a whole part below 1000, the most common of all: the
// number of millionths n, below 10^9, as nine digits, the first of them
// apart and the other eight in one eight_digits.
[[gnu::always_inline]] inline char* write_shorter(bool negative, std::uint32_t n, char* out) {
  const std::uint32_t first = n / 100000000;
  const std::uint64_t rest = eight_digits(n - first * 100000000) + kZeros;  // digits 2 to 9
  const std::uint64_t decimal_digits = rest >> 16;                           // digits 4 to 9
  char text[24];
  text[0] = static_cast<char>('0' + first);
  std::memcpy(text + 1, &rest, 8);
  text[3] = '.';
  std::memcpy(text + 4, &decimal_digits, 8);
  std::memset(text + 12, 0, 12);
  // 1 for each of a whole part below 10 and below 100, from the sign bit
  // of the differences (a compare would become a branch that follows no
  // pattern).
  const auto skipped = static_cast<int>(((n - 10000000u) >> 31) + ((n - 100000000u) >> 31));
  *out = '-';
  out += negative ? 1 : 0;
  std::memcpy(out, text + skipped, 16);
  return out + (3 - skipped) + 7;
}

// format_fixed6's text of `value` if its magnitude is from 2^-11 to below
// 10^8, returning its end, else nullptr with nothing written. With
// |value| = m / 2^shift, m below 2^53 and 26 <= shift < 64 (|value| below
// 2^27), the millionths m * 10^6 / 2^shift, whole part and fraction in one,
// are below 2^47: m times 10^6 * 2^(65 - shift), below 2^128, has the
// millionths and the halves bit in its high 64 bits, and in its low 64 bits
// whether anything lies below them. `out` needs room for 17 bytes.
[[gnu::always_inline]] inline char* write_short_number(double value, char* out) {
#ifdef __SIZEOF_INT128__
  __extension__ typedef unsigned __int128 Product;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int shift = 1075 - static_cast<int>((bits >> 52) & 0x7FF);
  if (static_cast<unsigned>(shift - 26) < 64 - 26) {
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const Product scaled = static_cast<Product>(m) * (std::uint64_t{1000000} << (65 - shift));
    const auto halves = static_cast<std::uint64_t>(scaled >> 64);
    const std::uint64_t rest = static_cast<std::uint64_t>(scaled) != 0 ? 1 : 0;
    // Ties to even, without a branch (which way a number rounds follows no
    // pattern): up by half a millionth unless exactly half and n even.
    const std::uint64_t n = (halves + (rest | ((halves >> 1) & 1))) >> 1;
    const bool negative = (bits >> 63) != 0;
    if (n < 1000000000) return write_shorter(negative, static_cast<std::uint32_t>(n), out);
    if (n < 100000000000000) {
      const std::uint64_t whole = n / 1000000;
      return write_short(negative, static_cast<std::uint32_t>(whole), static_cast<std::uint32_t>(n - whole * 1000000),
                         out);
    }
  }
#else
  (void)value;
  (void)out;
#endif
  return nullptr;
}

}  // namespace fixed6
}  // namespace servosim
