// The run's period loop against the plain loop (quantise, rk4_step with the
// plant model, CNT0 = CNT), bit for bit in every period: loops that settle,
// hunt, oscillate or never repeat a key, tables outside the fast domain,
// runs that follow one another on one state block, thresholds at and next
// to a count's boundary, classes of tables that reach the memo's links
// where they decide by equality (exact lattices with limit cycles,
// friction chatter), the memo's clear, and the results table the run
// writes. tests/period_loop_mutants.sh shows that one-line mistakes in the
// loop make these tests fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <random>
#include <sstream>
#include <string>

#include "core/rk4.h"
#include "io/format.h"
#include "run/period_loop.h"
#include "plain_loop.h"
#include "run/run.h"
#include "string_sink.h"

namespace servosim {
namespace {

using testing::plain_period;

using servosim::testing::StringSink;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values of a parameter table, lines 2 to 15.
struct Table {
  const char* name;
  std::int32_t MODE;
  double OFS, KF, RES, MASS, FR, KP, KD, I0, Y0, Y1, DT;
  std::int32_t NSTEP;
};

void PrintTo(const Table& t, std::ostream* os) { *os << t.name; }

// Stores a table in the block and starts a run on it, as read_params and
// simulate do: everything else (IC, CNT, Y[2..9]) stays from before.
void start_run(SimState& s, const Table& t) {
  s.MODE = t.MODE, s.OFS = t.OFS, s.KF = t.KF, s.RES = t.RES, s.MASS = t.MASS, s.FR = t.FR;
  s.KP = t.KP, s.KD = t.KD, s.I0 = t.I0, s.Y[0] = t.Y0, s.Y[1] = t.Y1, s.DT = t.DT;
  s.NSTEP = t.NSTEP;
  s.T = 0.0;
  s.CNT0 = 0.0;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

std::string describe(double x) {
  std::ostringstream os;
  os << std::hexfloat << x;
  return os.str();
}

// Every field of the block, bit for bit.
::testing::AssertionResult same_block(const SimState& fast, const SimState& plain) {
  const auto field = [&](const char* name, double a, double b) -> std::string {
    return bits(a) == bits(b) ? "" : std::string(name) + " " + describe(a) + " instead of " + describe(b) + "; ";
  };
  std::string diff;
  for (int i = 0; i < kStateCapacity; ++i)
    diff += field(("Y[" + std::to_string(i) + "]").c_str(), fast.Y[i], plain.Y[i]);
  diff += field("T", fast.T, plain.T) + field("CNT", fast.CNT, plain.CNT) +
          field("CNT0", fast.CNT0, plain.CNT0) + field("IC", fast.IC, plain.IC);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

// The hook that runs the plain loop beside the fast one, one period per
// call, and compares what it is told with the plain loop's bits (and that
// a period told as known finite is). Stops the run at the first
// difference, or after period `stop_after`.
class Lockstep {
 public:
  explicit Lockstep(const SimState& start, std::int64_t stop_after = -1)
      : plain_(start), stop_after_(stop_after) {}

  bool operator()(const PeriodEnd& p) {
    plain_period(plain_);
    const SimState& s = plain_;
    if (p.index != periods_ || bits(p.CNT) != bits(s.CNT) || bits(p.IC) != bits(s.IC) ||
        bits(p.Y0) != bits(s.Y[0]) || bits(p.Y1) != bits(s.Y[1]) || bits(p.T) != bits(s.T)) {
      std::ostringstream os;
      os << "period " << periods_ << " told as " << p.index << ": CNT " << describe(p.CNT) << " / "
         << describe(s.CNT) << ", IC " << describe(p.IC) << " / " << describe(s.IC) << ", Y0 "
         << describe(p.Y0) << " / " << describe(s.Y[0]) << ", Y1 " << describe(p.Y1) << " / "
         << describe(s.Y[1]) << ", T " << describe(p.T) << " / " << describe(s.T);
      difference_ = os.str();
      return false;
    }
    if (p.known_finite && !(std::isfinite(p.Y0) && std::isfinite(p.Y1) && std::isfinite(p.T) && std::isfinite(p.IC))) {
      difference_ = "period " + std::to_string(periods_) + " told as known finite with Y0 " + describe(p.Y0) +
                    ", Y1 " + describe(p.Y1) + ", T " + describe(p.T) + ", IC " + describe(p.IC);
      return false;
    }
    ++periods_;
    if (watch) watch(p, s);
    return p.index != stop_after_;
  }

  // Told of every period that agrees, with the plain loop's block after it.
  std::function<void(const PeriodEnd&, const SimState&)> watch;

  const SimState& plain() const { return plain_; }
  std::int64_t periods() const { return periods_; }
  const std::string& difference() const { return difference_; }

 private:
  SimState plain_;
  std::int64_t stop_after_;
  std::int64_t periods_ = 0;
  std::string difference_;
};

// Runs the fast loop on `fast` with the plain loop in lockstep from
// `plain`, which then holds the plain loop's end; checks every period and
// the whole block afterwards.
void expect_same_run(SimState& fast, SimState& plain, std::int64_t stop_after = -1,
                     std::function<void(const PeriodEnd&, const SimState&)> watch = {}) {
  Lockstep check(plain, stop_after);
  check.watch = std::move(watch);
  const bool completed = run_periods(fast, check);
  ASSERT_EQ(check.difference(), "");
  const bool stopped = stop_after >= 0 && stop_after < fast.NSTEP;
  EXPECT_EQ(check.periods(), stopped ? stop_after + 1 : std::max(fast.NSTEP, 0));
  EXPECT_EQ(completed, !stopped);
  EXPECT_TRUE(same_block(fast, check.plain()));
  plain = check.plain();
}

// A 1 mm step response that settles: the count stays put, the velocity
// chatters through thousands of values (memo mode; the memo fills and is
// cleared).
constexpr Table kSettled{"settled", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000000};

class LoopKinds : public ::testing::TestWithParam<Table> {};

TEST_P(LoopKinds, GiveThePlainLoopsBitsInEveryPeriod) {
  SimState fast{}, plain{};
  start_run(fast, GetParam());
  start_run(plain, GetParam());
  expect_same_run(fast, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LoopKinds,
    ::testing::Values(
        kSettled,
        // Offset mode hunting between two counts (memo mode, links up and down).
        Table{"hunting", 1, 50, 1000, 0.001, 1, 150, 4, 0.02, 0, 0.1, 0, 0.0005, 600000},
        // Limit cycles: over a few counts on a coarse encoder, and over some
        // fifty on a fine one, where the count jumps by up to 5 and one record
        // is followed by counts one, two or more away.
        Table{"limit_cycle", 1, 100, 1000, 0.02, 1, 100, 2, 0.02, 0, 0.2, 0, 0.0005, 300000},
        Table{"limit_cycle_fine", 1, 2000, 1000, 0.001, 1, 100, 2, 0.02, 0, 0.2, 0, 0.0005, 300000},
        // A lightly damped oscillation: no key repeats, the count changes in
        // nine periods out of ten (direct mode, guessed counts).
        Table{"oscillating", 0, 0, 1000, 0.0001, 100, 0.001, 0.04, 0.0001, 0, 2, 0, 0.0005, 600000},
        // Undamped and frictionless: the held current lets the oscillation
        // grow, no key repeats (direct mode on plans made four periods ahead),
        // and on a 10 nm encoder the count moves by thousands a period.
        Table{"growing", 0, 0, 1000, 0.0001, 100, 0, 0.04, 0, 0, 2, 0, 0.0005, 600000},
        Table{"growing_fine", 0, 0, 1000, 0.00001, 10, 0, 0.4, 0, 0, 1, 0, 0.0002, 300000},
        // A limit cycle of 924 periods: direct mode sees a key come again
        // and hands back to the memo, which learns the whole cycle.
        Table{"long_cycle", 1, 300, 1000, 0.002, 1, 100, 2, 0.04, 0, 0.2, 0, 0.0005, 300000},
        // A growing oscillation on a fine encoder: counts jump by up to a few
        // hundred a period, beyond the held derivative terms.
        Table{"large_jumps", 0, 0, 1000, 0.00001, 1, 0, 4, 0.001, 0, 1, 0, 0.0005, 200000},
        // Friction chatter that never repeats a key: direct mode, stage
        // velocities of both signs in every step.
        Table{"chatter_no_repeats", 1, 100, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 300000},
        // A constant velocity carries the count across 2^50 and back into the
        // fast domain's edge: plain mode beyond it.
        Table{"across_2p50", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0x1p50 - 3000, 1, 1, 6000},
        Table{"from_beyond_2p50", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0x1p50 + 3000, -1, 1, 6000},
        // A count whose next threshold lies beyond the largest double.
        Table{"threshold_beyond_max", 0, 0, 0, 1e300, 1, 0, 0, 0, 0, 0x1.fffffffffffffp+1023, -1e290, 1, 3000},
        // Counts beyond 2^53, where they are no longer consecutive.
        Table{"beyond_2p53", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 0x1p53 * 0.001 * 3, 5, 0.001, 3000},
        // Diverging loops: the state overflows to infinity and NaN, with the
        // count beyond 2^50 first, or (on a huge RES) still within it.
        Table{"diverging", 0, 0, 1000, 0.001, 1, 10, -2, 0.05, 0, 1, 0, 0.001, 20000},
        Table{"overflow_small_counts", 0, 0, 1000, 1e300, 1, 0, -0.02, 0, 0, 1e302, 0, 0.001, 6000},
        // A record's step that takes the displacement from within a count
        // past the largest double: a million counts a period on RES 1e300.
        Table{"step_past_max", 0, 0, 0, 1e300, 1, 0, 0, 0, 0, 1.7969e308, 1e306, 1, 100},
        // Nothing moves, every key repeats, and T overflows after some 180
        // periods of 1e306 s.
        Table{"time_overflows", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0.3, 0, 1e306, 400},
        // Values the plain loop alone handles.
        Table{"res_zero", 0, 0, 1000, 0.0, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000},
        Table{"res_minus_zero", 0, 0, 1000, -0.0, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000},
        Table{"res_negative", 1, 4, 1000, -0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 20000},
        Table{"res_nan", 0, 0, 1000, kNaN, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000},
        Table{"res_infinite", 0, 0, 1000, kInf, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000},
        Table{"res_subnormal", 0, 0, 1000, 0x1p-1070, 1, 100, 2, 0.05, 0.05, 1e-310, 0, 0.001, 2000},
        Table{"y0_nan", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, kNaN, 0, 0.001, 2000},
        Table{"y1_infinite", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, kInf, 0.001, 2000},
        Table{"dt_zero", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.0, 2000},
        Table{"mass_zero", 0, 0, 1000, 0.001, 0, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000},
        Table{"kd_infinite", 1, 4, 1000, 0.001, 1, 100, 2, kInf, 0.05, 1, 0, 0.001, 2000},
        Table{"no_periods", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 0},
        Table{"negative_nstep", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, INT32_MIN}),
    [](const ::testing::TestParamInfo<Table>& info) { return std::string(info.param.name); });

// Random tables, each run after the other on the same two blocks, as a
// host calls main2_2 again and again: the current and the counts of the
// previous run are still in the block when the next one starts.
Table random_table(std::mt19937_64& random) {
  const auto pick = [&](std::initializer_list<double> values) {
    return values.begin()[random() % values.size()];
  };
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto spread = [&](double low, double high) { return low * std::pow(high / low, unit(random)); };
  Table t{"random", static_cast<std::int32_t>(random() % 3) - 1, pick({0, 1, 3, 4, 50, 100}),
          spread(10, 5000),   pick({0.001, 0.0001, 0.02, 0.005, 1.0 / 3}),
          spread(0.1, 100),   pick({0, 1, 10, 100, 150}),
          spread(0.01, 10),   pick({0, 0.0001, 0.001, 0.02, 0.06}),
          pick({0, 0.05, -0.1}), spread(0.001, 2) * (random() % 2 == 0 ? 1 : -1),
          pick({0, 0, 1, -3}), pick({0.001, 0.0005, 0.0001}),
          static_cast<std::int32_t>(1 + random() % 6000)};
  return t;
}

TEST(PeriodLoop, RandomTablesInOneProcessGiveThePlainLoopsBits) {
  std::mt19937_64 random(2024);
  SimState fast{}, plain{};
  for (int run = 0; run < 200; ++run) {
    const Table t = random_table(random);
    start_run(fast, t);
    start_run(plain, t);
    SCOPED_TRACE("run " + std::to_string(run));
    expect_same_run(fast, plain);
    if (HasFatalFailure()) return;
  }
}

// Tables on an exact lattice: every value a small whole number times a
// power of two, and KF and FR multiples of 3. Then every operation of a
// period is exact, the division by 6.0 of the updates included (each sum
// is 3 times a lattice value, whatever the signs of the stage
// velocities), so the state never leaves the lattice: each run ends in a
// limit cycle, often of hundreds to thousands of periods, and its
// displacement lands exactly on thresholds (c - 0.5) RES, where the link
// tests decide by equality.
Table lattice_table(std::mt19937_64& random) {
  const auto whole = [&](int below) { return static_cast<double>(random() % static_cast<std::uint64_t>(below)); };
  const auto two_to = [&](int low, int span) { return std::ldexp(1.0, low + static_cast<int>(random() % span)); };
  return Table{"lattice", static_cast<std::int32_t>(random() % 2), whole(11),
               3 * (1 + whole(64)) * two_to(0, 6),    // KF
               two_to(-13, 8),                        // RES
               two_to(-2, 5),                         // MASS
               3 * whole(64) * two_to(-2, 6),         // FR
               (1 + whole(200)) * two_to(-3, 4),      // KP
               whole(32) * two_to(-7, 8),             // KD
               (whole(64) - 32) * two_to(-5, 6),      // I0
               (whole(4096) - 2048) * two_to(-13, 6), // Y[0]
               0, two_to(-12, 5), 20000};
}

// Friction chatter on the same lattice: a drive within a few sixteenths of
// the friction, so that the stage velocities change sign within periods
// (rk4_step in the loop's mixed_signs) while the axis creeps, its keys
// (velocity and counts) coming back at other displacements and through
// thresholds.
Table chatter_table(std::mt19937_64& random) {
  const auto whole = [&](int below) { return static_cast<double>(random() % static_cast<std::uint64_t>(below)); };
  const auto two_to = [&](int low, int span) { return std::ldexp(1.0, low + static_cast<int>(random() % span)); };
  Table t{"chatter", 0, 0, 3 * two_to(0, 8), two_to(-13, 6), two_to(-1, 3), 0,
          (1 + whole(16)) * two_to(-3, 4), whole(16) * two_to(-9, 6), (whole(64) - 32) * two_to(-9, 6),
          (whole(64) - 32) * two_to(-9, 4), 0, two_to(-11, 4), 20000};
  const double drive = t.KF * std::fabs(t.I0);
  t.FR = 3 * (std::floor(drive / 3 * 16) + whole(8)) * two_to(-5, 2);
  return t;
}

// What a run of one of these classes did: the period of the limit cycle
// its state (Y[0], Y[1], CNT0) entered, if found (Brent's method); the
// periods that ended exactly on a count's threshold; and the periods whose
// key (Y[1] at the start, CNT, CNT0) came back at another displacement.
struct Exercise {
  std::int64_t cycle = 0, on_threshold = 0, key_elsewhere = 0;
  bool keys = false;  // watch the keys too
  std::int64_t power = 1, length = 0;
  std::uint64_t saved[3] = {};
  std::uint64_t before[3] = {};  // Y[0], Y[1] and CNT before the period
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t> seen;

  void operator()(const PeriodEnd& p, const SimState& s) {
    const double t = s.Y[0] / s.RES + 0.5;
    if (t == std::floor(t)) ++on_threshold;
    if (keys && p.index > 0) {
      const auto [at, fresh] = seen.try_emplace({before[1], bits(p.CNT), before[2]}, before[0]);
      if (!fresh && at->second != before[0]) ++key_elsewhere;
    }
    const std::uint64_t now[3] = {bits(s.Y[0]), bits(s.Y[1]), bits(s.CNT0)};
    std::copy(now, now + 3, before);
    if (cycle != 0) return;
    ++length;
    if (std::equal(now, now + 3, saved)) {
      cycle = length;
    } else if (length == power) {
      std::copy(now, now + 3, saved);
      power *= 2;
      length = 0;
    }
  }
};

TEST(PeriodLoop, ExactLatticesWithLimitCyclesGiveThePlainLoopsBits) {
  std::mt19937_64 random(21);
  int cycling = 0;
  for (int run = 0; run < 300; ++run) {
    const Table t = lattice_table(random);
    SimState fast{}, plain{};
    start_run(fast, t);
    start_run(plain, t);
    Exercise seen;
    SCOPED_TRACE("lattice table " + std::to_string(run));
    expect_same_run(fast, plain, -1, std::ref(seen));
    if (HasFatalFailure()) return;
    if (seen.cycle >= 100 && seen.cycle <= 10000 && seen.on_threshold > 0) ++cycling;
  }
  // The class does what it is here for: limit cycles of 100 to 10 000
  // periods that meet thresholds exactly (13 of these 300 tables).
  EXPECT_GE(cycling, 10);
}

TEST(PeriodLoop, FrictionChatterWhoseKeysComeBackElsewhereGivesThePlainLoopsBits) {
  std::mt19937_64 random(5);
  int creeping = 0;
  for (int run = 0; run < 300; ++run) {
    const Table t = chatter_table(random);
    SimState fast{}, plain{};
    start_run(fast, t);
    start_run(plain, t);
    Exercise seen;
    seen.keys = true;
    SCOPED_TRACE("chatter table " + std::to_string(run));
    expect_same_run(fast, plain, -1, std::ref(seen));
    if (HasFatalFailure()) return;
    if (seen.key_elsewhere > 0 && seen.on_threshold > 0) ++creeping;
  }
  // Keys that come back at other displacements, and exact thresholds (85
  // of these 300 tables).
  EXPECT_GE(creeping, 60);
}

// A full memo is cleared whole when a new key comes, and the record of the
// period before goes with it: the first record made after the clear links
// to nothing. (Were it linked from where the record of the period before
// was, it would link to itself whenever that was the memo's first record.)
TEST(PeriodLoop, MemoClearForgetsTheRecordOfThePeriodBefore) {
  using namespace period_loop_detail;
  SimState s{};
  start_run(s, kSettled);
  Loop loop(s);
  // Within the first window of periods, with fewer than a quarter new keys.
  loop.i = 20000;
  const auto record_at = [&](double v, const Record* from) {
    loop.block.Y[1] = v;
    return loop.memo_record(from);
  };
  const Record* first = record_at(0x1p-20, nullptr);
  for (std::size_t k = 1; k < kMemoRecords; ++k)
    ASSERT_NE(record_at(0x1p-20 * static_cast<double>(k + 1), nullptr), nullptr);
  ASSERT_EQ(record_at(0x1p-20, nullptr), first);  // full, and the first record found again
  const Record* fresh = record_at(-0x1p-20, first);  // a new key: the memo is cleared
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(loop.mode, Mode::memo);
  EXPECT_EQ(fresh->down, &kNoRecord);
  EXPECT_EQ(fresh->same, &kNoRecord);
  EXPECT_EQ(fresh->up, &kNoRecord);
  const Record* r = fresh;
  EXPECT_FALSE(follow_link(r, loop.block.Y[0]));
}

// The hook stops the run after any period, in each mode, and the block
// holds that period's end.
TEST(PeriodLoop, HookStopsTheRunAfterItsPeriod) {
  const Table tables[] = {kSettled,
                          Table{"oscillating", 0, 0, 1000, 0.0001, 100, 0.001, 0.04, 0.0001, 0, 2, 0, 0.0005, 100000},
                          Table{"res_zero", 0, 0, 1000, 0.0, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 2000}};
  for (const Table& t : tables) {
    for (std::int64_t stop_after : {0, 1, 777, 1999, 54321}) {
      SCOPED_TRACE(std::string(t.name) + ", stop after " + std::to_string(stop_after));
      SimState fast{}, plain{};
      start_run(fast, t);
      start_run(plain, t);
      expect_same_run(fast, plain, stop_after);
    }
  }
}

// The loop run in stretches of random length, one period to thousands,
// gives every bit of one run: each stretch goes on in the mode, with the
// memo, the record and the guesses where the last one stopped.
TEST(PeriodLoop, StretchesGiveTheBitsOfOneRun) {
  const Table tables[] = {
      Table{"settled", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 100000},
      Table{"hunting", 1, 50, 1000, 0.001, 1, 150, 4, 0.02, 0, 0.1, 0, 0.0005, 100000},
      Table{"oscillating", 0, 0, 1000, 0.0001, 100, 0.001, 0.04, 0.0001, 0, 2, 0, 0.0005, 100000},
      Table{"across_2p50", 0, 0, 0, 1, 1, 0, 0, 0, 0, 0x1p50 - 3000, 1, 1, 6000},
      Table{"res_zero", 0, 0, 1000, 0.0, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 5000}};
  std::mt19937_64 random(17);
  for (const Table& t : tables) {
    for (std::int32_t longest : {1, 10, 3000}) {
      SCOPED_TRACE(std::string(t.name) + ", stretches of up to " + std::to_string(longest));
      SimState start{};
      start_run(start, t);
      PeriodLoop loop(start);
      Lockstep check(start);
      while (loop.periods_done() < t.NSTEP) {
        const auto length = static_cast<std::int32_t>(1 + random() % static_cast<std::uint64_t>(longest));
        loop.run(check, loop.periods_done() + length);
        ASSERT_EQ(check.difference(), "");
      }
      EXPECT_EQ(check.periods(), t.NSTEP);
      EXPECT_TRUE(same_block(loop.block(), check.plain()));
    }
  }
}

// Runs the loop's modes as PeriodLoop does, up to period `end`.
template <class Hook>
void run_modes(period_loop_detail::Loop& loop, Hook& hook, std::int32_t end) {
  using namespace period_loop_detail;
  loop.end = end;
  bool go_on = true;
  while (go_on && loop.i < loop.end) {
    switch (loop.mode) {
      case Mode::memo: go_on = memo_periods(loop, hook); break;
      case Mode::direct: go_on = direct_periods(loop, hook); break;
      case Mode::plain: go_on = plain_periods(loop, hook); break;
    }
  }
}

// A call of 1 000 periods with the mode switched at any period, from the
// memo to direct mode or back, as the loop's own choices may switch it
// there: every bit stays the plain loop's.
TEST(PeriodLoop, ModeSwitchAtEveryPeriodOfASmallCall) {
  using namespace period_loop_detail;
  const Table tables[] = {
      Table{"oscillating", 0, 0, 1000, 0.0001, 100, 0.001, 0.04, 0.0001, 0, 2, 0, 0.0005, 1000},
      Table{"growing", 0, 0, 1000, 0.0001, 100, 0, 0.04, 0, 0, 2, 0, 0.0005, 1000},
      Table{"settled", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 1000},
      Table{"hunting", 1, 50, 1000, 0.001, 1, 150, 4, 0.02, 0, 0.1, 0, 0.0005, 1000}};
  for (const Table& t : tables) {
    SimState start{};
    start_run(start, t);
    for (std::int32_t at = 0; at < t.NSTEP; ++at) {
      SCOPED_TRACE(std::string(t.name) + ", switched at period " + std::to_string(at));
      Loop loop(start);
      Lockstep check(start);
      run_modes(loop, check, at);
      if (loop.mode == Mode::memo) {
        loop.mode = Mode::direct;
        loop.direct_end = loop.n;
        loop.resume = nullptr;  // as when the memo gives up
      } else if (loop.mode == Mode::direct) {
        loop.mode = Mode::memo;
      }
      run_modes(loop, check, loop.n);
      ASSERT_EQ(check.difference(), "");
      ASSERT_EQ(check.periods(), t.NSTEP);
      ASSERT_TRUE(same_block(loop.block, check.plain()));
    }
  }
}

// lo(c), the least displacement with a count of c or more: its count is c
// and the displacement one ulp below has c - 1.
TEST(PeriodLoop, ThresholdIsTheLeastDisplacementOfItsCount) {
  std::mt19937_64 random(5);
  for (double res : {0.001, 0.0001, 0.02, 1.0 / 3, 1.0, 0.1, 7e-9, 123.456}) {
    for (int k = 0; k < 2000; ++k) {
      const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 48));
      const double cnt = std::floor(magnitude * static_cast<double>(random() % 1000) / 1000.0) *
                         (random() % 2 == 0 ? 1 : -1);
      const double lo = period_loop_detail::count_threshold(cnt, res);
      ASSERT_EQ(period_loop_detail::quantise(lo, res), cnt) << describe(cnt) << " at " << res;
      ASSERT_EQ(period_loop_detail::quantise(std::nextafter(lo, -kInf), res), cnt - 1)
          << describe(cnt) << " at " << res;
    }
  }
}

// The memo's step from one record to the next, at each threshold of the
// counts around it and one ulp either side: it follows the link of the
// count that the exact formula gives (one down, the same, one up, or the
// jump to a count three up), and none to other counts or where the link is
// not known.
TEST(PeriodLoop, LinksFollowTheExactCountAtEveryThreshold) {
  using period_loop_detail::count_threshold;
  using period_loop_detail::follow_link;
  using period_loop_detail::kNoRecord;
  using period_loop_detail::quantise;
  using period_loop_detail::Record;
  for (double res : {0.001, 1.0, 0.5, 1.0 / 3, 0.02}) {
    for (double cnt : {0.0, 5.0, -17.0, 123456789.0}) {
      const auto record = [&](double c) {
        return Record{0, c, cnt, 0, 0, 0, count_threshold(c, res), count_threshold(c + 1, res),
                      &kNoRecord, &kNoRecord, &kNoRecord, &kNoRecord};
      };
      const Record down = record(cnt - 1), same = record(cnt), up = record(cnt + 1), jump = record(cnt + 3);
      Record linked = same, unlinked = same;
      linked.down = &down, linked.same = &same, linked.up = &up, linked.jump = &jump;
      for (double c = cnt - 2; c <= cnt + 4; ++c) {
        const double lo = count_threshold(c, res);
        for (double y0 : {std::nextafter(lo, -kInf), lo, std::nextafter(lo, kInf)}) {
          SCOPED_TRACE("count " + describe(cnt) + " at " + std::to_string(res) + ", Y0 " + describe(y0));
          const double exact = quantise(y0, res);
          const Record* r = &linked;
          const bool followed = follow_link(r, y0);
          EXPECT_EQ(followed, (exact >= cnt - 1 && exact <= cnt + 1) || exact == cnt + 3);
          EXPECT_EQ(r->cnt, followed ? exact : cnt);
          r = &unlinked;
          EXPECT_FALSE(follow_link(r, y0));
        }
      }
    }
  }
}

// A loop whose displacement moves by exactly one ulp a period, with the
// same key period after period, through a count's threshold, up or down,
// in memo mode and in direct mode: the thresholds and the check of the
// guessed count decide at the threshold and next to it, where one ulp
// wrong gives the wrong count. With KF = 0 the accelerations are -FR and
// +FR; the velocity 3u and the friction 12u (u the ulp there, DT = 1) give
// the stage velocities 3u, -3u, 9u and -9u, an unchanged velocity and a
// displacement step of exactly u (-3u gives -u).
void walk_through_threshold(double res, double cnt, int direction, bool direct) {
  const double lo = period_loop_detail::count_threshold(cnt, res);
  const double u = std::nextafter(lo, kInf) - lo;
  // The walk stays within one binade, where the ulp is u throughout.
  ASSERT_EQ(std::nextafter(lo + 16 * u, kInf) - (lo + 16 * u), u);
  ASSERT_EQ((lo - 16 * u) - std::nextafter(lo - 16 * u, -kInf), u);
  const Table t{"ulp_walk", 0, 0, 0, res, 1, 12 * u, 0, 0, 0, lo - direction * 16 * u, direction * 3 * u, 1, 32};
  SimState fast{}, plain{};
  start_run(fast, t);
  start_run(plain, t);
  if (!direct) {
    expect_same_run(fast, plain);
  } else {
    period_loop_detail::Loop loop(fast);
    loop.mode = period_loop_detail::Mode::direct;
    loop.direct_end = loop.end = loop.n;
    // No key held to be seen again: the walk's repeats every period, which
    // sends direct mode back to the memo.
    loop.next_sample = loop.n;
    Lockstep check(plain);
    period_loop_detail::direct_periods(loop, check);
    ASSERT_EQ(check.difference(), "");
    EXPECT_EQ(loop.i, loop.n);
    EXPECT_EQ(loop.mode, period_loop_detail::Mode::direct);
    fast = loop.block;
    EXPECT_TRUE(same_block(fast, check.plain()));
  }
  EXPECT_EQ(fast.Y[0], lo + direction * 16 * u);  // the walk went through lo
}

TEST(PeriodLoop, ThresholdsHoldToTheUlp) {
  for (bool direct : {false, true}) {
    for (double res : {0.001, 0.0001, 0.02, 1.0 / 3, 1.0, 0.5}) {
      for (double cnt : {7.0, 1001.0, -40.0, 123456789.0}) {
        for (int direction : {1, -1}) {
          SCOPED_TRACE(std::string(direct ? "direct" : "memo") + " mode, count " + describe(cnt) + " at " +
                       std::to_string(res) + ", direction " + std::to_string(direction));
          walk_through_threshold(res, cnt, direction, direct);
        }
      }
    }
  }
}

// simulate's results table against the plain loop's, written row by row,
// for row intervals of every kind.
std::string plain_results(SimState s) {
  std::string text(kResultsHeader, kResultsHeaderSize);
  const std::int64_t every = s.NOUT == 0 ? INT64_MAX : s.NOUT < 0 ? -std::int64_t{s.NOUT} : s.NOUT;
  const auto row = [&] {
    char line[4 * kFixed6MaxChars + 8];
    char* p = line;
    for (double v : {s.T, s.Y[0], s.IC, s.Y[1]}) {
      p = format_fixed6(v, p);
      *p++ = '\t';
    }
    p[-1] = '\r';
    *p++ = '\n';
    text.append(line, p);
  };
  s.T = 0.0;
  s.CNT0 = 0.0;
  for (std::int32_t i = 0; i < s.NSTEP; ++i) {
    if (i % every == 0) row();
    plain_period(s);
  }
  row();
  return text;
}

TEST(PeriodLoop, ResultsTableIsThePlainLoops) {
  const Table fixed[] = {
      Table{"oscillating", 0, 0, 1000, 0.0001, 100, 0.001, 0.04, 0.0001, 0, 2, 0, 0.0005, 30000},
      Table{"settled", 0, 0, 1000, 0.001, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 30000},
      Table{"res_zero", 0, 0, 1000, 0.0, 1, 100, 2, 0.05, 0.05, 1, 0, 0.001, 3000}};
  std::mt19937_64 random(99);
  SimState s{};
  for (int run = 0; run < 60; ++run) {
    const Table t = run < 30 ? fixed[run % 3] : random_table(random);
    start_run(s, t);
    const std::int32_t nouts[] = {1, 2, 7, 1000, -3, 0, INT32_MIN, t.NSTEP, t.NSTEP + 1, t.NSTEP - 1};
    s.NOUT = nouts[run % 10];
    const std::string expected = plain_results(s);
    StringSink out;
    ASSERT_TRUE(simulate(s, out));
    ASSERT_EQ(out.text, expected) << "run " << run << ", NOUT " << s.NOUT;
  }
}

}  // namespace
}  // namespace servosim
