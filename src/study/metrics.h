// Loop metrics of a run, measured inside the period loop as a hook: the
// state at the end, the overshoot, the settling time, the hunting over the
// tail of the run, the current. Nothing is stored per period, so a run of
// any length measures in the same memory. Plain arithmetic only: no I/O,
// no threads. docs/metrics.md defines every value.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/bits.h"
#include "core/sim_state.h"
#include "run/period_loop.h"

namespace servosim {

// What the metrics measure against.
struct MetricsSettings {
  double band = 1.0;  // settled: the count within this many counts of 0
  double tail = 0.2;  // the tail: this fraction of the periods, at the end
};

// The metrics of one run. A value that is not a finite number (NaN) is a
// metric without value: never settled, no start to take a percentage of,
// no periods to measure, a value that overflowed, or any metric of a run
// that was not finite.
struct Metrics {
  double final_mm;        // Y[0] after the last period
  double final_count;     // floor(final_mm / RES + 0.5)
  double final_A;         // the current of the last period (IC at the end)
  double final_mm_s;      // Y[1] after the last period
  double overshoot_mm;    // largest excursion past 0 opposite the start
  double overshoot_pct;   // 100 * overshoot_mm / |Y[0] at the start|
  double settle_s;        // time from which the count stays within the band, the tail included
  double tail_pp_counts;  // max - min count over the tail
  double hunt_hz;         // reversals of the count / 2 / tail duration
  double max_abs_A;       // max |IC| over the periods
  double rms_A;           // sqrt(sum IC^2 / NSTEP)
  double finite;          // 1, or 0 once a value of the run was not finite
  double nonfinite_s;     // the time of the first value that was not finite
};

// The name, unit and meaning of each metric, in the order of the results
// columns.
struct MetricInfo {
  std::string_view name;
  std::string_view unit;
  std::string_view meaning;
  double Metrics::*value;
};

inline constexpr std::array<MetricInfo, 13> kMetrics = {{
    {"final_mm", "mm", "displacement after the last period", &Metrics::final_mm},
    {"final_count", "counts", "encoder count of that displacement", &Metrics::final_count},
    {"final_A", "A", "current of the last period", &Metrics::final_A},
    {"final_mm_s", "mm/s", "velocity after the last period", &Metrics::final_mm_s},
    {"overshoot_mm", "mm", "largest excursion past 0 on the side opposite the start", &Metrics::overshoot_mm},
    {"overshoot_pct", "%", "the overshoot in percent of the starting displacement", &Metrics::overshoot_pct},
    {"settle_s", "s", "time from which the count stays within the band (the whole tail too)", &Metrics::settle_s},
    {"tail_pp_counts", "counts", "largest minus smallest count over the tail", &Metrics::tail_pp_counts},
    {"hunt_hz", "Hz", "reversals of the count's direction / 2 / tail duration", &Metrics::hunt_hz},
    {"max_abs_A", "A", "largest magnitude of the current", &Metrics::max_abs_A},
    {"rms_A", "A", "root mean square of the current", &Metrics::rms_A},
    {"finite", "", "1 while every value of the run is finite, else 0", &Metrics::finite},
    {"nonfinite_s", "s", "time of the first value that is not finite", &Metrics::nonfinite_s},
}};

// Whether a metric has a value.
inline bool has_value(double metric) { return std::fabs(metric) <= 0x1.fffffffffffffp+1023; }

// The period hook that measures a run. Construct it from the block as the
// loop gets it (the parameters and the initial state, T and CNT0 set), pass
// it to run_periods, then take finish() with the block as the loop left
// it. It stops the run as soon as a value is not finite: nothing after that
// is measured.
class MetricsHook {
 public:
  MetricsHook(const SimState& start, const MetricsSettings& settings);

  // False when the run has nothing more to measure.
  bool measuring() const { return finite_; }

  [[gnu::always_inline]] bool operator()(const PeriodEnd& p) noexcept {
    if (!p.known_finite && !all_finite(p.Y0, p.Y1, p.T, p.IC)) {
      finite_ = false;
      nonfinite_s_ = p.T;
      return false;
    }
    // Before the tail nothing here branches on a change of the count or of
    // the current, which in a loop that hunts or oscillates change every
    // few periods and defeat the processor's prediction: the time after the
    // last period whose count was outside the band is a choice of a value,
    // not of a path, and the current's figures are taken every period. The tail's counts are taken in the tail only, where
    // they change.
    last_outside_ = std::fabs(p.CNT) <= band_ ? last_outside_ : bits_of(p.T);
    if (p.index >= tail_first_) [[unlikely]] {
      if (bits_of(p.CNT) != bits_of(count_)) new_tail_count(p);
    }
    // std::max and std::min with the new value first, which compilers make
    // one instruction each. On a tie they take the new value, which can
    // differ from the old only in the sign of a zero, and a zero is no
    // overshoot either way.
    max_mm_ = std::max(p.Y0, max_mm_);
    min_mm_ = std::min(p.Y0, min_mm_);
    const double amps = std::fabs(p.IC);
    max_abs_A_ = amps > max_abs_A_ ? amps : max_abs_A_;
    sum_sq_A_ = sum_sq_A_ + p.IC * p.IC;
    return true;
  }

