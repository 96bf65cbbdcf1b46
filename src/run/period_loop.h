// The run's period loop: NSTEP control periods of the plain loop
//
//     CNT = floor(Y[0] / RES + 0.5);  rk4_step(s, 2);  CNT0 = CNT;
//
// (rk4_step with the plant model), leaving every bit of the state as that
// loop does, in a few nanoseconds a period on loops that settle or hunt.
//
// The invariant. Within a run the parameters do not change, so a period's
// step is a pure function of three doubles, its key:
//
//     (Y[1], CNT, CNT0)  ->  (dY0, new Y[1], IC)
//
// The current depends on CNT and CNT0 alone; every stage velocity and every
// increment K follows from Y[1], the current and DT; the model never reads
// the displacement. Y[0] enters the step only as the base of its last
// addition, Y[0] + dY0, with dY0 the update's sum divided by 6.0. So the
// loop adds dY0 to Y[0] exactly as the update does, and the rest of the
// period may come from anything that computed it for the same key bits.
//
// Three modes, each exact for its own reason:
//
// - Memo mode, for loops that come back to the same keys (a settled or a
//   hunting loop, a limit cycle). A record holds one key's results. Keys
//   are compared as bits (-0.0 and +0.0 are different keys) and hashed
//   after a full mix, as whole numbers held in doubles differ only in their
//   top bits. The next period's key is (the record's new Y[1], the next
//   count, the record's count): fixed by the record and the next count, so
//   each record links to the records that came next with the count one
//   down, the same and one up, and to the last one seen whose count jumped
//   further (taken only when the displacement lies within that record's
//   thresholds), and a period is a link and two compares. A
//   link is set only to the record found or made for exactly that key;
//   records never change; a full memo (kMemoRecords) is cleared whole,
//   links and all, and fills again, so memory does not grow with NSTEP or
//   with the number of keys.
//   The count from thresholds: for RES > 0 the map Y0 -> floor(Y0 / RES +
//   0.5) is monotone (a division by a positive number, an addition and
//   floor each keep the order, in IEEE arithmetic too). So a count c has a
//   least displacement lo(c) with a count of c or more, found when a record
//   is made by stepping ulps from (c - 0.5) * RES and asking the exact
//   formula, and the count is c exactly when lo(c) <= Y0 < lo(c + 1). Counts
//   stay within +-kMaxCount, where they are consecutive whole numbers and
//   differences of them exact.
// - Direct mode, for loops whose keys do not repeat (an oscillation): once
//   the memo has made 16 new keys and more than a quarter of its periods
//   brought new ones, each period is computed for a while (4 096 periods,
//   doubling while the memo keeps failing), then the memo is tried again,
//   or sooner when direct mode sees a cycle: it holds one key (Y[1], CNT0)
//   at doubling gaps and, when a held key comes again and the key it comes
//   back with comes again after as many periods, hands back to the memo,
//   which may then make keys for two such cycles. A small call whose keys
//   are all new so makes 16 records, not hundreds.
//   The step (Stepper) holds the current and the accelerations of the last
//   pair of counts, and the derivative term of each small change CNT -
//   CNT0, the one thing it depends on. When the four stage velocities
//   have one sign, all four stages take the same acceleration a: the
//   velocity's change is (((k + 2k) + 2k) + k) / 6.0 with k = a * DT, the
//   same for every such period under this current; stages 2 and 3 have the
//   same velocity; the displacement's update is written out with the same
//   operands in the same grouping. Any other pattern of signs runs
//   rk4_step's stages written out, each stage's increment the k of its
//   velocity's side (mixed_signs).
//   Each period is planned kGuessAhead periods ahead (Planned): its count
//   guessed from the displacement and its last two increments (a
//   quadratic), and under that count and the one planned before it the
//   current and one friction side's values, as the Stepper computes them.
//   A period takes its plan only when plan <= Y0 / RES + 0.5 < plan + 1,
//   that is when the exact formula gives that count (plans are whole
//   numbers and never -0.0, so the bits agree too), its CNT0 is the plan's
//   (true of every period after one that took its plan) and its stage
//   velocities all have the plan's sign; any other period runs through the
//   Stepper, out of line. A wrong plan costs a mispredicted branch, never a
//   bit, and the chain Y0 -> count -> current -> step -> Y0 spans five
//   periods (guess, plan, the period, its successor). Plans that fail eight periods in a row (stage
//   velocities of both signs, friction chatter) rest for a stretch that
//   doubles while they fail, the count guessed to be the last.
// - Plain mode: the plain loop itself, for every period the fast modes do
//   not cover: RES <= 0 or not finite (the whole run), a count beyond
//   kMaxCount, a displacement, velocity or step result that is not finite.
//   It hands back to the memo as soon as the state is finite and its count
//   within +-kMaxCount. (A threshold that cannot be found sends the loop to
//   direct mode, which needs none.)
//
// In the fast modes every period ends with Y0, Y1, T and IC finite, and
// the hook is told so (PeriodEnd::known_finite). Both run only when T
// cannot overflow over the run (|T| and |DT| at most 2^960 at its start);
// memo mode makes a record only when its dY0, new Y[1] and current are
// finite and so are lo + dY0 and hi + dY0, so that every Y0 + dY0 from a
// displacement of the record's count is (rounded addition is monotone);
// direct mode checks every period's.
//
// For speed the sign tests of the fast paths are branches, which the
// processor predicts, not selects that make every stage wait for its
// velocity (see core/model.h on what compilers make of the model's own),
// and a period that reuses its friction side divides by 6.0 once. Where
// GCC inlines a side's computation into a step, it packs the side's and
// the step's divisions by 6.0 into one divpd (exact, but the velocity then
// waits for the displacement's sum), so code that instantiates the loop
// for speed links servosim_period_loop_flags, which turns that off
// (src/CMakeLists.txt).
//
// Two ways in: run_periods(s, hook) runs all periods, calling a hook
// inline after each (the studies' way: figures computed in the loop, no
// rows); PeriodLoop runs them in stretches that go on exactly where the
// last stopped (the run's way: it writes its rows between stretches, so
// that no call sits in the loop and its values stay in registers).
//
// Not part of the library's interface: the run (src/run), the metrics and
// the sweep (src/study), the browser module (src/wasm), their tests and
// the benchmarks use it; the hosts (tools/, python/) reach runs through
// src/engine.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/bits.h"
#include "core/model.h"
#include "core/rk4.h"
#include "core/sim_state.h"

