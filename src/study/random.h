// Random values for tolerance studies from a counter-based generator:
// every draw is a pure function of (seed, case number, field), so it is
// the same for any number of threads, on any machine, in any shard.
#pragma once

#include <array>
#include <cstdint>

namespace servosim {

// Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers:
// as easy as 1, 2, 3", SC11): a keyed bijection of 128-bit counters.
std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> counter,
                                           std::array<std::uint32_t, 2> key);

// A double in [0, 1): the top 53 of 64 bits times 2^-53, exactly.
double unit_interval(std::uint64_t bits);

// Where a draw comes from: the seed is the key, the counter holds the case
// number, the field (its row in kParamRows) and the attempt.
struct DrawKey {
  std::uint64_t seed;
  std::uint64_t case_number;
  std::uint32_t field;
};

// The two 64-bit halves of the generator's output for attempt `attempt`.
std::array<std::uint64_t, 2> draw_bits(const DrawKey& key, std::uint32_t attempt);

// a + (b - a) u, u from the first half of attempt 0: a value in [a, b].
double draw_uniform(const DrawKey& key, double a, double b);

// m + sd z, z a standard normal value by Marsaglia's polar method: from
// attempt 0, 1, ... the halves give x = 2u - 1 and y = 2v - 1 until
// 0 < s = x^2 + y^2 < 1; then z = x sqrt(-2 ln(s) / s), with the project's
// own logarithm. After kNormalAttempts refusals (a chance of about 1e-43)
// the value is m.
inline constexpr std::uint32_t kNormalAttempts = 64;
double draw_normal(const DrawKey& key, double m, double sd);

}  // namespace servosim
