// The port's model, in a unit of its own as a direct port has it, so the
// stepper calls it through memory for each of its eight evaluations.
#include "reference_port.h"

namespace reference {

servosim::SimState G;

double deriv(int index, double t, const double* CY) {
  (void)t;
  double FY = 0.0;
  if (index == 0) {
    FY = CY[1];
  } else if (index == 1) {
    double count = G.CNT;
    if (G.MODE != 0) {
      if (G.CNT > 0.0)
        count = (G.OFS / 2.0) + G.CNT;
      else
        count = G.CNT - ((G.OFS / 2.0) + 1.0);
    }
    G.IC = (G.I0 - ((G.KP * count) * G.RES)) - ((((G.CNT - G.CNT0) * G.KD) * G.RES) / G.DT);
    if (CY[1] > 0.0)
      FY = ((G.KF * G.IC) - G.FR) / G.MASS;
    else
      FY = ((G.KF * G.IC) + G.FR) / G.MASS;
  }
  return FY;
}

}  // namespace reference
