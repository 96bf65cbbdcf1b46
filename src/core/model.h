// Plant and controller: the right-hand side that the stepper integrates.
#pragma once

#include "core/sim_state.h"

namespace servosim {

// Returns the time derivative of state component `index` at the stage state
// CY: the velocity CY[1] for index 0; for index 1 the acceleration, after
// computing the PD control current from CNT and CNT0 and storing it in
// s.IC. The stage time t does not enter. Any other index returns 0.0 and
// stores nothing.
double deriv(SimState& s, int index, double t, const double* CY);

// The plant model as a callable, for rk4_step's model parameter.
struct PlantModel {
  double operator()(SimState& s, int index, double t, const double* CY) const {
    return deriv(s, index, t, CY);
  }
};

}  // namespace servosim
