#include "run/run_rows.h"

#include <algorithm>

#include "core/cadence.h"
#include "run/period_loop.h"
#include "run/run_stretches.h"

namespace servosim {
namespace {

void put(const RowArrays& out, std::int64_t k, double T, double Y0, double IC, double Y1) {
  out.T[k] = T;
  out.Y0[k] = Y0;
  out.IC[k] = IC;
  out.Y1[k] = Y1;
}

void put(const RowArrays& out, std::int64_t k, const SimState& s) { put(out, k, s.T, s.Y[0], s.IC, s.Y[1]); }

// Stores each period's end in the row after the period's index. Plain
// pointers, trivially copyable: memo mode keeps the hook in registers.
struct EveryPeriod {
  double *T, *Y0, *IC, *Y1;
  [[gnu::always_inline]] bool operator()(const PeriodEnd& p) noexcept {
    const std::int64_t k = std::int64_t{p.index} + 1;
    T[k] = p.T;
    Y0[k] = p.Y0;
    IC[k] = p.IC;
    Y1[k] = p.Y1;
    return true;
  }
};

bool stopped(RunObserver* observer, const PeriodLoop& loop, std::int32_t nstep) {
  return observer != nullptr && !observer->periods_done(loop.periods_done(), nstep);
}

}  // namespace

std::int64_t row_count(const SimState& s, RowSet set) {
  if (set == RowSet::table) return rows_for(s.NSTEP, s.NOUT);
  return s.NSTEP > 0 ? std::int64_t{s.NSTEP} + 1 : 1;
}

bool run_rows(SimState& s, RowSet set, const RowArrays& out, RunObserver* observer) {
  s.T = 0.0;
  s.CNT0 = 0.0;
  const std::int32_t nstep = s.NSTEP;
  if (set == RowSet::table) {
    // The rows of the results table, where run_stretches places them.
    std::int64_t k = 0;
    return run_stretches(
        s, kProgressPeriods,
        [&](const SimState& row) {
          put(out, k++, row);
          return true;
        },
        [&](std::int64_t done, const SimState&) {
          return done >= nstep || observer == nullptr || observer->periods_done(static_cast<std::int32_t>(done), nstep);
        });
  }
  put(out, 0, s);
  if (nstep <= 0) return true;
  // The periods run on a copy that nothing else reaches, in stretches up
  // to the next report, each period's state taken by the hook.
  PeriodLoop loop(s);
  EveryPeriod hook{out.T, out.Y0, out.IC, out.Y1};
  while (loop.periods_done() < nstep) {
    const std::int64_t end = std::min<std::int64_t>(nstep, std::int64_t{loop.periods_done()} + kProgressPeriods);
    loop.run(hook, static_cast<std::int32_t>(end));
    if (end < nstep && stopped(observer, loop, s.NSTEP)) {
      s = loop.block();
      return false;
    }
  }
  s = loop.block();
  return true;
}

}  // namespace servosim
