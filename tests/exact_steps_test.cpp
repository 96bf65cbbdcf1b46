// A few control periods of the real model on a realistic loop, pinned as
// exact doubles. Any change of grouping, contraction into fused
// multiply-adds or intermediate precision changes these bits.
#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <cstdint>
#include <vector>
#include <limits>

#include "core/rk4.h"
#include "plain_loop.h"
#include "test_support.h"

namespace servosim {
namespace {

struct Period {
  double T, Y0, Y1, IC, CNT;
};

TEST(ExactSteps, RealisticLoopGivesPinnedBits) {
  SimState s = testing::realistic_state();

  const Period expected[] = {
      {0x1.0624dd2f1a9fcp-10, 0x1.f2b9f559b3d08p-1, -0x1.9eccccccccccdp+5, -0x1.9f9999999999ap+5, 1000},
      {0x1.0624dd2f1a9fcp-9, 0x1.d80d3cff64cf9p-1, -0x1.a2c8b43958106p+5, -0x1.322d0e5604188p-1, 974},
      {0x1.89374bc6a7efap-9, 0x1.bd7b41bfbdf09p-1, -0x1.9b89374bc6a7fp+5, 0x1.9cac083126e98p-1, 922},
      {0x1.0624dd2f1a9fcp-8, 0x1.a366d7a56de33p-1, -0x1.9374bc6a7ef9ep+5, 0x1.d1eb851eb852p-1, 870},
      {0x1.47ae147ae147bp-8, 0x1.89da37ef5a965p-1, -0x1.8af5c28f5c29p+5, 0x1.ec8b439581064p-1, 819},
  };
  for (const Period& p : expected) {
    testing::plain_period(s);
    EXPECT_EQ(s.CNT, p.CNT);
    EXPECT_EQ(s.T, p.T);
    EXPECT_EQ(s.Y[0], p.Y0);
    EXPECT_EQ(s.Y[1], p.Y1);
    EXPECT_EQ(s.IC, p.IC);
  }
}


// The run's model evaluates the controller only when the counts change; it
// must give the plant model's bits in every period, through count changes,
// rests on one count and non-finite values.
class HeldCurrent : public ::testing::TestWithParam<int> {};

TEST_P(HeldCurrent, MatchesThePlantModelBitForBit) {
  SimState a = testing::realistic_state();
  a.MODE = GetParam();
  a.OFS = 3.0;
  SimState b = a;
  HeldCurrentModel held;
  for (int period = 0; period < 20000; ++period) {
    if (period == 15000) a.Y[1] = b.Y[1] = std::numeric_limits<double>::quiet_NaN();
    testing::plain_period(a);
    b.CNT = testing::plain_count(b.Y[0], b.RES);
    held.hold(b);
    rk4_step(b, 2, held);
    b.CNT0 = b.CNT;
    const auto bits = [](const SimState& s) {
      return std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(s.Y[0]), std::bit_cast<std::uint64_t>(s.Y[1]),
                                        std::bit_cast<std::uint64_t>(s.T),    std::bit_cast<std::uint64_t>(s.IC),
                                        std::bit_cast<std::uint64_t>(s.CNT),  std::bit_cast<std::uint64_t>(s.CNT0)};
    };
    ASSERT_EQ(bits(a), bits(b)) << "period " << period;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldCurrent, ::testing::Values(0, 1));

}  // namespace
}  // namespace servosim
