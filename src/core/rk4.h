// Classical fourth-order Runge-Kutta step, one step per control period.
#pragma once

#include "core/model.h"
#include "core/sim_state.h"

namespace servosim {

// Advances s.Y[0..n-1] and s.T by one step of s.DT. `model(s, i, t, CY)`
// returns the derivative of component i at the stage state CY; it is called
// for every component in each of the four stages, in index order. The state
// and time change only after the last model call. n <= 0 advances only T;
// n above the capacity is treated as the capacity.
template <class Model>
void rk4_step(SimState& s, int n, Model&& model) {
  if (n > kStateCapacity) n = kStateCapacity;
  double K1[kStateCapacity], K2[kStateCapacity], K3[kStateCapacity], K4[kStateCapacity];
  double CY[kStateCapacity] = {};

  double CT = s.T;
  for (int i = 0; i < n; ++i) CY[i] = s.Y[i];
  for (int i = 0; i < n; ++i) K1[i] = model(s, i, CT, CY) * s.DT;

  CT = s.T + s.DT / 2.0;
  for (int i = 0; i < n; ++i) CY[i] = s.Y[i] + K1[i] / 2.0;
  for (int i = 0; i < n; ++i) K2[i] = model(s, i, CT, CY) * s.DT;

  CT = s.T + s.DT / 2.0;
  for (int i = 0; i < n; ++i) CY[i] = s.Y[i] + K2[i] / 2.0;
  for (int i = 0; i < n; ++i) K3[i] = model(s, i, CT, CY) * s.DT;

  CT = s.T + s.DT;
  for (int i = 0; i < n; ++i) CY[i] = s.Y[i] + K3[i];
  for (int i = 0; i < n; ++i) K4[i] = model(s, i, CT, CY) * s.DT;

  s.T = s.T + s.DT;
  for (int i = 0; i < n; ++i)
    s.Y[i] = s.Y[i] + (((K1[i] + 2.0 * K2[i]) + 2.0 * K3[i]) + K4[i]) / 6.0;
}

// One step of the plant model.
inline void rk4_step(SimState& s, int n) { rk4_step(s, n, PlantModel{}); }

}  // namespace servosim