namespace servosim {

// What the loop tells its hook at the end of each period.
struct PeriodEnd {
  std::int32_t index;  // the period, from 0
  double CNT;          // its count
  double IC;           // the current applied over it
  double Y0, Y1, T;    // displacement, velocity and time after its step
  // True when the loop knows that Y0, Y1, T and IC are all finite, as it
  // does in its fast modes; false says nothing either way.
  bool known_finite = false;
};

// The per-period hook: any type callable as `bool hook(const PeriodEnd&)`,
// called once after every period, in order, with the values the plain
// loop has at that point (CNT0 equals CNT then). Returning false stops the
// run after that period, with the state block holding its end. The loop
// is a template on the hook, which it calls inline: a hook that ignores
// fields costs nothing for them, and NoPeriodHook compiles away. What a
// hook does costs what it costs (servosim_bench shows the price: "hook, no
// rows"). With GCC 12, a hook that calls out of line, even rarely, makes
// GCC keep the loop's own values in memory (such work belongs between
// stretches of a PeriodLoop); in memo mode a hook that is plain data is
// held by value, so that its members stay in registers (StretchHook);
// elsewhere they are loaded and stored in every period.
struct NoPeriodHook {
  constexpr bool operator()(const PeriodEnd&) const noexcept { return true; }
};

// Runs periods 0 to NSTEP - 1 on the block `s`: on entry it holds the
// parameters and the run's initial Y[0], Y[1], T, CNT0 and IC (CNT is
// only written); on return the values after the last period run, exactly
// as the plain loop leaves them. Returns false when the hook stopped the
// run. Nothing is written when NSTEP <= 0.
template <class Hook = NoPeriodHook>
bool run_periods(SimState& s, Hook&& hook = Hook{});

namespace period_loop_detail {

// Counts beyond this magnitude run in plain mode: within it counts, their
// neighbours and their differences are exact whole numbers.
inline constexpr double kMaxCount = 0x1p50;
// How many periods ahead direct mode guesses the count and plans the
// period's current and friction side (a power of two).
inline constexpr int kGuessAhead = 4;
static_assert((kGuessAhead & (kGuessAhead - 1)) == 0);
// Records in the memo before it is cleared.
inline constexpr std::size_t kMemoRecords = 4096;

inline bool is_finite(double x) { return std::fabs(x) <= 0x1.fffffffffffffp+1023; }

// No count: NaN, which no comparison takes for a count and whose bits are
// never those of one.
inline constexpr double kNoCount = std::numeric_limits<double>::quiet_NaN();

// A whole number within kMaxCount near x, or kNoCount; never -0.0. For
// guesses only: it rounds by adding and subtracting 1.5 * 2^52, which
// leaves a whole number (the sum's ulp is at least 1) and turns zero into
// +0.0.
inline double round_to_whole(double x) {
  const double whole = (x + 0x1.8p52) - 0x1.8p52;
  return std::fabs(whole) <= kMaxCount ? whole : kNoCount;
}

// The exact quantisation of the plain loop.
inline double quantise(double y0, double res) { return std::floor(y0 / res + 0.5); }

// One period of the plain loop, on the block.
inline void plain_period(SimState& s) {
  s.CNT = quantise(s.Y[0], s.RES);
  rk4_step(s, 2, PlantModel{});
  s.CNT0 = s.CNT;
}

// The results of one period's step.
struct Step {
  double dy0;  // the update's sum for Y[0] divided by 6.0
  double y1;   // the new Y[1]
  double ic;   // the current
};

// The update of Y[0] when stages 2 and 3 have the same velocity v2: the
// increments are v * DT, v2 * DT twice and v4 * DT.
[[gnu::always_inline]] inline double one_sign_dy0(double v, double v2, double v4, double DT) {
  return (((v * DT + 2.0 * (v2 * DT)) + 2.0 * (v2 * DT)) + v4 * DT) / 6.0;
}

// What direct mode plans for a period ahead: the count guessed for it and
// the one guessed for the period before, and under that pair of counts the
// current and the values of one friction side (that of the velocity's
// guessed sign), as the Stepper computes them. The period takes them only
// when its counts and side are those.
struct Planned {
  double cnt = kNoCount, cnt_next = kNoCount, cnt0 = kNoCount;  // cnt_next = cnt + 1.0
  double ic = 0.0;
  double k_half = 0.0, k = 0.0, dv = 0.0;  // k / 2.0, k = a * DT, the velocity's change
  bool positive = false;                   // the side of velocities > 0
};

// Computes steps from (Y[1], CNT, CNT0), holding the current of the last
// pair of counts and the accelerations of its two friction sides.
class Stepper {
 public:
  explicit Stepper(const SimState& params);

