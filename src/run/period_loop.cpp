#include "run/period_loop.h"

#include <algorithm>
#include <limits>

namespace servosim::period_loop_detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Ulps searched on each side of a threshold's first estimate.
constexpr int kThresholdSteps = 256;

// Records in the index before it doubles: at most half its slots full.
constexpr std::size_t kFirstIndexSlots = 1024;
constexpr std::size_t kLastIndexSlots = 2 * kMemoRecords;
static_assert((kLastIndexSlots & (kLastIndexSlots - 1)) == 0);

// The memo gives up on a stretch of periods in which more than a quarter
// bring new keys (and at least kNewKeysTried of them, or more once direct
// mode has seen a key come again); a stretch with fewer starts afresh
// after kMemoWindow periods. Direct mode looks for a key that comes again
// first kFirstSampleGap periods after the first it holds.
constexpr std::int64_t kNewKeysTried = 16;
constexpr std::int32_t kFirstSampleGap = 16;
constexpr std::int64_t kMemoWindow = 1 << 16;
constexpr std::int32_t kFirstDirectStretch = 1 << 12;
constexpr std::int32_t kLastDirectStretch = 1 << 20;

// Whether T stays finite in every period of a run from the block: each
// T + DT rounds to within a factor 1 + 2^-53 of |T| + |DT|, so after n <
// 2^31 periods |T| < (|T| + n |DT|) (1 + 2^-53)^n < 2^993 when |T| and
// |DT| are at most 2^960 at the start.
bool time_stays_finite(const SimState& s) { return std::fabs(s.T) <= 0x1p960 && std::fabs(s.DT) <= 0x1p960; }

// A 64-bit mix whose every output bit depends on every input bit (the
// finaliser of splitmix64): counts, being whole numbers, differ only in
// their sign, exponent and top mantissa bits.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

const Record kNoRecord = {0, kNoCount, kNoCount, 0.0, 0.0, 0.0, kInf, -kInf,
                          &kNoRecord, &kNoRecord, &kNoRecord, &kNoRecord};

Stepper::Stepper(const SimState& params) : params_(params) {}

PeriodMemo::PeriodMemo() : index_(kFirstIndexSlots, 0) { records_.reserve(kMemoRecords); }

std::size_t PeriodMemo::slot_of(std::uint64_t v, double cnt, double cnt0) const {
  const std::uint64_t h = mix(v ^ mix(bits_of(cnt) ^ mix(bits_of(cnt0))));
  return static_cast<std::size_t>(h) & (index_.size() - 1);
}

const Record* PeriodMemo::find(double v, double cnt, double cnt0) const {
  const std::uint64_t key = bits_of(v);
  for (std::size_t slot = slot_of(key, cnt, cnt0);; slot = (slot + 1) & (index_.size() - 1)) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return nullptr;
    const Record& r = records_[entry - 1];
    if (r.v == key && same_bits(r.cnt, cnt) && same_bits(r.cnt0, cnt0)) return &r;
  }
}

const Record* PeriodMemo::add(const Record& record, bool& cleared) {
  cleared = records_.size() == kMemoRecords;
  if (cleared) {
    records_.clear();
    std::fill(index_.begin(), index_.end(), 0);
  }
  if (2 * (records_.size() + 1) > index_.size()) grow_index();
  records_.push_back(record);
  std::size_t slot = slot_of(record.v, record.cnt, record.cnt0);
  while (index_[slot] != 0) slot = (slot + 1) & (index_.size() - 1);
  index_[slot] = static_cast<std::uint32_t>(records_.size());
  return &records_.back();
}

void PeriodMemo::grow_index() {
  index_.assign(std::min(2 * index_.size(), kLastIndexSlots), 0);
  for (std::size_t k = 0; k < records_.size(); ++k) {
    const Record& r = records_[k];
    std::size_t slot = slot_of(r.v, r.cnt, r.cnt0);
    while (index_[slot] != 0) slot = (slot + 1) & (index_.size() - 1);
    index_[slot] = static_cast<std::uint32_t>(k + 1);
  }
}

void PeriodMemo::link(const Record* from, const Record* to) {
  Record& r = records_[static_cast<std::size_t>(from - records_.data())];
  const double change = to->cnt - r.cnt;  // exact: both within kMaxCount
  if (change == -1.0) r.down = to;
  else if (change == 0.0) r.same = to;
  else if (change == 1.0) r.up = to;
  else r.jump = to;
}

