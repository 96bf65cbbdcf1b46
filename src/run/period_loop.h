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
//   down, the same and one up, and a period is a link and two compares. A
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
// - Direct mode, for loops whose keys do not repeat (an oscillation): when
//   more than a quarter of a stretch of periods brings new keys, each
//   period is computed for a while (4 096 periods, doubling while the memo
//   keeps failing), then the memo is tried again. The step (Stepper) holds
//   the current and the accelerations of the last pair of counts, and the
//   derivative term of each small change CNT - CNT0, the one thing it
//   depends on. When the four stage velocities
//   have one sign, all four stages take the same acceleration a: the
//   velocity's change is (((k + 2k) + 2k) + k) / 6.0 with k = a * DT, the
//   same for every such period under this current; stages 2 and 3 have the
//   same velocity; the displacement's update is written out with the same
//   operands in the same grouping. Any other pattern of signs runs rk4_step.
//   The count of the period kGuessAhead on is guessed from the displacement
//   and its last increment, and a period takes its guess only when guess <=
//   Y0 / RES + 0.5 < guess + 1, that is when the exact formula gives it
//   (guesses are whole numbers and never -0.0, so the bits agree too); a
//   wrong guess costs a mispredicted branch, never a bit. The guess takes
//   the chain Y0 -> count -> current -> step -> Y0 off the critical path.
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
// How many periods ahead direct mode guesses the count.
inline constexpr int kGuessAhead = 3;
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
      if (v2 > 0.0 && v4 > 0.0) return {one_sign_dy0(v, v2, v4), v + pos_.dv, ic_};
    } else {
      if (!neg_.valid) neg_ = side(0.0);
      const double v2 = v + neg_.k / 2.0, v4 = v + neg_.k;
      if (!(v2 > 0.0) && !(v4 > 0.0)) return {one_sign_dy0(v, v2, v4), v + neg_.dv, ic_};
    }
    return mixed_signs(v);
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

  // The update of Y[0] when stages 2 and 3 have the same velocity v2: the
  // increments are v * DT, v2 * DT twice and v4 * DT.
  double one_sign_dy0(double v, double v2, double v4) const {
    const double DT = params_.DT;
    return (((v * DT + 2.0 * (v2 * DT)) + 2.0 * (v2 * DT)) + v4 * DT) / 6.0;
  }

  // Any other pattern of signs: rk4_step itself with the held current, on
  // a block whose Y[0] is -0.0, so that its new Y[0] is dY0 exactly
  // (x + -0.0 is x for every x).
  Step mixed_signs(double v);

  static constexpr int kHeldChanges = 32;
  struct Derivative {
    double term;
    bool valid;
  };

  SimState params_;
  SimState scratch_;
  HeldCurrentModel held_;
  double cnt_ = kNoCount, cnt0_ = kNoCount, ic_ = 0.0;
  Side pos_{}, neg_{};
  Derivative derivatives_[2 * kHeldChanges + 1] = {};
};

// One key's period, with the thresholds of its count and its links.
struct Record {
  std::uint64_t v;     // key: the bits of Y[1] at the start
  double cnt, cnt0;    // key: CNT and CNT0
  double dy0, y1, ic;  // the step
  double lo, hi;       // lo(cnt) and lo(cnt + 1)
  // The next period's record when its count is cnt - 1, cnt or cnt + 1;
  // &kNoRecord until known.
  const Record* down;
  const Record* same;
  const Record* up;
};

// The link target of no record: its thresholds hold no displacement
// (lo = +inf, hi = -inf).
extern const Record kNoRecord;

