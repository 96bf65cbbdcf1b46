/*
 * Checks deriv one call at a time against currents and accelerations worked out by hand. A test
 * takes its gains from exact_params, sets CNT and CNT0, and passes displacement and velocity as
 * elements 0 and 1 of an array. Index 1 returns the acceleration and leaves the current in IC as a
 * side effect; index 0 returns the velocity and stores nothing. The comparisons can be exact
 * because the parameters are short binary fractions.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/model.h"

namespace servosim {
namespace {

// Parameters that are exact as doubles, so every result below is exact.
SimState exact_params(int mode, double ofs = 4.0) {
  SimState s{};
  s.KF = 2.0;
  s.RES = 0.5;
  s.MASS = 4.0;
  s.FR = 1.0;
  s.KP = 3.0;
  s.KD = 0.25;
  s.I0 = 10.0;
  s.DT = 0.125;
  s.OFS = ofs;
  s.MODE = mode;
  return s;
}

struct ModelCase {
  // fy_moving is for a velocity above 0, where friction is subtracted; fy_other is for the rest,
  // where it is added.
  int mode;
  double ofs, cnt, cnt0;
  double ic, fy_moving, fy_other;
};

class ModelTable : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTable, CurrentAndAccelerationAreExact) {
  const ModelCase& c = GetParam();
  SimState s = exact_params(c.mode, c.ofs);
  s.CNT = c.cnt;
  s.CNT0 = c.cnt0;

  const double moving[10] = {0.0, 0.75};
  EXPECT_EQ(deriv(s, 1, 0.0, moving), c.fy_moving);
  EXPECT_EQ(s.IC, c.ic);

  // No case expects this value, so the second call must store the current afresh to pass.
  s.IC = -99.0;
  const double not_moving[10] = {0.0, -0.75};
  EXPECT_EQ(deriv(s, 1, 0.0, not_moving), c.fy_other);
  EXPECT_EQ(s.IC, c.ic);
}

// First row: 10 - 3 * (6 * 0.5) - 0.25 * (2 * 0.5) / 0.125 = -1, then (2 * -1 - 1) / 4 = -0.75, or
// -0.25 with friction added. In offset mode with OFS 4, the KP term takes a positive count as 2
// more and a zero or negative one as 3 less: 6 acts as 8, so the current is 10 - 12 - 2 = -4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelTable,
    ::testing::Values(ModelCase{0, 4, 6, 4, -1, -0.75, -0.25},
                      ModelCase{1, 4, 6, 4, -4, -2.25, -1.75},
                      ModelCase{0, 4, -6, -4, 21, 10.25, 10.75},
                      ModelCase{1, 4, -6, -4, 25.5, 12.5, 13},
                      ModelCase{0, 4, 0, 0, 10, 4.75, 5.25},
                      ModelCase{1, 4, 0, 0, 14.5, 7, 7.5},
                      ModelCase{1, 4, 1, 1, 5.5, 2.5, 3},
                      ModelCase{1, 4, -1, -1, 16, 7.75, 8.25},
                      // an odd offset width adds a half count
                      ModelCase{1, 3, 2, 2, 4.75, 2.125, 2.625},
                      ModelCase{1, 3, -2, -2, 16.75, 8.125, 8.625},
                      // every non-zero MODE is offset mode
                      ModelCase{-1, 4, 6, 4, -4, -2.25, -1.75},
                      ModelCase{2, 4, 0, 0, 14.5, 7, 7.5}));

TEST(Model, ZeroAndNanVelocitiesTakeThePlusFrictionSide) {
  SimState s = exact_params(0);
  s.CNT = 6;
  s.CNT0 = 4;
  for (double v : {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), -1e-300}) {
    const double cy[10] = {0.0, v};
    EXPECT_EQ(deriv(s, 1, 0.0, cy), -0.25) << v;
  }
  const double tiny_positive[10] = {0.0, std::numeric_limits<double>::denorm_min()};
  EXPECT_EQ(deriv(s, 1, 0.0, tiny_positive), -0.75);
}

TEST(Model, DisplacementComponentCopiesTheVelocityBitForBitAndStoresNothing) {
  SimState s = exact_params(1);
  s.IC = 123.0;
  const std::uint64_t payload_nan = 0x7ff8000000000badULL;
  for (std::uint64_t bits : {std::uint64_t{0x8000000000000000ULL} /* -0.0 */, payload_nan,
                             std::uint64_t{0xfff4000000000001ULL} /* negative signalling NaN */,
                             std::uint64_t{0x4004000000000000ULL} /* 2.5 */}) {
    const double cy[10] = {7.0, std::bit_cast<double>(bits)};
    // Compared as integers, since a NaN equals nothing and -0.0 equals 0.0 as doubles.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(deriv(s, 0, 0.0, cy)), bits);
  }
  EXPECT_EQ(s.IC, 123.0);
}

TEST(Model, StageTimeHasNoEffect) {
  SimState s = exact_params(1);
  s.CNT = -6;
  s.CNT0 = -4;
  const double cy[10] = {0.0, 1.0};
  for (double t : {0.0, -1.0, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    s.IC = 0.0;
    EXPECT_EQ(deriv(s, 1, t, cy), 12.5);
    EXPECT_EQ(s.IC, 25.5);
  }
}

TEST(Model, OtherIndicesReturnZeroAndStoreNothing) {
  SimState s = exact_params(0);
  s.IC = 5.0;
  const double cy[10] = {1.0, 1.0, 1.0};
  for (int index : {-1, 2, 9, 10}) {
    EXPECT_EQ(deriv(s, index, 0.0, cy), 0.0);
    EXPECT_EQ(s.IC, 5.0);
  }
}

TEST(Model, ZeroDivisorsFollowIeeeRules) {
  SimState s = exact_params(0);
  s.CNT = 1;
  s.CNT0 = 0;
  s.DT = 0.0;
  const double cy[10] = {0.0, 1.0};
  deriv(s, 1, 0.0, cy);
  EXPECT_EQ(s.IC, -std::numeric_limits<double>::infinity());

  s.CNT0 = 1;  // 0 / 0 in the derivative term
  deriv(s, 1, 0.0, cy);
  EXPECT_TRUE(std::isnan(s.IC));

  // Starts afresh, since the NaN current would hide the division by MASS. With both counts 0 the
  // current is 10 and the force 2 * 10 - 1 = 19, so 19 / 0 is +infinity.
  s = exact_params(0);
  s.MASS = 0.0;
  EXPECT_EQ(deriv(s, 1, 0.0, cy), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace servosim
