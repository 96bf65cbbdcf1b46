#include "results_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/convert.h"
#include "io/format.h"

namespace servosim {

// The number of the results cell that starts at p, and in `next` where the
// cell ends (its tab, or the CR of its line): what parse_real reads there.
// Nearly every cell is "[-]D...D.DDDDDD" with at most 16 digits in all:
// the whole number N of millionths divided by 10^6. N is below 2^53, so
// that one division of two exact doubles rounds the exact decimal value to
// the nearest double, just as parse_real does. Every other cell goes to
// parse_real. The buffer ends with a row's CR LF, so the six decimals and
// the byte after them are read only when they are there.
double cell_value(const char* p, const char* end, const char*& next) {
  const char* q = p;
  const bool negative = q < end && *q == '-';
  q += negative ? 1 : 0;
  std::uint64_t millionths = 0;
  const char* const digits = q;
  while (q < end && static_cast<unsigned char>(*q - '0') < 10) millionths = millionths * 10 + static_cast<unsigned>(*q++ - '0');
  const auto whole_digits = q - digits;
  if (whole_digits >= 1 && whole_digits <= 10 && end - q >= 8 && *q == '.' && (q[7] == '\t' || q[7] == '\r')) {
    unsigned decimals = 0;
    bool all_digits = true;
    for (int k = 1; k <= 6; ++k) {
      const auto d = static_cast<unsigned char>(q[k] - '0');
      all_digits = all_digits && d < 10;
      decimals = decimals * 10 + d;
    }
    millionths = millionths * 1000000 + decimals;
    if (all_digits && millionths <= (std::uint64_t{1} << 53)) {
      next = q + 7;
      const double value = static_cast<double>(millionths) / 1e6;
      return negative ? -value : value;
    }
  }
  q = p;
  while (q < end && *q != '\t' && *q != '\r' && *q != '\n') ++q;
  next = q;
  // A number has at most kFixed6MaxChars characters; parse_real wants it
  // zero-terminated.
  char text[kFixed6MaxChars + 1];
  const auto n = std::min(static_cast<std::size_t>(q - p), kFixed6MaxChars);
  std::memcpy(text, p, n);
  text[n] = '\0';
  return parse_real(text);
}

// The number that the text format_fixed6 writes for `value` reads as,
// without the text where that is quick and sure. The text is the whole
// number N nearest to value * 10^6 (ties to even), as millionths, read as
// the double nearest to N / 10^6: for |N| below 2^53 the one division of
// two exact doubles, as in cell_value. N comes from y = value * 1e6,
// rounded once, so within half an ulp of the exact product: while
// |y| < 2^40 that is at most 2^-13, and if y lies more than 2^-12 away
// from a half, the exact product rounds to the same integer as y. Values
// near a half, large or not finite take the text.
double text_value(double value) {
  const double y = value * 1e6;
  const double magnitude = std::fabs(y);
  if (magnitude < 0x1p40) {
    // The nearest integer, ties to even: adding 2^52 leaves no bits below
    // the units, and taking it away again is exact. The sign goes back on
    // after, so that -0.0000001 gives -0, as its text "-0.000000" reads.
    const double n = std::copysign((magnitude + 0x1p52) - 0x1p52, y);
    // Exact: y and n differ by at most 1/2 and are of one sign (Sterbenz).
    if (std::fabs(y - n) < 0.5 - 0x1p-12) return n / 1e6;
  }
  char text[kFixed6MaxChars + 1];
  *format_fixed6(value, text) = '\0';
  return parse_real(text);
}

}  // namespace servosim
