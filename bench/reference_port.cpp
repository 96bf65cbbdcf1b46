#include "reference_port.h"

#include <cmath>
#include <cstdio>

#include "io/file_io.h"
#include "run/run.h"

namespace reference {

void rk4_step(int n) {
  double K1[10], K2[10], K3[10], K4[10], CY[10];
  double CT = G.T;
  for (int i = 0; i < n; ++i) CY[i] = G.Y[i];
  for (int i = 0; i < n; ++i) K1[i] = deriv(i, CT, CY) * G.DT;
  CT = G.T + G.DT / 2.0;
  for (int i = 0; i < n; ++i) CY[i] = G.Y[i] + K1[i] / 2.0;
  for (int i = 0; i < n; ++i) K2[i] = deriv(i, CT, CY) * G.DT;
  CT = G.T + G.DT / 2.0;
  for (int i = 0; i < n; ++i) CY[i] = G.Y[i] + K2[i] / 2.0;
  for (int i = 0; i < n; ++i) K3[i] = deriv(i, CT, CY) * G.DT;
  CT = G.T + G.DT;
  for (int i = 0; i < n; ++i) CY[i] = G.Y[i] + K3[i];
  for (int i = 0; i < n; ++i) K4[i] = deriv(i, CT, CY) * G.DT;
  G.T = G.T + G.DT;
  for (int i = 0; i < n; ++i) G.Y[i] = G.Y[i] + (((K1[i] + 2.0 * K2[i]) + 2.0 * K3[i]) + K4[i]) / 6.0;
}

bool run(const std::filesystem::path& file) {
  G.T = 0.0;
  std::FILE* f1 = servosim::open_file(file, "wb");
  if (f1 == nullptr) return false;
  std::fputs(servosim::kResultsHeader, f1);
  G.CNT0 = 0.0;
  char s1[256];
  for (int i = 0; i < G.NSTEP; ++i) {
    if (i % G.NOUT == 0) {
      std::snprintf(s1, sizeof s1, "%f\t%f\t%f\t%f\r\n", G.T, G.Y[0], G.IC, G.Y[1]);
      std::fputs(s1, f1);
    }
    G.CNT = std::floor(G.Y[0] / G.RES + 0.5);
    rk4_step(2);
    G.CNT0 = G.CNT;
  }
  std::snprintf(s1, sizeof s1, "%f\t%f\t%f\t%f\r\n", G.T, G.Y[0], G.IC, G.Y[1]);
  std::fputs(s1, f1);
  return std::fclose(f1) == 0;
}

void periods() {
  G.T = 0.0;
  G.CNT0 = 0.0;
  for (int i = 0; i < G.NSTEP; ++i) {
    G.CNT = std::floor(G.Y[0] / G.RES + 0.5);
    rk4_step(2);
    G.CNT0 = G.CNT;
  }
}

}  // namespace reference
