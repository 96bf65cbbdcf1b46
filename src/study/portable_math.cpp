#include "study/portable_math.h"

#include "core/bits.h"

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

namespace servosim {
namespace {

// 2^k for -1022 <= k <= 1023.
double power_of_two(int k) { return double_of(static_cast<std::uint64_t>(k + 1023) << 52); }

// ln 2 in two parts: the high part ends in 21 zero bits, so that k times it
// is exact for every k used here, and the low part holds the rest.
constexpr double kLn2High = 0x1.62e42feep-1;
constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;

// ln(1 + f) = 2 atanh(s) with s = f / (2 + f), and 2 atanh(s) = 2s + s R(s^2)
// where R(z) = sum over k >= 1 of 2 z^k / (2k + 1). For the reduced
// argument |s| < 0.172, so z < 0.0295 and ten terms leave less than 1e-18.
constexpr double kLogTerm[10] = {2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,  2.0 / 11.0,
                                 2.0 / 13.0, 2.0 / 15.0, 2.0 / 17.0, 2.0 / 19.0, 2.0 / 21.0};

// e^r - 1 - r = r^2 (1/2! + r/3! + ... + r^11/13!): for |r| <= ln(2)/2 the
// next term is below 5e-18.
constexpr double kExpTerm[12] = {1.0 / 2.0,         1.0 / 6.0,          1.0 / 24.0,
                                 1.0 / 120.0,       1.0 / 720.0,        1.0 / 5040.0,
                                 1.0 / 40320.0,     1.0 / 362880.0,     1.0 / 3628800.0,
                                 1.0 / 39916800.0,  1.0 / 479001600.0,  1.0 / 6227020800.0};

constexpr double kExpOverflow = 0x1.62e42fefa39efp+9;    // ln(DBL_MAX)
constexpr double kExpUnderflow = -0x1.74910d52d3051p+9;  // ln of half the least subnormal

}  // namespace

double portable_log(double x) {
  if (x != x) return x;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  double high = 0.0;
  const double low = portable_log_parts(x, high);
  return high + low;
}

double portable_log_parts(double x, double& high) {
  int k = 0;
  std::uint64_t b = bits_of(x);
  if ((b >> 52) == 0) {  // subnormal: scale into the normal range
    x = x * 0x1p54;
    k = -54;
    b = bits_of(x);
  }
  k += static_cast<int>(b >> 52) - 1023;
  // x = 2^k m with m in [1, 2), then in [sqrt(1/2), sqrt(2)).
  double m = double_of((b & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52));
  if (m > kSqrt2) {
    m = m / 2.0;
    ++k;
  }
  const double f = m - 1.0;  // exact
  const double s = f / (2.0 + f);
  const double z = s * s;
  double r = kLogTerm[9];
  for (int j = 8; j >= 0; --j) r = kLogTerm[j] + z * r;
  r = z * r;
  const double half_square = 0.5 * f * f;
  const double dk = static_cast<double>(k);
  // k ln 2 + f - half_square + s (half_square + R), small parts first.
  const double small = s * (half_square + r) + dk * kLn2Low;
  high = dk * kLn2High;
  return f - (half_square - small);
}

namespace {

// e^x = y 2^k with y about 1 (within sqrt 2), for |x| below 2000.
double reduced_exp(double x, int& k) {

  // x = k ln 2 + r with |r| <= ln(2)/2 (a little more at the ends of the
  // rounding), r held as high - low.
  // k = floor(x / ln 2 + 0.5); |t| < 3000, so it fits an int, and the
  // conversion truncates towards zero.
  const double t = x * kInvLn2 + 0.5;
  int kk = static_cast<int>(t);
  if (static_cast<double>(kk) > t) --kk;
  const double dk = static_cast<double>(kk);
  const double high = x - dk * kLn2High;  // exact
  const double low = dk * kLn2Low;
  const double r = high - low;
  double p = kExpTerm[11];
  for (int j = 10; j >= 0; --j) p = kExpTerm[j] + r * p;
  p = r * r * p;
  k = kk;
  return 1.0 + (high - (low - p));
}

}  // namespace

double portable_exp(double x) {
  if (x != x) return x;
  if (x > kExpOverflow) return std::numeric_limits<double>::infinity();
  if (x < kExpUnderflow) return 0.0;
  int k = 0;
  const double y = reduced_exp(x, k);

  // y 2^k, rounded once even where the result is subnormal.
  if (k > 1023) return (y * power_of_two(1023)) * power_of_two(k - 1023);
  if (k < -1021) return (y * power_of_two(k + 1000)) * power_of_two(-1000);
  return y * power_of_two(k);
}

double portable_scaled_exp(double a, double x) {
  if (x != x || a != a) return x + a;
  if (a == 0.0) return a;
  if (x > 3000.0) return a * std::numeric_limits<double>::infinity();
  if (x < -3000.0) return a * 0.0;
  int k = 0;
  double scaled = a;
  if (std::fabs(a) < 0x1p-1022) {  // subnormal: exact in the normal range
    scaled = a * 0x1p64;
    k = -64;
  } else if (std::fabs(a) > 0x1p960) {  // room for e^r up to sqrt 2
    scaled = a * 0x1p-64;
    k = 64;
  }
  int kx = 0;
  const double y = reduced_exp(x, kx);
  k += kx;
  double v = scaled * y;
  // Steps of at most 2^1000 each way: every step but the last exact, the
  // partial products between a e^r and the value.
  for (; k > 1000; k -= 1000) v = v * power_of_two(1000);
  for (; k < -1000; k += 1000) v = v * power_of_two(-1000);
  if (k >= -1022) return v * power_of_two(k);
  return (v * power_of_two(k + 1000)) * power_of_two(-1000);
}

}  // namespace servosim
