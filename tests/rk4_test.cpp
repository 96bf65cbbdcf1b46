#include <gtest/gtest.h>

#include <vector>

#include "core/rk4.h"

namespace servosim {
namespace {

struct Call {
  int index;
  double t, cy0, cy1;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.index << ", " << c.t << ", " << c.cy0 << ", " << c.cy1 << "}";
}

// dY0/dt = Y1, dY1/dt = 1, logging every call.
struct LoggingModel {
  std::vector<Call>* log;
  double operator()(SimState&, int index, double t, const double* CY) const {
    log->push_back({index, t, CY[0], CY[1]});
    return index == 0 ? CY[1] : 1.0;
  }
};

SimState spare_filled() {
  SimState s{};
  for (int i = 2; i < kStateCapacity; ++i) s.Y[i] = 100.0 + i;
  return s;
}

TEST(Rk4, WorkedStepCallsTheModelInStageOrderAndUpdatesExactly) {
  SimState s = spare_filled();
  s.DT = 1.0;
  s.Y[1] = 1.0;
  std::vector<Call> log;
  rk4_step(s, 2, LoggingModel{&log});

  const std::vector<Call> expected = {
      {0, 0, 0, 1},     {1, 0, 0, 1},     {0, 0.5, 0.5, 1.5}, {1, 0.5, 0.5, 1.5},
      {0, 0.5, 0.75, 1.5}, {1, 0.5, 0.75, 1.5}, {0, 1, 1.5, 2},  {1, 1, 1.5, 2}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(s.Y[0], 1.5);
  EXPECT_EQ(s.Y[1], 2.0);
  EXPECT_EQ(s.T, 1.0);
  for (int i = 2; i < kStateCapacity; ++i) EXPECT_EQ(s.Y[i], 100.0 + i);
}

TEST(Rk4, StageTimesReachTheModel) {
  SimState s{};
  s.T = 1.0;
  s.DT = 1.0;
  std::vector<double> times;
  rk4_step(s, 1, [&](SimState&, int, double t, const double*) {
    times.push_back(t);
    return t;
  });
  EXPECT_EQ(times, (std::vector<double>{1.0, 1.5, 1.5, 2.0}));
  EXPECT_EQ(s.Y[0], 1.5);
  EXPECT_EQ(s.T, 2.0);
}

TEST(Rk4, NoComponentsAdvancesOnlyTheTime) {
  for (int n : {0, -1, -1000}) {
    SimState s = spare_filled();
    s.Y[0] = 3.0;
    s.Y[1] = 4.0;
    s.T = 0.5;
    s.DT = 0.25;
    s.IC = 7.0;
    int calls = 0;
    rk4_step(s, n, [&](SimState&, int, double, const double*) {
      ++calls;
      return 1.0;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(s.Y[0], 3.0);
    EXPECT_EQ(s.Y[1], 4.0);
    EXPECT_EQ(s.T, 0.75);
    EXPECT_EQ(s.IC, 7.0);
  }
}

TEST(Rk4, ComponentsBeyondTheCapacityAreClamped) {
  SimState s{};
  s.DT = 1.0;
  int highest = -1;
  rk4_step(s, 1000, [&](SimState&, int index, double, const double*) {
    highest = std::max(highest, index);
    return 1.0;
  });
  EXPECT_EQ(highest, kStateCapacity - 1);
  for (int i = 0; i < kStateCapacity; ++i) EXPECT_EQ(s.Y[i], 1.0);
}

TEST(Rk4, TimeIsTheRunningSumOfSteps) {
  SimState s{};
  s.DT = 0.1;
  for (int k = 0; k < 10; ++k) rk4_step(s, 0);
  EXPECT_EQ(s.T, 0x1.fffffffffffffp-1);  // the largest double below 1.0
}

TEST(Rk4, UpdateDividesBySixRatherThanMultiplyingByASixth) {
  // A constant slope of 1 makes every increment DT, so the update adds
  // (((DT + 2DT) + 2DT) + DT) / 6. For DT = 1/3 that sum rounds to just
  // below 2, and dividing it by 6 differs in the last bit from
  // multiplying it by a stored 1/6.
  const double dt = 1.0 / 3.0;
  const double sum = ((dt + 2.0 * dt) + 2.0 * dt) + dt;
  ASSERT_NE(sum / 6.0, sum * (1.0 / 6.0));
  SimState s{};
  s.DT = dt;
  rk4_step(s, 1, [](SimState&, int, double, const double*) { return 1.0; });
  EXPECT_EQ(s.Y[0], sum / 6.0);
}

}  // namespace
}  // namespace servosim