  [[gnu::always_inline]] Step step(double v, double cnt, double cnt0) {
    if (!same_bits(cnt, cnt_) || !same_bits(cnt0, cnt0_)) hold(cnt, cnt0);
    if (v > 0.0) {
      if (!pos_.valid) pos_ = side(1.0);
      const double v2 = v + pos_.k / 2.0, v4 = v + pos_.k;
      if (v2 > 0.0 && v4 > 0.0) return {one_sign_dy0(v, v2, v4, params_.DT), v + pos_.dv, ic_};
    } else {
      if (!neg_.valid) neg_ = side(0.0);
      const double v2 = v + neg_.k / 2.0, v4 = v + neg_.k;
      if (!(v2 > 0.0) && !(v4 > 0.0)) return {one_sign_dy0(v, v2, v4, params_.DT), v + neg_.dv, ic_};
    }
    return mixed_signs(v);
  }

  // The values of a period with the counts cnt and cnt0 whose stages all
  // take the side `positive`, computed as step() does; nothing is held.
  // cnt and cnt0 are whole numbers within kMaxCount, or kNoCount; the
  // derivative terms must have been held (hold_every_change).
  [[gnu::always_inline]] Planned plan(double cnt, double cnt0, bool positive) {
    // The change is a whole number (exact: both within kMaxCount) or NaN.
    const double change = cnt - cnt0;
    const double term = std::fabs(change) <= kHeldChanges
                            ? derivatives_[static_cast<int>(change) + kHeldChanges].term
                            : derivative_term(params_, change);
    const double ic = (params_.I0 - proportional_term(params_, cnt)) - term;
    const double force = params_.KF * ic;
    const double a = (positive ? force - params_.FR : force + params_.FR) / params_.MASS;
    const double k = a * params_.DT;
    return {cnt, cnt + 1.0, cnt0, ic, k / 2.0, k, (((k + 2.0 * k) + 2.0 * k) + k) / 6.0, positive};
  }

  // Holds the derivative term of every whole change within
  // +-kHeldChanges, for plan(); once per run.
  void hold_every_change() {
    if (every_change_held_) return;
    for (int k = -kHeldChanges; k <= kHeldChanges; ++k) derivative(k);
    every_change_held_ = true;
  }

