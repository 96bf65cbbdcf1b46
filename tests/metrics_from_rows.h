// The loop metrics recomputed from the rows of a results table written at
// NOUT 1 (a row before every period and one after the last), with the C
// library's conversions and none of the project's code: an independent
// account of what the metrics of a run must be.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace servosim::testing {

// The fourteen values of a parameter table, read with strtod and atoi.
struct TableValues {
  int MODE = 0;
  double OFS = 0, KF = 0, RES = 0, MASS = 0, FR = 0, KP = 0, KD = 0, I0 = 0, Y0 = 0, Y1 = 0, DT = 0;
  int NSTEP = 0, NOUT = 0;
};
TableValues table_values(const std::string& table);

// The rows of a results table: T, Y[0], IC, Y[1] as text and as numbers.
struct ResultsRows {
  std::vector<std::array<std::string, 4>> text;
  std::vector<std::array<double, 4>> value;
};
ResultsRows results_rows(const std::string& table);

// What the rows tell of the metrics. The count of each period comes from
// the displacement printed at its start; where that lies too near a count
// edge to tell (the six decimals leave half a nanometre), the current
// printed after the period decides, as the two counts give currents that
// differ there. The currents then follow exactly from the counts and the
// table's values, and each is checked against its row.
struct RowMetrics {
  bool ok = true;     // every count and current accounted for
  std::string why;    // otherwise: the row that is not
  // Exactly, as doubles:
  double final_count = 0, final_A = 0, tail_pp_counts = 0, hunt_hz = 0, max_abs_A = 0, rms_A = 0, finite = 1;
  bool settled = false, has_tail = false;
  // At the six decimals of the rows ("%f"), as the rows print them:
  std::string final_mm, final_mm_s, overshoot_mm, settle_s, nonfinite_s;
};
RowMetrics metrics_from_rows(const ResultsRows& rows, const TableValues& v, double band = 1.0, double tail = 0.2);

// Over counts in period order: the largest minus the smallest, and the
// reversals of their direction (the step between two different counts
// taking the sign opposite the last such step's).
struct CountSpread {
  double pp_counts = 0;
  long reversals = 0;
};
CountSpread count_spread(const std::vector<double>& counts, std::size_t first);

// "%f" of a value, as the rows print it.
std::string fixed6(double value);

}  // namespace servosim::testing
