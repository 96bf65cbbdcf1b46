// Where a run's rows fall, once for every way of taking them: the results
// table (run.cpp), its rows as arrays (run_rows.cpp), the browser module's
// rows (wasm/web_api.cpp). A row before the first period, one after every
// |NOUT|-th period below NSTEP, and one after the last (core/cadence.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/cadence.h"
#include "core/sim_state.h"
#include "run/period_loop.h"

namespace servosim {

// Runs the periods of `s` (its T and CNT0 set for the start) in stretches
// from one row or report to the next: row(block) at every row, with the
// block as it stands there; report(done, block) after every `report_every`
// periods (INT64_MAX: never), also after the last. The loop goes on exactly
// where it stopped, so that no call sits in it and its values stay in
// registers. Stops when row or report returns false, and returns false
// then; `s` holds the block as it stopped, however the run ends.
template <class Row, class Report>
bool run_stretches(SimState& s, std::int64_t report_every, Row&& row, Report&& report) {
  if (!row(static_cast<const SimState&>(s))) return false;
  if (s.NSTEP <= 0) return true;
  const std::int64_t nstep = s.NSTEP, row_every = periods_per_row(s.NOUT);
  std::int64_t next_row = row_every, next_report = report_every;
  PeriodLoop loop(s);  // its own copy of the block, back in `s` at the end
  bool going = true;
  while (going && loop.periods_done() < nstep) {
    loop.run(NoPeriodHook{}, static_cast<std::int32_t>(std::min({next_row, next_report, nstep})));
    const std::int64_t done = loop.periods_done();
    if (done == next_report) {
      if (!report(done, loop.block())) {
        s = loop.block();
        return false;
      }
      next_report = report_every > INT64_MAX - done ? INT64_MAX : done + report_every;
    }
    if (done == next_row) {
      if (done < nstep) going = row(loop.block());
      next_row = row_every > INT64_MAX - done ? INT64_MAX : done + row_every;
    }
  }
  s = loop.block();
  return going && row(static_cast<const SimState&>(s));
}

}  // namespace servosim