 private:
  // One friction side under the held current: the acceleration a, the
  // stage increment k = a * DT and the velocity's change dv over a step
  // whose four stages all take this side.
  struct Side {
    double a, k, dv;
    bool valid;
  };

  void hold(double cnt, double cnt0) {
    cnt_ = cnt;
    cnt0_ = cnt0;
    ic_ = (params_.I0 - proportional_term(params_, cnt)) - derivative(cnt - cnt0);
    pos_.valid = neg_.valid = false;
  }

  // The derivative term, a function of the change CNT - CNT0 alone: kept
  // for each whole change within +-kHeldChanges, found by its bits.
  double derivative(double change) {
    if (!(change >= -kHeldChanges && change <= kHeldChanges)) return derivative_term(params_, change);
    const int k = static_cast<int>(change);
    if (!same_bits(static_cast<double>(k), change)) return derivative_term(params_, change);
    Derivative& d = derivatives_[k + kHeldChanges];
    if (!d.valid) d = {derivative_term(params_, change), true};
    return d.term;
  }

  // `velocity` picks the side: 1.0 the positive one, 0.0 the other.
  Side side(double velocity) const {
    const double a = acceleration(params_, ic_, velocity);
    const double k = a * params_.DT;
    return {a, k, (((k + 2.0 * k) + 2.0 * k) + k) / 6.0, true};
  }

  // Any other pattern of signs: rk4_step's stages written out. Under the
  // held current the model's result for the velocity is a side's
  // acceleration, chosen by the stage velocity's sign, so each stage's K
  // for it (the result times DT) is that side's k; the displacement's K is
  // the stage velocity times DT. The stage velocities are Y[1] plus half
  // of K1, half of K2 and all of K3, the sums and divisions by 6.0 are the
  // update's, and dY0 is the update's sum divided by 6.0 (on a Y[0] of
  // -0.0, rk4_step's new Y[0] would be that, x + -0.0 being x).
  Step mixed_signs(double v) {
    if (!pos_.valid) pos_ = side(1.0);
    if (!neg_.valid) neg_ = side(0.0);
    const double DT = params_.DT;
    const double k1 = v > 0.0 ? pos_.k : neg_.k;
    const double v2 = v + k1 / 2.0;
    const double k2 = v2 > 0.0 ? pos_.k : neg_.k;
    const double v3 = v + k2 / 2.0;
    const double k3 = v3 > 0.0 ? pos_.k : neg_.k;
    const double v4 = v + k3;
    const double k4 = v4 > 0.0 ? pos_.k : neg_.k;
    return {(((v * DT + 2.0 * (v2 * DT)) + 2.0 * (v3 * DT)) + v4 * DT) / 6.0,
            v + (((k1 + 2.0 * k2) + 2.0 * k3) + k4) / 6.0, ic_};
  }

  static constexpr int kHeldChanges = 32;
  struct Derivative {
    double term;
    bool valid;
  };

  SimState params_;
  double cnt_ = kNoCount, cnt0_ = kNoCount, ic_ = 0.0;
  Side pos_{}, neg_{};
  Derivative derivatives_[2 * kHeldChanges + 1] = {};
  bool every_change_held_ = false;
};

// One key's period, with the thresholds of its count and its links.
struct Record {
  std::uint64_t v;     // key: the bits of Y[1] at the start
  double cnt, cnt0;    // key: CNT and CNT0
  double dy0, y1, ic;  // the step
  double lo, hi;       // lo(cnt) and lo(cnt + 1)
  // The next period's record when its count is cnt - 1, cnt or cnt + 1,
  // and the last one seen whose count is further away (a jump); &kNoRecord
  // until known.
  const Record* down;
  const Record* same;
  const Record* up;
  const Record* jump;
};

// The link target of no record: its thresholds hold no displacement
// (lo = +inf, hi = -inf).
extern const Record kNoRecord;

// Moves r to the record of the next period, whose displacement is Y0, when
// r's links know it: the link for the count one down, the same or one up,
// taken only when Y0 lies within that count's thresholds, or else the jump
// link, taken only when Y0 lies within its record's. Returns false, leaving
// r, when they do not. (Written as branches, which the processor predicts,
// so that the next record does not wait for Y0.)
inline bool follow_link(const Record*& r, double Y0) {
  if (Y0 < r->lo) {
    if (Y0 >= r->down->lo) {
      r = r->down;
      return true;
    }
  } else if (Y0 < r->hi) {
    if (r->same == &kNoRecord) return false;
    r = r->same;
    return true;
  } else if (Y0 < r->up->hi) {
    r = r->up;
    return true;
  }
  const Record* jump = r->jump;
  if (!(Y0 >= jump->lo && Y0 < jump->hi)) return false;
  r = jump;
  return true;
}

// Records by key, in storage of fixed size.
class PeriodMemo {
 public:
  PeriodMemo();
  const Record* find(double v, double cnt, double cnt0) const;
  // Adds a record whose key is not present yet. When the memo is full it
  // is cleared first: `cleared` then says that every earlier record, and
  // so every pointer to one, is gone.
  const Record* add(const Record& record, bool& cleared);
  // Sets the link of `from` (one of the memo's records) to `to`, the
  // record of the next period: the link of its count.
  void link(const Record* from, const Record* to);