// Moves r to the record of the next period, whose displacement is Y0, when
// r's links know it: the link for the count one down, the same or one up,
// taken only when Y0 lies within that count's thresholds. Returns false,
// leaving r, when they do not. (Written as branches, which the processor
// predicts, so that the next record does not wait for Y0.)
inline bool follow_link(const Record*& r, double Y0) {
  if (Y0 < r->lo) {
    if (!(Y0 >= r->down->lo)) return false;
    r = r->down;
  } else if (Y0 < r->hi) {
    if (r->same == &kNoRecord) return false;
    r = r->same;
  } else {
    if (!(Y0 < r->up->hi)) return false;
    r = r->up;
  }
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
  // record of the next period, when the counts allow one.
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
  // Direct mode's guessed counts of the next kGuessAhead periods.
  double guess[kGuessAhead];

  // The record of period i, found or made; `from` is the record of period
  // i - 1, or null. Null when period i cannot run in memo mode: `mode`
  // then says where it runs.
  const Record* memo_record(const Record* from);
  // After a plain period: back to the memo once the state allows.
  void after_plain();

 private:
  void to_direct();

  bool fast_;  // the parameters allow the fast modes
  std::optional<PeriodMemo> memo_;  // made when first needed
  std::int64_t window_start_ = 0, window_new_keys_ = 0;
  std::int32_t direct_stretch_;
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
bool memo_periods(Loop& L, Hook& caller_hook) {
  SimState& b = L.block;
  const Record* r = L.resume;
  L.resume = nullptr;
  if (r == nullptr || !follow_link(r, b.Y[0])) r = L.memo_record(r);
  const double DT = b.DT;
  while (r != nullptr) {
    double Y0 = b.Y[0], T = b.T;
    std::int32_t i = L.i;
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
        if (!go_on || i == L.end) break;
        if (!follow_link(r, Y0)) break;
      }
    }
    b.Y[0] = Y0, b.Y[1] = r->y1, b.T = T, b.CNT = b.CNT0 = r->cnt, b.IC = r->ic;
    L.i = i;
    if (!go_on || i == L.end) {
      L.resume = r;
      return go_on;
    }
    r = L.memo_record(r);
  }
  return true;
}

// Here the hook is called where it is: the step may call mixed_signs,
// across which no SSE register survives (System V ABI), so GCC 12 keeps a
// copy's members on the stack as well, and the copy measured slower.
template <class Hook>
bool direct_periods(Loop& L, Hook& hook) {
  if (L.i >= L.direct_end) {
    L.mode = Mode::memo;
    return true;
  }
  SimState& b = L.block;
  const double RES = b.RES, DT = b.DT, inv = L.inv_res;
  double Y0 = b.Y[0], Y1 = b.Y[1], T = b.T, CNT0 = b.CNT0, IC = b.IC;
  const std::int32_t first = L.i;
  std::int32_t i = first;
  double guess[kGuessAhead];
  for (int k = 0; k < kGuessAhead; ++k) guess[k] = L.guess[k];
  bool go_on = true;
  for (;;) {
    // The count is floor(t); it is the guess when guess <= t < guess + 1.
    const double t = Y0 / RES + 0.5;
    double cnt = guess[0];
    if (!(t >= cnt && t < cnt + 1.0)) {
      cnt = std::floor(t);
      if (!(std::fabs(cnt) <= kMaxCount)) {
        L.mode = Mode::plain;
        break;
      }
    }
    const Step step = L.stepper.step(Y1, cnt, CNT0);
    const double y0 = Y0 + step.dy0;
    if (!is_finite((y0 + step.y1) + step.ic)) {  // finite only when all three are
      L.mode = Mode::plain;
      break;
    }
    Y0 = y0, Y1 = step.y1, T = T + DT, CNT0 = cnt, IC = step.ic;
    ++i;
    for (int k = 1; k < kGuessAhead; ++k) guess[k - 1] = guess[k];
    guess[kGuessAhead - 1] = round_to_whole((Y0 + (kGuessAhead - 1) * step.dy0) * inv);
    go_on = hook(PeriodEnd{i - 1, cnt, IC, Y0, Y1, T, true});
    if (!go_on || i == L.end) break;
    if (i == L.direct_end) {
      L.mode = Mode::memo;
      break;
    }
  }
  b.Y[0] = Y0, b.Y[1] = Y1, b.T = T, b.CNT0 = CNT0, b.IC = IC;
  if (i > first) b.CNT = CNT0;
  L.i = i;
  for (int k = 0; k < kGuessAhead; ++k) L.guess[k] = guess[k];
  return go_on;
}

template <class Hook>
bool plain_periods(Loop& L, Hook& hook) {
  SimState& b = L.block;
  while (L.mode == Mode::plain && L.i < L.end) {
    plain_period(b);
    ++L.i;
    if (!hook(PeriodEnd{L.i - 1, b.CNT, b.IC, b.Y[0], b.Y[1], b.T})) return false;
    L.after_plain();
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