  // The metrics, from the block after the last period of the run.
  Metrics finish(const SimState& end) const;

 private:
  // x - x is 0 for a finite x and NaN for the others, so the sum is 0
  // exactly when all four are finite: one test, no branch per value.
  static bool all_finite(double a, double b, double c, double d) {
    return ((a - a) + (b - b)) + ((c - c) + (d - d)) == 0.0;
  }

  [[gnu::always_inline]] void new_tail_count(const PeriodEnd& p) noexcept {
    tail_count(p.CNT);
    count_ = p.CNT;
  }

  [[gnu::always_inline]] void tail_count(double count) noexcept {
    if (tail_samples_ == 0) {
      tail_min_ = tail_max_ = last_count_ = count;
    } else {
      if (count < tail_min_) tail_min_ = count;
      if (count > tail_max_) tail_max_ = count;
      if (count != last_count_) {
        const int direction = count > last_count_ ? 1 : -1;
        if (direction_ != 0 && direction != direction_) ++reversals_;
        direction_ = direction;
        last_count_ = count;
      }
    }
    ++tail_samples_;
  }

  double band_;
  double start_mm_;
  std::int32_t nstep_;
  std::int32_t tail_first_;  // the first period of the tail
  std::int32_t tail_periods_;
  bool finite_ = true;
  double nonfinite_s_;
  // The bits of the time after the last period whose count was outside
  // the band: from then on the count stayed within it. The start's time
  // when no period was outside.
  std::uint64_t last_outside_;
  double max_mm_, min_mm_;
  double max_abs_A_ = 0.0;
  double sum_sq_A_ = 0.0;
  // The count of the tail's last period so far; before the tail a count
  // no period has (every count is a whole number, infinite or NaN), so
  // that the tail's first period is taken.
  double count_ = 0.5;
  std::int32_t tail_samples_ = 0;  // counts of the tail counted so far
  double tail_min_ = 0.0, tail_max_ = 0.0, last_count_ = 0.0;
  int direction_ = 0;
  std::int32_t reversals_ = 0;  // at most one a period
};

// The number of periods in the tail of a run of `nstep` periods:
// floor(tail * nstep + 0.5), at least 1 and at most nstep; 0 without
// periods.
std::int32_t tail_periods(std::int32_t nstep, double tail);

// Runs the block's periods as run_in does (T and CNT0 set to 0 first, the
// block's IC as it is) without writing rows, and measures them. `stop`
// (callable as bool()) is asked every kStopCheckPeriods periods whether to
// stop; `stopped` then says that it did, and the metrics mean nothing.
inline constexpr std::int32_t kStopCheckPeriods = 1 << 16;

template <class Stop>
Metrics measure_run(SimState& s, const MetricsSettings& settings, Stop&& stop, bool& stopped) {
  s.T = 0.0;
  s.CNT0 = 0.0;
  MetricsHook metrics(s, settings);
  stopped = false;
  if (metrics.measuring() && s.NSTEP > 0) {
    // The loop in stretches of kStopCheckPeriods, `stop` asked after each
    // whole one, so that no call sits in the loop.
    PeriodLoop loop(s);
    for (std::int32_t done = 0; done < s.NSTEP; done = loop.periods_done()) {
      const std::int32_t end = s.NSTEP - done > kStopCheckPeriods ? done + kStopCheckPeriods : s.NSTEP;
      if (!loop.run(metrics, end)) break;  // a value that is not finite
      if (end % kStopCheckPeriods == 0) {
        stopped = stop();
        if (stopped) break;
      }
    }
    s = loop.block();
  }
  return metrics.finish(s);
}

// measure_run with a plain function for `stop`, compiled with the period
// loop's own flags: for callers built with others (the command line's
// files, at -O1).
Metrics measure_run_with_stop(SimState& s, const MetricsSettings& settings, bool (*stop)(), bool& stopped);

inline Metrics measure_run(SimState& s, const MetricsSettings& settings) {
  bool stopped = false;
  return measure_run(s, settings, [] { return false; }, stopped);
}

}  // namespace servosim
