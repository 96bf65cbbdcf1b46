#include "study/metrics.h"

#include <limits>

namespace servosim {
namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::int32_t tail_periods(std::int32_t nstep, double tail) {
  if (nstep <= 0) return 0;
  // Rounded to the nearest whole number, so that a product a little off a
  // whole number (0.1 * 30 is 3.0000000000000004) is that number.
  const double periods = std::floor(tail * static_cast<double>(nstep) + 0.5);
  if (!(periods >= 1.0)) return 1;
  if (periods >= static_cast<double>(nstep)) return nstep;
  return static_cast<std::int32_t>(periods);
}

MetricsHook::MetricsHook(const SimState& start, const MetricsSettings& settings)
    : band_(settings.band),
      start_mm_(start.Y[0]),
      nstep_(start.NSTEP),
      tail_first_(0),
      tail_periods_(tail_periods(start.NSTEP, settings.tail)),
      nonfinite_s_(kNoValue),
      last_outside_(bits_of(start.T)),
      max_mm_(start.Y[0]),
      min_mm_(start.Y[0]) {
  tail_first_ = nstep_ - tail_periods_;
  if (!all_finite(start.Y[0], start.Y[1], start.T, start.IC)) {
    finite_ = false;
    nonfinite_s_ = start.T;
  }
}

Metrics MetricsHook::finish(const SimState& end) const {
  Metrics m{};
  for (const MetricInfo& info : kMetrics) m.*info.value = kNoValue;
  if (!finite_) {
    m.finite = 0.0;
    m.nonfinite_s = nonfinite_s_;
    return m;
  }
  m.finite = 1.0;
  m.final_mm = end.Y[0];
  m.final_A = end.IC;
  m.final_mm_s = end.Y[1];
  const double final_count = std::floor(end.Y[0] / end.RES + 0.5);
  m.final_count = final_count;

  // The tail's counts: at the start of each of its periods and at the
  // end. The hook took the first period's and every one that differed
  // from the period before.
  MetricsHook tail = *this;
  if (nstep_ > 0) tail.tail_count(final_count);

  // Settled when the count stays within the band over the whole tail and
  // at the end: since the end of the last period whose count was not, or
  // since the start. A loop that hunts and happens to end inside the band
  // has a stretch within it shorter than the tail: never settled. Without
  // periods the start is the end.
  const bool tail_within =
      nstep_ <= 0 || (std::fabs(tail.tail_max_) <= band_ && std::fabs(tail.tail_min_) <= band_);
  if (std::fabs(final_count) <= band_ && tail_within) m.settle_s = double_of(last_outside_);

  // The start side is the sign of the starting displacement; every
  // displacement after a period on the other side is an excursion past 0.
  double overshoot = 0.0;
  if (start_mm_ > 0.0 && min_mm_ < 0.0) overshoot = -min_mm_;
  if (start_mm_ < 0.0 && max_mm_ > 0.0) overshoot = max_mm_;
  m.overshoot_mm = overshoot;
  if (start_mm_ != 0.0) m.overshoot_pct = (100.0 * overshoot) / std::fabs(start_mm_);

  if (nstep_ > 0) {
    m.tail_pp_counts = tail.tail_max_ - tail.tail_min_;
    const std::int32_t reversals = tail.reversals_;
    m.hunt_hz = (static_cast<double>(reversals) / 2.0) / (static_cast<double>(tail_periods_) * end.DT);
    m.max_abs_A = max_abs_A_;
    m.rms_A = std::sqrt(sum_sq_A_ / static_cast<double>(nstep_));
  }
  return m;
}

Metrics measure_run_with_stop(SimState& s, const MetricsSettings& settings, bool (*stop)(), bool& stopped) {
  return measure_run(s, settings, [stop] { return stop(); }, stopped);
}

}  // namespace servosim
