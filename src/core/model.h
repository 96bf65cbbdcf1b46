// Plant and controller: the right-hand side that the stepper integrates.
// Defined inline, so that the stepper's eight evaluations per period
// compile into the step itself, with the state in registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/sim_state.h"

namespace servosim {

// Returns the time derivative of state component `index` at the stage state
// CY: the velocity CY[1] for index 0; for index 1 the acceleration, after
// computing the PD control current from CNT and CNT0 and storing it in
// s.IC. The stage time t does not enter. Any other index returns 0.0 and
// stores nothing.
inline double deriv(SimState& s, int index, double t, const double* CY) {
  (void)t;  // the system is time-invariant
  if (index == 0) return CY[1];
  if (index != 1) return 0.0;

  // The count the proportional term sees. In offset mode the non-positive
  // side is pushed one count further than the positive side.
  double count = s.CNT;
  if (s.MODE != 0) {
    if (s.CNT > 0.0)
      count = (s.OFS / 2.0) + s.CNT;
    else
      count = s.CNT - ((s.OFS / 2.0) + 1.0);
  }

  const double proportional = (s.KP * count) * s.RES;
  const double derivative = (((s.CNT - s.CNT0) * s.KD) * s.RES) / s.DT;
  s.IC = (s.I0 - proportional) - derivative;

  // Friction opposes positive motion and pushes whenever the velocity is
  // not strictly positive (zero of either sign and NaN included). Each side
  // forms its own acceleration: the compiler then keeps this a branch,
  // which the processor predicts and runs ahead of, rather than a select
  // that would wait for every stage's velocity.
  if (CY[1] > 0.0) return ((s.KF * s.IC) - s.FR) / s.MASS;
  return ((s.KF * s.IC) + s.FR) / s.MASS;
}

// The plant model as a callable, for rk4_step's model parameter.
struct PlantModel {
  double operator()(SimState& s, int index, double t, const double* CY) const {
    return deriv(s, index, t, CY);
  }
};

// The same model for a run, evaluating the controller only when the counts
// change. Within a run the current depends on nothing but the pair of
// counts (CNT, CNT0), and each acceleration on the current and the sign of
// the stage velocity, so while the axis rests on one count, period after
// period, the values of the last evaluation are the values deriv would
// compute again, bit for bit. Call hold() after setting the counts of a
// period and before its step; the run's parameters must not change while
// an instance is in use.
class HeldCurrentModel {
 public:
  void hold(SimState& s) {
    if (valid_ && same_bits(s.CNT, cnt_) && same_bits(s.CNT0, cnt0_)) return;
    const double moving[kStateCapacity] = {0.0, 1.0};
    const double resting[kStateCapacity] = {0.0, 0.0};
    fy_moving_ = deriv(s, 1, 0.0, moving);
    fy_resting_ = deriv(s, 1, 0.0, resting);
    ic_ = s.IC;
    cnt_ = s.CNT;
    cnt0_ = s.CNT0;
    valid_ = true;
  }

  double operator()(SimState& s, int index, double, const double* CY) const {
    if (index == 0) return CY[1];
    if (index != 1) return 0.0;
    s.IC = ic_;
    if (CY[1] > 0.0) return fy_moving_;
    return fy_resting_;
  }

 private:
  static bool same_bits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
  }

  bool valid_ = false;
  double cnt_ = 0.0, cnt0_ = 0.0;
  double ic_ = 0.0, fy_moving_ = 0.0, fy_resting_ = 0.0;
};

}  // namespace servosim
