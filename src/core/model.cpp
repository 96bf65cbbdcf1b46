#include "core/model.h"

namespace servosim {

double deriv(SimState& s, int index, double t, const double* CY) {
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
  // not strictly positive (zero of either sign and NaN included).
  if (CY[1] > 0.0) return ((s.KF * s.IC) - s.FR) / s.MASS;
  return ((s.KF * s.IC) + s.FR) / s.MASS;
}

}  // namespace servosim