 private:
  std::size_t slot_of(std::uint64_t v, double cnt, double cnt0) const;
  void grow_index();

  std::vector<Record> records_;       // capacity kMemoRecords, never moved
  std::vector<std::uint32_t> index_;  // open addressing: record number + 1
};

// lo(cnt): the least displacement whose count is cnt or more; NaN when it
// is not found within a few hundred ulps of (cnt - 0.5) * res.
double count_threshold(double cnt, double res);

enum class Mode { memo, direct, plain };

// How the periods of a run were run, for the benchmark: in memo mode
// (`made` of them made a record, every other one replayed one), in direct
// mode and in plain mode.
struct ModeCounts {
  std::int64_t memo = 0, made = 0, direct = 0, plain = 0;
};

// The loop's state between stretches of periods of one mode. The values at
// the start of period i live in `block`: Y[0], Y[1], T, CNT0 and IC (and
// CNT, the count of period i - 1).
class Loop {
 public:
  explicit Loop(const SimState& s);

  SimState block;
  std::int32_t i = 0;           // the next period
  std::int32_t n;               // NSTEP
  std::int32_t end = 0;         // the stretch being run ends before this period
  Mode mode;
  Stepper stepper;
  double inv_res;               // 1 / RES, for guesses only
  std::int32_t direct_end = 0;  // direct mode runs until this period
  // Where memo mode stopped: the record of period i - 1, or null.
  const Record* resume = nullptr;
  // Direct mode's plans of periods i to i + kGuessAhead - 1, period j's at
  // j % kGuessAhead, and the dY0 of period i - 1.
  Planned planned[kGuessAhead];
  double last_dy0 = 0.0;
  // A key (Y[1], CNT0) at the start of period sample_at, held while direct
  // mode runs to see whether it comes again; the next is taken at
  // next_sample, sample gaps doubling up to kMemoRecords (so that any cycle
  // of keys the memo can hold is seen within a few of its lengths). A key
  // that comes again is held in turn, and the loop counts as a cycle once
  // that one comes again after as many periods.
  double sample_y1 = kNoCount, sample_cnt0 = kNoCount;
  std::int32_t sample_at = 0, next_sample = 0;
  ModeCounts counts;

  // The record of period i, found or made; `from` is the record of period
  // i - 1, or null. Null when period i cannot run in memo mode: `mode`
  // then says where it runs.
  const Record* memo_record(const Record* from);
  // After a plain period: back to the memo once the state allows.
  void after_plain();

  // After period next - 1, whose dY0 was dy0 (and that of the period
  // before it last_dy0), with Y0 the displacement at its end: plans period
  // next - 1 + kGuessAhead. Its count is guessed from Y0 and the last two
  // increments, as if the increments went on changing as they did (a
  // quadratic in the period), its side from the increment so guessed.
  [[gnu::always_inline]] void plan(std::int32_t next, double Y0, double dy0, double last_dy0) {
    constexpr double q = kGuessAhead - 1;
    const double change = dy0 - last_dy0;
    const double guess = round_to_whole((Y0 + (q * dy0 + (q * (q + 1) / 2) * change)) * inv_res);
    const auto slot = static_cast<std::uint32_t>(next - 1);
    const double before = planned[(slot + kGuessAhead - 1) % kGuessAhead].cnt;
    planned[slot % kGuessAhead] = stepper.plan(guess, before, dy0 + kGuessAhead * change > 0.0);
  }

