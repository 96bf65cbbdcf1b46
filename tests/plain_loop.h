// The period as the library's definition reads, with nothing made faster:
// the count, one RK4 step of the plant model, the count kept for the next
// period. The oracle that the fast loop, the held-current model and the
// metrics are compared with, bit for bit.
#pragma once

#include <cmath>

#include "core/model.h"
#include "core/rk4.h"
#include "core/sim_state.h"

namespace servosim::testing {

// The encoder count of the displacement `y0`: floor(Y[0] / RES + 0.5).
inline double plain_count(double y0, double res) { return std::floor(y0 / res + 0.5); }

// One control period of the plain loop on `s`.
inline void plain_period(SimState& s) {
  s.CNT = plain_count(s.Y[0], s.RES);
  rk4_step(s, 2, PlantModel{});
  s.CNT0 = s.CNT;
}

}  // namespace servosim::testing