double count_threshold(double cnt, double res) {
  double y = (cnt - 0.5) * res;
  if (!is_finite(y)) return std::numeric_limits<double>::quiet_NaN();
  if (quantise(y, res) >= cnt) {
    // Down while the displacement below still has the count.
    for (int k = 0; k < kThresholdSteps; ++k) {
      const double below = std::nextafter(y, -kInf);
      if (quantise(below, res) < cnt) return y;
      y = below;
    }
  } else {
    for (int k = 0; k < kThresholdSteps; ++k) {
      y = std::nextafter(y, kInf);
      if (quantise(y, res) >= cnt) return y;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

Loop::Loop(const SimState& s)
    : block(s),
      n(s.NSTEP),
      mode(s.RES > 0.0 && is_finite(s.RES) && time_stays_finite(s) ? Mode::memo : Mode::plain),
      stepper(s),
      inv_res(1.0 / s.RES),
      fast_(mode == Mode::memo),
      keys_tried_(kNewKeysTried),
      direct_stretch_(kFirstDirectStretch),
      sample_gap_(kFirstSampleGap) {}

void Loop::to_direct() {
  mode = Mode::direct;
  for (Planned& p : planned) p = Planned{};
  last_dy0 = 0.0;
  direct_end = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{i} + direct_stretch_, n));
  direct_stretch_ = std::min(2 * direct_stretch_, kLastDirectStretch);
  window_start_ = direct_end;
  window_new_keys_ = 0;
  keys_tried_ = kNewKeysTried;
  sample_y1 = sample_cnt0 = kNoCount;
  next_sample = i;
  cycle_ = 0;
  rest_end = i;
  misses_ = 0;
  rest_ = kFirstRest;
}

void Loop::take_sample() {
  sample_y1 = block.Y[1];
  sample_cnt0 = block.CNT0;
  sample_at = i;
  cycle_ = 0;
  next_sample = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{i} + sample_gap_, n));
  sample_gap_ = static_cast<std::int32_t>(std::min<std::int64_t>(2 * std::int64_t{sample_gap_}, kMemoRecords));
}

bool Loop::seen_again() {
  const std::int32_t cycle = i - sample_at;
  if (cycle != cycle_) {
    // Held in turn until it has had the time to come again.
    sample_y1 = block.Y[1];
    sample_cnt0 = block.CNT0;
    sample_at = i;
    cycle_ = cycle;
    next_sample = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{i} + cycle + 1, n));
    return false;
  }
  mode = Mode::memo;
  keys_tried_ = std::min<std::int64_t>(kNewKeysTried + 2 * std::int64_t{cycle}, kMemoRecords);
  window_start_ = i;
  window_new_keys_ = 0;
  cycle_ = 0;
  return true;
}

const Record* Loop::memo_record(const Record* from) {
  const double y0 = block.Y[0], v = block.Y[1], cnt0 = block.CNT0;
  const double cnt = quantise(y0, block.RES);
  if (!is_finite(y0) || !is_finite(v) || !(std::fabs(cnt) <= kMaxCount)) {
    mode = Mode::plain;
    return nullptr;
  }
  if (!memo_) memo_.emplace();
  PeriodMemo& memo = *memo_;

  const Record* r = memo.find(v, cnt, cnt0);
  if (r == nullptr) {
    if (i - window_start_ > kMemoWindow) {
      window_start_ = i;
      window_new_keys_ = 0;
      direct_stretch_ = kFirstDirectStretch;
      keys_tried_ = kNewKeysTried;
    }
    ++window_new_keys_;
    if (window_new_keys_ > keys_tried_ && 4 * window_new_keys_ > i - window_start_) {
      to_direct();
      return nullptr;
    }
    const Step step = stepper.step(v, cnt, cnt0);
    if (!is_finite(step.dy0) || !is_finite(step.y1) || !is_finite(step.ic)) {
      mode = Mode::plain;
      return nullptr;
    }
    const double lo = count_threshold(cnt, block.RES);
    const double hi = count_threshold(cnt + 1.0, block.RES);
    // Rounded addition is monotone, so every displacement of the count
    // (lo <= Y0 < hi) ends the period between lo + dY0 and hi + dY0: finite
    // when both are.
    if (!(lo < hi) || !is_finite(lo + step.dy0) || !is_finite(hi + step.dy0)) {
      to_direct();
      return nullptr;
    }
    bool cleared = false;
    ++counts.made;
    r = memo.add({bits_of(v), cnt, cnt0, step.dy0, step.y1, step.ic, lo, hi, &kNoRecord, &kNoRecord,
                  &kNoRecord, &kNoRecord},
                 cleared);
    if (cleared) from = nullptr;
  }
  if (from != nullptr) memo.link(from, r);
  return r;
}

bool Loop::direct_period() {
  SimState& state = block;
  const double t = state.Y[0] / state.RES + 0.5;
  double cnt = planned[static_cast<std::uint32_t>(i) % kGuessAhead].cnt;
  if (!(t >= cnt && t < cnt + 1.0)) {
    cnt = std::floor(t);
    if (!(std::fabs(cnt) <= kMaxCount)) {
      mode = Mode::plain;
      return false;
    }
  }
  stepper.hold_every_change();
  const Step step = stepper.step(state.Y[1], cnt, state.CNT0);
  const double y0 = state.Y[0] + step.dy0;
  if (!is_finite((y0 + step.y1) + step.ic)) {  // finite only when all three are
    mode = Mode::plain;
    return false;
  }
  state.Y[0] = y0, state.Y[1] = step.y1, state.T = state.T + state.DT, state.CNT = state.CNT0 = cnt, state.IC = step.ic;
  ++i;
  ++counts.direct;
  plan(i, y0, step.dy0, last_dy0);
  last_dy0 = step.dy0;
  if (++misses_ == kMissesBeforeRest) {
    misses_ = 0;
    rest_end = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{i} + rest_, n));
    rest_ = std::min(2 * rest_, kLastRest);
  }
  return true;
}

void Loop::after_plain() {
  if (!fast_) return;
  const double y0 = block.Y[0], v = block.Y[1];
  if (is_finite(y0) && is_finite(v) && std::fabs(quantise(y0, block.RES)) <= kMaxCount)
    mode = Mode::memo;
}

}  // namespace servosim::period_loop_detail