  // One period of direct mode through the Stepper, whatever its counts and
  // stage signs: false, with the period not run, when it must run in plain
  // mode (which `mode` then says). Every plan is made after a period here
  // first (plans start as kNoCount, which no period takes), so this is
  // where the Stepper holds what plans need.
  bool direct_period();
  // Plans that fail kMissesBeforeRest periods in a row are given a rest:
  // until rest_end direct mode makes none (direct_rest), for a stretch that
  // doubles while they keep failing.
  std::int32_t rest_end = 0;
  void planned_periods_taken() {
    misses_ = 0;
    rest_ = kFirstRest;
  }

  // At the start of period next_sample: holds its key as the sample.
  void take_sample();
  // Direct mode saw the sample's key again at the start of period i. True
  // when that makes a cycle (see sample_y1): back to the memo, which may
  // now make keys for a whole cycle.
  bool seen_again();

 private:
  void to_direct();

  bool fast_;  // the parameters allow the fast modes
  std::optional<PeriodMemo> memo_;  // made when first needed
  std::int64_t window_start_ = 0, window_new_keys_ = 0;
  // New keys the memo makes in a window before it may give up.
  std::int64_t keys_tried_;
  std::int32_t direct_stretch_;
  std::int32_t sample_gap_;
  std::int32_t cycle_ = 0;  // the periods between the last two sightings, or 0
  static constexpr std::int32_t kMissesBeforeRest = 2 * kGuessAhead;
  static constexpr std::int32_t kFirstRest = 64, kLastRest = 1 << 16;
  std::int32_t misses_ = 0, rest_ = kFirstRest;
};

// The hook as memo mode calls it while it follows links. A hook that is
// plain data (trivially copyable and assignable, as MetricsHook is) is
// copied into the loop's own frame and copied back when the links end,
// however they end: nothing outside can reach the copy, so the compiler
// may keep its members in registers (through the caller's reference GCC 12
// loads and stores them every period). Any other hook is called where it
// is.
template <class Hook>
class StretchHook {
 public:
  explicit StretchHook(Hook& hook) : hook_(hook) {}
  [[gnu::always_inline]] bool operator()(const PeriodEnd& p) { return hook_(p); }

 private:
  Hook& hook_;
};

template <class Hook>
  requires(std::is_trivially_copyable_v<Hook> && std::is_copy_assignable_v<Hook>)
class StretchHook<Hook> {
 public:
  explicit StretchHook(Hook& hook) : hook_(hook), copy_(hook) {}
  StretchHook(const StretchHook&) = delete;
  StretchHook& operator=(const StretchHook&) = delete;
  ~StretchHook() { hook_ = copy_; }
  [[gnu::always_inline]] bool operator()(const PeriodEnd& p) { return copy_(p); }

