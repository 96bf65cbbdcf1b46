// A run whose rows go into arrays of doubles instead of text: every
// period's state, or exactly the rows of the results table. For hosts that
// compute with the results (the Python module): the values are the doubles
// the run holds, which the results table shows through "%f".
#pragma once

#include <cstdint>

#include "core/sim_state.h"
#include "run/run.h"

namespace servosim {

enum class RowSet {
  periods,  // the start and the end of every period: NSTEP + 1 rows (1 without periods)
  table,    // the rows of the results table: rows_for(NSTEP, NOUT)
};

// The number of rows run_rows writes for the block's NSTEP and NOUT.
std::int64_t row_count(const SimState& s, RowSet set);

// Where run_rows puts row k: T, Y[0], IC and Y[1], each array row_count
// elements long.
struct RowArrays {
  double* T;
  double* Y0;
  double* IC;
  double* Y1;
};

// Runs the simulation on the values already in `s` as simulate does (T and
// CNT0 set to 0 first, IC as the block holds it) and fills `out` with the
// rows of `set`. The observer, when given, is told every kProgressPeriods
// periods how far the run has come and may stop it: run_rows then returns
// false and the rows after that point are not written. `s` is left as the
// run leaves it.
bool run_rows(SimState& s, RowSet set, const RowArrays& out, RunObserver* observer = nullptr);

}  // namespace servosim
