#include "study/random.h"

#include <cmath>

#include "study/portable_math.h"

namespace servosim {
namespace {

constexpr std::uint32_t kMultiplier0 = 0xD2511F53u;
constexpr std::uint32_t kMultiplier1 = 0xCD9E8D57u;
constexpr std::uint32_t kWeyl0 = 0x9E3779B9u;
constexpr std::uint32_t kWeyl1 = 0xBB67AE85u;

void multiply(std::uint32_t a, std::uint32_t b, std::uint32_t& high, std::uint32_t& low) {
  const std::uint64_t product = std::uint64_t{a} * b;
  high = static_cast<std::uint32_t>(product >> 32);
  low = static_cast<std::uint32_t>(product);
}

}  // namespace

std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> c, std::array<std::uint32_t, 2> k) {
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k[0] += kWeyl0;
      k[1] += kWeyl1;
    }
    std::uint32_t high0, low0, high1, low1;
    multiply(kMultiplier0, c[0], high0, low0);
    multiply(kMultiplier1, c[2], high1, low1);
    c = {high1 ^ c[1] ^ k[0], low1, high0 ^ c[3] ^ k[1], low0};
  }
  return c;
}

double unit_interval(std::uint64_t bits) {
  // The 53 bits as 26 and 27 bits in signed 32-bit integers, whose
  // conversions every target has as one instruction; the sum is exact.
  const auto high = static_cast<std::int32_t>(bits >> 38);
  const auto low = static_cast<std::int32_t>((bits >> 11) & 0x7FFFFFFu);
  return (static_cast<double>(high) * 0x1p27 + static_cast<double>(low)) * 0x1p-53;
}

std::array<std::uint64_t, 2> draw_bits(const DrawKey& key, std::uint32_t attempt) {
  const auto out = philox4x32_10(
      {static_cast<std::uint32_t>(key.case_number), static_cast<std::uint32_t>(key.case_number >> 32), key.field,
       attempt},
      {static_cast<std::uint32_t>(key.seed), static_cast<std::uint32_t>(key.seed >> 32)});
  return {(std::uint64_t{out[0]} << 32) | out[1], (std::uint64_t{out[2]} << 32) | out[3]};
}

double draw_uniform(const DrawKey& key, double a, double b) {
  return a + (b - a) * unit_interval(draw_bits(key, 0)[0]);
}

double draw_normal(const DrawKey& key, double m, double sd) {
  for (std::uint32_t attempt = 0; attempt < kNormalAttempts; ++attempt) {
    const auto bits = draw_bits(key, attempt);
    const double x = 2.0 * unit_interval(bits[0]) - 1.0;
    const double y = 2.0 * unit_interval(bits[1]) - 1.0;
    const double s = x * x + y * y;
    if (s > 0.0 && s < 1.0) return m + sd * (x * std::sqrt((-2.0 * portable_log(s)) / s));
  }
  return m;
}

}  // namespace servosim