 private:
  Hook& hook_;
  Hook copy_;
};

template <class Hook>
bool memo_periods(Loop& loop, Hook& caller_hook) {
  SimState& state = loop.block;
  const Record* r = loop.resume;
  loop.resume = nullptr;
  if (r == nullptr || !follow_link(r, state.Y[0])) r = loop.memo_record(r);
  const double DT = state.DT;
  while (r != nullptr) {
    double Y0 = state.Y[0], T = state.T;
    std::int32_t i = loop.i;
    bool go_on;
    {
      // The copy lives while the links go on, not across the call of
      // memo_record: no SSE register survives a call (System V ABI), and a
      // copy that lived across it GCC 12 kept on the stack in every period.
      StretchHook<Hook> hook(caller_hook);
      for (;;) {
        Y0 = Y0 + r->dy0;
        T = T + DT;
        ++i;
        go_on = hook(PeriodEnd{i - 1, r->cnt, r->ic, Y0, r->y1, T, true});
        if (!go_on || i == loop.end) break;
        if (!follow_link(r, Y0)) break;
      }
    }
    state.Y[0] = Y0, state.Y[1] = r->y1, state.T = T, state.CNT = state.CNT0 = r->cnt, state.IC = r->ic;
    loop.counts.memo += i - loop.i;
    loop.i = i;
    if (!go_on || i == loop.end) {
      loop.resume = r;
      return go_on;
    }
    r = loop.memo_record(r);
  }
  return true;
}

// Direct mode in two parts. direct_run is the loop itself: periods whose
// count is the one guessed and whose four stages take the friction side
// planned for it, with no call in it (across a call no SSE register
// survives, System V ABI, and GCC 12 then keeps the loop's values on the
// stack in every period; without one it keeps all but one in registers,
// the plans and the parameters being loaded from the loop's frame). It
// stops at the first period it cannot take,
// which direct_period runs through the Stepper, out of line; then the
// loop goes on.
enum class DirectStop { stop, missed, seen_again };

template <class Hook>
[[gnu::always_inline]] inline bool direct_run(Loop& loop, Hook& hook, std::int32_t stop, DirectStop& why) {
  SimState& state = loop.block;
  const double RES = state.RES, DT = state.DT;
  const std::uint64_t sample = bits_of(loop.sample_y1);
  double Y0 = state.Y[0], Y1 = state.Y[1], T = state.T, CNT0 = state.CNT0, IC = state.IC, last_dy0 = loop.last_dy0;
  std::int32_t i = loop.i;
  bool go_on = true;
  // A plan is made for the count planned for the period before it, which
  // every period run here has: CNT0 needs checking only on the way in.
  why = same_bits(CNT0, loop.planned[static_cast<std::uint32_t>(i) % kGuessAhead].cnt0) ? DirectStop::stop
                                                                                      : DirectStop::missed;
  while (why == DirectStop::stop) {
    if (i >= stop) break;
    const Planned& p = loop.planned[static_cast<std::uint32_t>(i) % kGuessAhead];
    // The count is floor(t): the planned one when cnt <= t < cnt + 1.
    const double t = Y0 / RES + 0.5;
    if (!(t >= p.cnt && t < p.cnt_next)) {
      why = DirectStop::missed;
      break;
    }
    // All four stage velocities on the plan's side. Stage 2 and 3's, v2 =
    // Y1 + k / 2.0, lies between Y1 and v4 = Y1 + k (k / 2.0 lies between
    // 0 and k, and rounded addition is monotone), so Y1 and v4 decide.
    const double v2 = Y1 + p.k_half, v4 = Y1 + p.k;
    if (p.positive ? !(Y1 > 0.0 && v4 > 0.0) : (Y1 > 0.0 || v4 > 0.0)) {
      why = DirectStop::missed;
      break;
    }
    const double dy0 = one_sign_dy0(Y1, v2, v4, DT);
    const double y0 = Y0 + dy0, y1 = Y1 + p.dv;
    if (!is_finite((y0 + y1) + p.ic)) {  // finite only when all three are
      why = DirectStop::missed;
      break;
    }
    Y0 = y0, Y1 = y1, T = T + DT, CNT0 = p.cnt, IC = p.ic;
    ++i;
    loop.plan(i, Y0, dy0, last_dy0);
    last_dy0 = dy0;
    go_on = hook(PeriodEnd{i - 1, CNT0, IC, Y0, Y1, T, true});
    if (!go_on) break;
    if (bits_of(Y1) == sample) {  // and CNT0 too? direct_periods asks
      why = DirectStop::seen_again;
      break;
    }
  }
  if (i > loop.i) state.Y[0] = Y0, state.Y[1] = Y1, state.T = T, state.CNT = state.CNT0 = CNT0, state.IC = IC;
  loop.counts.direct += i - loop.i;
  loop.last_dy0 = last_dy0;
  loop.i = i;
  return go_on;
}

// Direct mode's periods while plans keep failing (stage velocities of both
// signs in every step, as in friction chatter): each through the Stepper,
// with no plan made, the count guessed to be the last one.
template <class Hook>
bool direct_rest(Loop& loop, Hook& hook, std::int32_t stop, DirectStop& why) {
  SimState& state = loop.block;
  const double RES = state.RES, DT = state.DT;
  const std::uint64_t sample = bits_of(loop.sample_y1);
  double Y0 = state.Y[0], Y1 = state.Y[1], T = state.T, CNT0 = state.CNT0, IC = state.IC, dy0 = loop.last_dy0;
  std::int32_t i = loop.i;
  bool go_on = true;
  why = DirectStop::stop;
  while (i < stop) {
    // The count is floor(t); it is the guess when guess <= t < guess + 1.
    const double t = Y0 / RES + 0.5;
    double cnt = round_to_whole(CNT0);
    if (!(t >= cnt && t < cnt + 1.0)) {
      cnt = std::floor(t);
      if (!(std::fabs(cnt) <= kMaxCount)) {
        loop.mode = Mode::plain;
        break;
      }
    }
    const Step step = loop.stepper.step(Y1, cnt, CNT0);
    const double y0 = Y0 + step.dy0;
    if (!is_finite((y0 + step.y1) + step.ic)) {  // finite only when all three are
      loop.mode = Mode::plain;
      break;
    }
    Y0 = y0, Y1 = step.y1, T = T + DT, CNT0 = cnt, IC = step.ic, dy0 = step.dy0;
    ++i;
    go_on = hook(PeriodEnd{i - 1, cnt, IC, Y0, Y1, T, true});
    if (!go_on) break;
    if (bits_of(Y1) == sample) {  // and CNT0 too? direct_periods asks
      why = DirectStop::seen_again;
      break;
    }
  }
  if (i > loop.i) state.Y[0] = Y0, state.Y[1] = Y1, state.T = T, state.CNT = state.CNT0 = CNT0, state.IC = IC;
  loop.counts.direct += i - loop.i;
  loop.last_dy0 = dy0;
  loop.i = i;
  return go_on;
}

template <class Hook>
bool direct_periods(Loop& loop, Hook& hook) {
  if (loop.i >= loop.direct_end) {
    loop.mode = Mode::memo;
    return true;
  }
  const std::int32_t last = loop.end < loop.direct_end ? loop.end : loop.direct_end;
  bool go_on = true;
  while (go_on && loop.i < last && loop.mode == Mode::direct) {
    if (loop.i >= loop.next_sample) loop.take_sample();
    const std::int32_t stop = loop.next_sample < last ? loop.next_sample : last;
    DirectStop why;
    if (loop.i < loop.rest_end) {
      go_on = direct_rest(loop, hook, loop.rest_end < stop ? loop.rest_end : stop, why);
      if (!go_on || why == DirectStop::stop) continue;
    } else {
      const std::int32_t from = loop.i;
      go_on = direct_run(loop, hook, stop, why);
      if (loop.i > from) loop.planned_periods_taken();
      if (!go_on || why == DirectStop::stop) continue;
      if (why == DirectStop::missed) {
        if (!loop.direct_period()) return true;  // on to plain mode
        const SimState& state = loop.block;
        go_on = hook(PeriodEnd{loop.i - 1, state.CNT, state.IC, state.Y[0], state.Y[1], state.T, true});
        if (!same_bits(state.Y[1], loop.sample_y1)) continue;
      }
    }
    if (same_bits(loop.block.CNT0, loop.sample_cnt0) && loop.seen_again()) break;
  }
  return go_on;
}

template <class Hook>
bool plain_periods(Loop& loop, Hook& hook) {
  SimState& state = loop.block;
  while (loop.mode == Mode::plain && loop.i < loop.end) {
    plain_period(state);
    ++loop.i;
    ++loop.counts.plain;
    if (!hook(PeriodEnd{loop.i - 1, state.CNT, state.IC, state.Y[0], state.Y[1], state.T})) return false;
    loop.after_plain();
  }
  return true;
}

}  // namespace period_loop_detail

// The period loop in stretches: each call of run() goes on from where the
// last one stopped, in the same mode, with the same memo, exactly as one
// call would. Code that does work of its own between periods (the run's
// rows) does it between stretches, so that no call sits in the loop.
class PeriodLoop {
 public:
  // `s` as for run_periods.
  explicit PeriodLoop(const SimState& s) : loop_(s) {}

