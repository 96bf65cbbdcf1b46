// Plant and controller: the right-hand side that the stepper integrates.
// Defined inline, so that the stepper's eight evaluations per period
// compile into the step itself, with the state in registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/bits.h"
#include "core/sim_state.h"

namespace servosim {

// The parts of the control law, each in the grouping deriv uses, so that
// code which holds or reuses them computes the same bits.

// The count the proportional term sees. In offset mode the non-positive
// side is pushed one count further than the positive side.
inline double effective_count(const SimState& s, double cnt) {
  if (s.MODE == 0) return cnt;
  if (cnt > 0.0) return (s.OFS / 2.0) + cnt;
  return cnt - ((s.OFS / 2.0) + 1.0);
}

// ((KP * effective count) * RES): the proportional term of the current.
inline double proportional_term(const SimState& s, double cnt) {
  return (s.KP * effective_count(s, cnt)) * s.RES;
}

// (((CNT - CNT0) * KD) * RES) / DT, given the change CNT - CNT0.
inline double derivative_term(const SimState& s, double change) {
  return ((change * s.KD) * s.RES) / s.DT;
}

// The PD control current for the counts cnt (this period) and cnt0 (the
// previous one).
inline double control_current(const SimState& s, double cnt, double cnt0) {
  return (s.I0 - proportional_term(s, cnt)) - derivative_term(s, cnt - cnt0);
}

// The acceleration under the current ic at a stage velocity. Friction
// opposes positive motion and pushes whenever the velocity is not strictly
// positive (zero of either sign and NaN included). Each side forms its own
// acceleration, division and all, so that the choice can be a branch that
// the processor predicts (what compilers make of it: docs/performance.md).
inline double acceleration(const SimState& s, double ic, double velocity) {
  if (velocity > 0.0) return ((s.KF * ic) - s.FR) / s.MASS;
  return ((s.KF * ic) + s.FR) / s.MASS;
}

// Returns the time derivative of state component `index` at the stage state
// CY: the velocity CY[1] for index 0; for index 1 the acceleration, after
// computing the PD control current from CNT and CNT0 and storing it in
// s.IC. The stage time t does not enter. Any other index returns 0.0 and
// stores nothing.
inline double deriv(SimState& s, int index, double t, const double* CY) {
  (void)t;  // the system is time-invariant
  if (index == 0) return CY[1];
  if (index != 1) return 0.0;
  s.IC = control_current(s, s.CNT, s.CNT0);
  return acceleration(s, s.IC, CY[1]);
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

  // The choice between the two held accelerations may be compiled into a
  // select, which makes each stage wait for its velocity's sign
  // (docs/performance.md); the run's period loop makes its own branches
  // (src/run/period_loop.h).
  double operator()(SimState& s, int index, double, const double* CY) const {
    if (index == 0) return CY[1];
    if (index != 1) return 0.0;
    s.IC = ic_;
    if (CY[1] > 0.0) return fy_moving_;
    return fy_resting_;
  }

 private:
  bool valid_ = false;
  double cnt_ = 0.0, cnt0_ = 0.0;
  double ic_ = 0.0, fy_moving_ = 0.0, fy_resting_ = 0.0;
};

}  // namespace servosim
