// The loop metrics on runs whose values are known by construction, and on
// the limit-cycle example against its own results rows; the period loop
// with a hook ends where run_in ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "metrics_from_rows.h"
#include "core/bits.h"
#include "core/rk4.h"
#include "params/params.h"
#include "plain_loop.h"
#include "run/period_loop.h"
#include "run/run.h"
#include "study/metrics.h"
#include "test_support.h"

namespace servosim {
namespace {

namespace fs = std::filesystem;
using testing::plain_count;
using testing::plain_period;
using testing::make_table;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();


SimState values_of(const std::string& table) {
  ParamTable read;
  read = scan_table(reinterpret_cast<const unsigned char*>(table.data()), table.size());
  SimState s{};
  store_params(s, read.values);
  return s;
}

struct KnownRun {
  const char* name;
  std::string table;  // every one at NOUT 1, so its rows show every period
  MetricsSettings settings;
  std::optional<Metrics> expected;  // none: the rows of its results table tell
};

// Values in the order of Metrics: final_mm, final_count, final_A,
// final_mm_s, overshoot_mm, overshoot_pct, settle_s, tail_pp_counts,
// hunt_hz, max_abs_A, rms_A, finite, nonfinite_s.
const KnownRun kKnownRuns[] = {
    // No force at all (no gains, no friction, no bias): the axis creeps
    // from 0 at 2^-10 mm/s, 2^-20 mm a period of 2^-10 s, and after 100
    // periods is still far inside count 0 (RES 0.001). Every sum is exact.
    {"CreepThatNeverLeavesCountZero",
     make_table({"0", "0", "1", "0.001", "1", "0", "0", "0", "0", "0", "0.0009765625", "0.0009765625", "100", "1"}),
     {}, Metrics{100 * 0x1p-20, 0, 0, 0x1p-10, 0, kNone, 0, 0, 0, 0, 0, 1, kNone}},
    // From -2.375 counts (RES 2^-10) at a quarter of a count a period,
    // never on a count edge: the counts at the period starts are -2 four
    // times, then -1 four times, and 0 at the end (at -0.375 counts).
    // Settled from period 4 (t = 4 * 2^-10 s); the tail is 0.2 * 8 = 1.6,
    // so 2 periods: counts -1, -1 and 0.
    {"ConstantSpeedIntoTheBand",
     make_table({"0", "0", "1", "0.0009765625", "1", "0", "0", "0", "0", "-0.0023193359375", "0.25", "0.0009765625",
                 "8", "1"}),
     {}, Metrics{-3 * 0x1p-13, 0, 0, 0.25, 0, 0, 4 * 0x1p-10, 1, 0, 0, 0, 1, kNone}},
    // RES 1, DT 1, KP 0.5, KD 0.25, no friction: released at 0.75 the axis
    // settles at once into an orbit of eight periods, every value a short
    // binary fraction, computed exactly:
    //   count  1  0  0 -1 -1  0  0  1 | 1 ...
    //   IC    -1/2 1/4 0 3/4 1/2 -1/4 0 -3/4 (the first period -3/4: CNT0 is 0)
    //   Y[0]   3/8 -1/4 -3/4 -7/8 -3/8 1/4 3/4 7/8 after each period
    // an undamped oscillation of amplitude 7/8 on both sides. After 80
    // periods: Y[0] 7/8, Y[1] -1/4, count 1, IC -3/4; sum of IC^2 =
    // 10 * 28/16 + (9/16 - 4/16) = 17.8125. The tail, 16 periods and the
    // end, has the counts 1 0 0 -1 -1 0 0 1 1 0 0 -1 -1 0 0 1 1: three
    // reversals, so (3 / 2) / 16 s.
    {"UndampedOscillation",
     make_table({"0", "0", "1", "1", "1", "0", "0.5", "0.25", "0", "0.75", "0", "1", "80", "1"}), {},
     Metrics{0.875, 1, -0.75, -0.25, 0.875, 116.66666666666667, 0, 2, 0.09375, 0.75, std::sqrt(17.8125 / 80.0), 1,
             kNone}},
    // The same with a band of half a count: the count is 1 at the end, so
    // it never settles.
    {"UndampedOscillationNarrowBand",
     make_table({"0", "0", "1", "1", "1", "0", "0.5", "0.25", "0", "0.75", "0", "1", "80", "1"}), {0.5, 0.2},
     Metrics{0.875, 1, -0.75, -0.25, 0.875, 116.66666666666667, kNone, 2, 0.09375, 0.75, std::sqrt(17.8125 / 80.0),
             1, kNone}},
    // The same run to 81 periods, band half a count: the count of the end
    // is 0 (Y[0] 3/8), inside the band, but the tail (16 periods) holds
    // counts 1 and -1: a loop that hunts, never settled.
    {"HuntingThatEndsInsideTheBand",
     make_table({"0", "0", "1", "1", "1", "0", "0.5", "0.25", "0", "0.75", "0", "1", "81", "1"}), {0.5, 0.2},
     std::nullopt},
    // No period: the start is the end, at count 3; nothing to measure over.
    {"NoPeriods", make_table({"0", "0", "1", "0.001", "1", "0", "1", "0", "0", "0.0026", "0", "0.001", "0", "1"}), {},
     Metrics{0.0026, 3, 0, 0, 0, 0, kNone, kNone, kNone, kNone, kNone, 1, kNone}},
    // RES 0: the count of period 0 is 0/0, its current NaN: not finite
    // after the first period, t = 2^-10 s; no other metric has a value.
    {"ResZero",
     make_table({"0", "0", "1", "0", "1", "0", "0", "0", "0", "0", "0.0009765625", "0.0009765625", "100", "1"}), {},
     Metrics{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0, 0x1p-10}},
    // MASS 0: 0/0 acceleration, the velocity NaN after the first period.
    {"MassZero",
     make_table({"0", "0", "1", "0.0009765625", "0", "0", "0", "0", "0", "-0.0023193359375", "0.25", "0.0009765625",
                 "8", "1"}),
     {}, Metrics{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0, 0x1p-10}},
    // A start that is not finite is not finite at t = 0.
    {"StartNotFinite", make_table({"0", "0", "1", "0.001", "1", "0", "1", "0", "0", "0", "inf", "0.001", "10", "1"}),
     {}, Metrics{kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0, 0}},
    // The example that hunts: its metrics as its own rows count them.
    {"LimitCycleExample", read_bytes(fs::path(SERVOSIM_EXAMPLES_DIR) / "limit-cycle" / "IN_FM.txt"), {},
     std::nullopt},
};

class KnownRunTest : public ::testing::TestWithParam<KnownRun> {
 protected:
  ScratchDir dir;
};

TEST_P(KnownRunTest, MetricsAreTheKnownValuesAndWhatTheRowsShow) {
  const KnownRun& run = GetParam();
  SimState s = values_of(run.table);
  const Metrics m = measure_run(s, run.settings);

  if (run.expected) {
    for (const MetricInfo& info : kMetrics) {
      const double want = (*run.expected).*info.value, got = m.*info.value;
      if (std::isnan(want))
        EXPECT_FALSE(has_value(got)) << info.name << " = " << got;
      else
        EXPECT_TRUE(same_bits(got, want)) << info.name << " = " << got << ", not " << want;
    }
  }

  // The library's own rows at NOUT 1, counted independently.
  write_bytes(dir / "IN_FM.txt", run.table);
  SimState lib{};
  ASSERT_TRUE(static_cast<bool>(run_in(lib, dir.path())));
  const testing::ResultsRows rows = testing::results_rows(read_bytes(dir / "OUT_M.xls"));
  const testing::RowMetrics r =
      testing::metrics_from_rows(rows, testing::table_values(run.table), run.settings.band, run.settings.tail);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(m.finite, r.finite);
  if (r.finite == 0) {
    EXPECT_EQ(testing::fixed6(m.nonfinite_s), r.nonfinite_s);
    return;
  }
  EXPECT_EQ(m.final_count, r.final_count);
  EXPECT_TRUE(same_bits(m.final_A, r.final_A)) << m.final_A << " " << r.final_A;
  EXPECT_EQ(testing::fixed6(m.final_mm), r.final_mm);
  EXPECT_EQ(testing::fixed6(m.final_mm_s), r.final_mm_s);
  EXPECT_EQ(testing::fixed6(m.overshoot_mm), r.overshoot_mm);
  EXPECT_EQ(has_value(m.settle_s), r.settled);
  if (r.settled) {
    EXPECT_EQ(testing::fixed6(m.settle_s), r.settle_s);
  }
  EXPECT_EQ(has_value(m.hunt_hz), r.has_tail);
  if (r.has_tail) {
    EXPECT_EQ(m.tail_pp_counts, r.tail_pp_counts);
    EXPECT_TRUE(same_bits(m.hunt_hz, r.hunt_hz)) << m.hunt_hz << " " << r.hunt_hz;
    EXPECT_TRUE(same_bits(m.max_abs_A, r.max_abs_A)) << m.max_abs_A << " " << r.max_abs_A;
    EXPECT_TRUE(same_bits(m.rms_A, r.rms_A)) << m.rms_A << " " << r.rms_A;
  }
  if (std::string_view(run.name) == "LimitCycleExample") {
    // The example hunts at 50 Hz over its tail, within two counts.
    EXPECT_EQ(m.hunt_hz, 50.0);
    EXPECT_EQ(m.tail_pp_counts, 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, KnownRunTest, ::testing::ValuesIn(kKnownRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// settle_s of the examples: the loop that settles at 0.201 s keeps it; the
// limit cycle, which hunts three counts at 50 Hz and ends inside the band
// at 0.489 s of its 0.5 s, and the run that hunts into the band, never.
TEST(SettleTime, NeverForALoopThatHuntsIntoTheBand) {
  const auto settle = [](const std::string& table, MetricsSettings settings) {
    SimState s = values_of(table);
    return measure_run(s, settings).settle_s;
  };
  const fs::path examples(SERVOSIM_EXAMPLES_DIR);
  EXPECT_TRUE(same_bits(settle(read_bytes(examples / "step-response" / "IN_FM.txt"), {}), 0.20100000000000015));
  EXPECT_FALSE(has_value(settle(read_bytes(examples / "limit-cycle" / "IN_FM.txt"), {})));
  const std::string hunting =
      make_table({"0", "0", "1", "1", "1", "0", "0.5", "0.25", "0", "0.75", "0", "1", "81", "1"});
  EXPECT_FALSE(has_value(settle(hunting, {0.5, 0.2})));
  // The same with a band of one count holds the whole orbit: settled from
  // the start.
  EXPECT_TRUE(same_bits(settle(hunting, {1.0, 0.2}), 0.0));
}

// The corners of the definitions (docs/metrics.md), one row each: the
// table, the settings, and the metrics that the corner decides, by bits
// (kNone: no value).
struct Corner {
  const char* name;
  std::vector<const char*> values;  // MODE OFS KF RES MASS FR KP KD I0 Y[0] Y[1] DT NSTEP NOUT
  MetricsSettings settings;
  std::vector<std::pair<const char*, double>> expected;
};

double metric(const Metrics& m, std::string_view name) {
  for (const MetricInfo& info : kMetrics)
    if (info.name == name) return m.*info.value;
  ADD_FAILURE() << "no metric " << name;
  return 0.0;
}

class CornerTest : public ::testing::TestWithParam<Corner> {};

TEST_P(CornerTest, IsAsDefined) {
  const Corner& c = GetParam();
  ASSERT_EQ(c.values.size(), 14u);
  std::string cells[14];
  for (std::size_t k = 0; k < 14; ++k) cells[k] = c.values[k];
  SimState s = values_of(make_table(cells));
  const Metrics m = measure_run(s, c.settings);
  for (const auto& [name, want] : c.expected) {
    const double got = metric(m, name);
    if (std::isnan(want))
      EXPECT_FALSE(has_value(got)) << name << " = " << got;
    else
      EXPECT_TRUE(same_bits(got, want)) << name << " = " << got << ", not " << want;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, CornerTest,
    ::testing::Values(
        // T itself not finite: no time to tell, finite 0 says it.
        Corner{"DtInfinite", {"0", "0", "1", "0.001", "1", "0", "0", "0", "0", "0", "0", "inf", "10", "1"}, {},
               {{"finite", 0.0}, {"nonfinite_s", kNone}, {"settle_s", kNone}}},
        Corner{"DtNan", {"0", "0", "1", "0.001", "1", "0", "0", "0", "0", "0", "0", "nan", "10", "1"}, {},
               {{"finite", 0.0}, {"nonfinite_s", kNone}}},
        Corner{"TimeOverflows", {"0", "0", "1", "0.001", "1", "0", "0", "0", "0", "0", "0", "1e308", "10", "1"}, {},
               {{"finite", 0.0}, {"nonfinite_s", kNone}}},
        // The current at the start is the fresh block's 0: no period, so
        // final_A is that 0 and max_abs_A, rms_A have no periods to take.
        Corner{"StartCurrentIsZero", {"0", "0", "1", "0.001", "1", "0", "1", "0", "5", "0.0026", "0", "0.001", "0", "1"},
               {}, {{"final_A", 0.0}, {"max_abs_A", kNone}, {"rms_A", kNone}, {"settle_s", kNone}}},
        // The orbit 1 0 0 -1 -1 0 0 1 of UndampedOscillation, 15 periods,
        // a tail of 4 (-1 -1 0 0 and the end's 1): the move down before
        // the tail is forgotten, so the tail's moves up are no reversal.
        Corner{"ReversalsOnlyInsideTheTail", {"0", "0", "1", "1", "1", "0", "0.5", "0.25", "0", "0.75", "0", "1", "15", "1"},
               {1.0, 4.0 / 15.0}, {{"tail_pp_counts", 2.0}, {"hunt_hz", 0.0}}},
        // settle_s is T at the start of the first period of the stretch:
        // period 4 (its own count, -1, is within the band) starts at 4 DT.
        Corner{"SettleIncludesTheStartOfItsPeriod",
               {"0", "0", "1", "0.0009765625", "1", "0", "0", "0", "0", "-0.0023193359375", "0.25", "0.0009765625", "8",
                "1"},
               {}, {{"settle_s", 4 * 0x1p-10}}},
        // A negative DT: the times negative, hunt_hz -0 without reversals.
        Corner{"NegativeDt",
               {"0", "0", "1", "0.0009765625", "1", "0", "0", "0", "0", "-0.0023193359375", "-0.25", "-0.0009765625", "8",
                "1"},
               {}, {{"settle_s", -4 * 0x1p-10}, {"hunt_hz", -0.0}, {"final_mm_s", -0.25}, {"finite", 1.0}}},
        // From 6 * 2^-12 mm at -1 mm/s for one period of 6 * 2^-12 s: Y[0]
        // ends at +0 exactly, not past 0: overshoot_mm +0.
        Corner{"DisplacementEndsAtZero",
               {"0", "0", "1", "0.001", "1", "0", "0", "0", "0", "0.00146484375", "-1", "0.00146484375", "1", "1"}, {},
               {{"final_mm", 0.0}, {"overshoot_mm", 0.0}, {"overshoot_pct", 0.0}}},
        // RES 1e-310: the count of the one period is 1.78e308, the end's
        // overflows: final_count and tail_pp_counts have no value, hunt_hz
        // counts the change to inf as any other (no reversal: 0).
        Corner{"CountInfiniteAtTheEnd", {"0", "0", "1", "1e-310", "1", "0", "0", "0", "0", "0.0178", "0.0022", "1", "1", "1"},
               {}, {{"finite", 1.0}, {"final_count", kNone}, {"tail_pp_counts", kNone}, {"hunt_hz", 0.0},
                    {"settle_s", kNone}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The model at rest (README, "What it computes"): no force, FR > 0, the
// velocity 0 after every period exactly, the displacement creeping by
// FR DT^2 / (6 MASS) a period towards +, from either side of 0.
TEST(RestCreep, FrictionAloneMovesTheAxisAtRestByFrDt2Over6MassAPeriod) {
  for (const char* start : {"0", "-0.5", "0.5"}) {
    SimState s = values_of(
        make_table({"0", "0", "1000", "0.02", "1", "100", "0", "0", "0", start, "0", "0.0005", "1000", "200"}));
    const double y0 = s.Y[0];
    const Metrics m = measure_run(s, {});
    EXPECT_TRUE(same_bits(m.final_mm_s, 0.0)) << start;
    EXPECT_TRUE(same_bits(m.max_abs_A, 0.0)) << start;
    const double creep = 1000.0 * (100.0 * 0.0005 * 0.0005 / (6.0 * 1.0));  // 4.1666... um
    EXPECT_NEAR(m.final_mm - y0, creep, 1e-12) << start;  // 1000 roundings of the sum at 0.5
  }
}

// The tail is tail * NSTEP periods rounded to the nearest whole number, at
// least one and at most all.
TEST(TailPeriods, NearestWholeNumberOfTheFraction) {
  EXPECT_EQ(tail_periods(0, 0.2), 0);
  EXPECT_EQ(tail_periods(-5, 0.2), 0);
  EXPECT_EQ(tail_periods(8, 0.2), 2);     // 1.6
  EXPECT_EQ(tail_periods(30, 0.1), 3);    // 3.0000000000000004
  EXPECT_EQ(tail_periods(10, 0.25), 3);   // 2.5: halves up
  EXPECT_EQ(tail_periods(7, 1e-300), 1);
  EXPECT_EQ(tail_periods(7, 1.0), 7);
  EXPECT_EQ(tail_periods(2147483647, 1.0), 2147483647);
}

// The loop with a hook leaves the block exactly as the run's own loop
// (simulate, what run_in runs) does, on every table of the corpus, calling
// the hook once a period in order; so do the metrics, on every run that
// stays finite.
TEST(PeriodLoop, EndsWhereRunInEndsOnTheCorpus) {
  int tables = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(SERVOSIM_CORPUS_DIR)) {
    if (e.path().extension() != ".txt") continue;
    const std::string table = read_bytes(e.path());
    SimState base = values_of(table);
    if (base.NSTEP > 200000) base.NSTEP = 200000;  // long enough to hunt, short enough to test
    SimState hooked = base;
    hooked.T = 0.0;
    hooked.CNT0 = 0.0;
    std::int32_t calls = 0;
    run_periods(hooked, [&](const PeriodEnd& p) {
      EXPECT_EQ(p.index, calls);
      ++calls;
      return true;
    });
    EXPECT_EQ(calls, base.NSTEP > 0 ? base.NSTEP : 0);

    class Discard final : public ResultsSink {
     public:
      bool write(const char*, std::size_t) override { return true; }
    } discard;
    SimState plain = base;
    ASSERT_TRUE(simulate(plain, discard));
    for (const auto& [a, b, what] : {std::tuple{hooked.Y[0], plain.Y[0], "Y[0]"}, {hooked.Y[1], plain.Y[1], "Y[1]"},
                                     {hooked.T, plain.T, "T"}, {hooked.IC, plain.IC, "IC"},
                                     {hooked.CNT, plain.CNT, "CNT"}, {hooked.CNT0, plain.CNT0, "CNT0"}})
      EXPECT_TRUE(same_bits(a, b) || (std::isnan(a) && std::isnan(b))) << e.path().filename() << " " << what;

    SimState measured = base;
    if (measure_run(measured, {}).finite == 1.0) {
      EXPECT_TRUE(same_bits(measured.Y[0], plain.Y[0]) && same_bits(measured.Y[1], plain.Y[1]) &&
                  same_bits(measured.T, plain.T) && same_bits(measured.IC, plain.IC))
          << e.path().filename();
    }
    ++tables;
  }
  EXPECT_GT(tables, 30);
}

// The metrics as their definitions read, from every period of the plain
// loop (CNT = floor(Y[0] / RES + 0.5), rk4_step, CNT0 = CNT), with the
// tail's counts kept in a list: what measure_run gives, on the fast loop
// and with a hook that skips what has not changed, must be these bits.
Metrics metrics_by_definition(SimState s, const MetricsSettings& settings) {
  Metrics m{};
  for (const MetricInfo& info : kMetrics) m.*info.value = kNone;
  s.T = 0.0;
  s.CNT0 = 0.0;
  const auto finite = [](const SimState& b) {
    return std::isfinite(b.Y[0]) && std::isfinite(b.Y[1]) && std::isfinite(b.T) && std::isfinite(b.IC);
  };
  m.finite = 0.0;
  m.nonfinite_s = s.T;
  if (!finite(s)) return m;
  const double start = s.Y[0];
  const std::int32_t n = s.NSTEP > 0 ? s.NSTEP : 0;
  const std::int32_t tail_first = n - tail_periods(s.NSTEP, settings.tail);
  double highest = start, lowest = start, max_amps = 0.0, sum_sq = 0.0;
  double settle = kNone, period_start = s.T;
  bool within = false;
  std::int32_t within_from = 0;  // the first period of the stretch within the band
  std::vector<double> tail;
  for (std::int32_t i = 0; i < n; ++i) {
    plain_period(s);
    if (!finite(s)) {
      m.nonfinite_s = s.T;
      return m;
    }
    if (std::fabs(s.CNT) <= settings.band) {
      if (!within) {
        settle = period_start;
        within_from = i;
      }
      within = true;
    } else {
      within = false;
    }
    period_start = s.T;
    if (s.Y[0] > highest) highest = s.Y[0];
    if (s.Y[0] < lowest) lowest = s.Y[0];
    if (std::fabs(s.IC) > max_amps) max_amps = std::fabs(s.IC);
    sum_sq = sum_sq + s.IC * s.IC;
    if (i >= tail_first) tail.push_back(s.CNT);
  }
  m.finite = 1.0;
  m.nonfinite_s = kNone;
  m.final_mm = s.Y[0];
  m.final_count = plain_count(s.Y[0], s.RES);
  m.final_A = s.IC;
  m.final_mm_s = s.Y[1];
  // Settled only when the stretch within the band holds the whole tail.
  const bool long_enough = n == 0 || (within && within_from <= tail_first);
  if (std::fabs(m.final_count) <= settings.band && long_enough) m.settle_s = within ? settle : s.T;
  m.overshoot_mm = start > 0.0 && lowest < 0.0 ? -lowest : start < 0.0 && highest > 0.0 ? highest : 0.0;
  if (start != 0.0) m.overshoot_pct = (100.0 * m.overshoot_mm) / std::fabs(start);
  if (n > 0) {
    tail.push_back(m.final_count);
    const testing::CountSpread spread = testing::count_spread(tail, 0);
    m.tail_pp_counts = spread.pp_counts;
    m.hunt_hz = (static_cast<double>(spread.reversals) / 2.0) / (static_cast<double>(n - tail_first) * s.DT);
    m.max_abs_A = max_amps;
    m.rms_A = std::sqrt(sum_sq / static_cast<double>(n));
  }
  return m;
}

// Every table of the corpus and random ones (loops that settle, hunt,
// oscillate and diverge, in memo, direct and plain mode), under bands and
// tails from none to all: every metric the definitions' bits.
TEST(MetricsHook, GivesTheDefinitionsBitsOnEveryKindOfRun) {
  std::vector<std::pair<std::string, SimState>> runs;
  for (const fs::directory_entry& e : fs::directory_iterator(SERVOSIM_CORPUS_DIR)) {
    if (e.path().extension() != ".txt") continue;
    SimState s = values_of(read_bytes(e.path()));
    if (s.NSTEP > 30000) s.NSTEP = 30000;
    runs.emplace_back(e.path().filename().string(), s);
  }
  std::mt19937_64 random(14);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 40; ++k) {
    SimState s = testing::realistic_state();
    s.MODE = static_cast<std::int32_t>(random() % 2);
    s.OFS = 200.0 * unit(random);
    s.RES = k % 2 == 0 ? 0.001 : 0.02;
    s.FR = 150.0 * unit(random);
    s.KP = 0.5 + 4.0 * unit(random);
    s.KD = 0.1 * unit(random) * unit(random);
    s.I0 = k % 3 == 0 ? 0.05 : 0.0;
    s.Y[0] = 2.0 * unit(random) - 1.0;
    s.Y[1] = 0.0;
    s.DT = 0.0005;
    s.NSTEP = 1 + static_cast<std::int32_t>(random() % 20000);
    runs.emplace_back("random " + std::to_string(k), s);
  }
  const MetricsSettings settings[] = {{1.0, 0.2}, {0.5, 0.05}, {3.0, 1.0}, {0.0, 1e-9}};
  for (const auto& [name, table] : runs) {
    for (const MetricsSettings& setting : settings) {
      SimState s = table;
      const Metrics got = measure_run(s, setting);
      const Metrics want = metrics_by_definition(table, setting);
      for (const MetricInfo& info : kMetrics) {
        const double a = got.*info.value, b = want.*info.value;
        EXPECT_TRUE(same_bits(a, b) || (std::isnan(a) && std::isnan(b)))
            << name << ", band " << setting.band << ", tail " << setting.tail << ": " << info.name << " " << a
            << " instead of " << b;
      }
    }
  }
}

// A stop asked for ends the run at the next check, and says so.
TEST(MeasureRun, StopsWhenAsked) {
  SimState s = testing::realistic_state();
  s.NSTEP = 10 * kStopCheckPeriods;
  int asked = 0;
  bool stopped = false;
  measure_run(s, {}, [&] { return ++asked == 2; }, stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(asked, 2);
  // The block holds where it stopped: after the second check.
  SimState full = testing::realistic_state();
  full.NSTEP = 2 * kStopCheckPeriods;
  measure_run(full, {});
  EXPECT_TRUE(same_bits(s.Y[0], full.Y[0]) && same_bits(s.T, full.T));
}

}  // namespace
}  // namespace servosim