  // Runs the periods from periods_done() up to, not including, `end`
  // (NSTEP at most), calling the hook after each. Returns false when the
  // hook stopped the run; the loop may still go on after that.
  template <class Hook>
  bool run(Hook&& hook, std::int32_t end) {
    using namespace period_loop_detail;
    loop_.end = end < loop_.n ? end : loop_.n;
    bool go_on = true;
    while (go_on && loop_.i < loop_.end) {
      switch (loop_.mode) {
        case Mode::memo: go_on = memo_periods(loop_, hook); break;
        case Mode::direct: go_on = direct_periods(loop_, hook); break;
        case Mode::plain: go_on = plain_periods(loop_, hook); break;
      }
    }
    return go_on;
  }

  std::int32_t periods_done() const { return loop_.i; }
  // How the periods done were run.
  const period_loop_detail::ModeCounts& counts() const { return loop_.counts; }
  // The block after the periods done: as the plain loop leaves it.
  const SimState& block() const { return loop_.block; }

 private:
  period_loop_detail::Loop loop_;
};

template <class Hook>
bool run_periods(SimState& s, Hook&& hook) {
  if (s.NSTEP <= 0) return true;
  PeriodLoop loop(s);
  const bool go_on = loop.run(hook, s.NSTEP);
  s = loop.block();
  return go_on;
}

}  // namespace servosim
