// The run's period loop with a hook after every period: NSTEP control
// periods of
//
//     CNT = floor(Y[0] / RES + 0.5);  rk4_step(s, 2);  CNT0 = CNT;
//
// each followed by a call of the hook with what the period did. This is the
// plain loop, with the held current of core/model.h (the same bits as the
// plain model, see tests/exact_steps_test.cpp).
#pragma once

#include <cmath>
#include <cstdint>

#include "core/model.h"
#include "core/rk4.h"
#include "core/sim_state.h"

namespace servosim {

// What the loop tells its hook at the end of each period.
struct PeriodEnd {
  std::int32_t index;  // the period, from 0
  double CNT;          // its count
  double IC;           // the current applied over it
  double Y0, Y1, T;    // displacement, velocity and time after its step
};

// The hook of a loop that needs none.
struct NoPeriodHook {
  constexpr bool operator()(const PeriodEnd&) const noexcept { return true; }
};

// Runs periods 0 to NSTEP - 1 on the block `s`: on entry it holds the
// parameters and the run's initial Y[0], Y[1], T, CNT0 and IC (CNT is only
// written); on return the values after the last period run, exactly as the
// plain loop leaves them. Returns false when the hook stopped the run.
// Nothing is written when NSTEP <= 0. The hook is called once after every
// period, in order (CNT0 equals CNT then); returning false stops the run.
template <class Hook = NoPeriodHook>
bool run_periods(SimState& s, Hook&& hook = Hook{}) {
  // The periods run on a copy of the block that nothing else can reach,
  // so that its values stay in registers; the copy goes back however the
  // run ends.
  SimState b = s;
  HeldCurrentModel model;
  bool go_on = true;
  for (std::int32_t i = 0; go_on && i < b.NSTEP; ++i) {
    b.CNT = std::floor(b.Y[0] / b.RES + 0.5);
    model.hold(b);
    rk4_step(b, 2, model);
    b.CNT0 = b.CNT;
    go_on = hook(PeriodEnd{i, b.CNT, b.IC, b.Y[0], b.Y[1], b.T});
  }
  s = b;
  return go_on;
}

}  // namespace servosim
