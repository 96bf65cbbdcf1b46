// A double's bits. Equal bits are the same double in every respect: the
// sign of a zero and a NaN's payload included, which == does not tell.
#pragma once

#include <cstdint>
#include <cstring>

namespace servosim {

// std::memcpy rather than std::bit_cast, which the WebAssembly build's
// library lacks.
inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

inline bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }

}  // namespace servosim
