#include "study/search.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "core/bits.h"
#include "study/portable_math.h"

namespace servosim {
namespace {

// A double as a whole number in the same order: equal doubles (+0 and -0
// included) give equal numbers, and a NaN gives `nan`. Integers only, so
// that the 32-bit build compares and selects without the x87 unit.
std::int64_t order_key(double x, std::int64_t nan) {
  const std::uint64_t b = bits_of(x);
  if ((b & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL) return nan;
  const auto s = static_cast<std::int64_t>(b);
  return s >= 0 ? s : INT64_MIN - s;
}

constexpr std::int64_t kInfinityKey = 0x7ff0000000000000LL;  // the key of +inf

}  // namespace

bool better(const Score& a, const Score& b) {
  if (a.feasible != b.feasible) return a.feasible;
  const std::int64_t x = order_key(a.value, kInfinityKey), y = order_key(b.value, kInfinityKey);
  if (x != y) return x < y;
  return order_key(a.slack, -kInfinityKey) > order_key(b.slack, -kInfinityKey);
}

Search::Search(std::vector<SearchAxis> axes, SearchSettings settings)
    : axes_(std::move(axes)), settings_(settings) {
  const std::int64_t spacing = std::int64_t{1} << settings_.refine;
  for (const SearchAxis& a : axes_) {
    if (a.integer) {
      // Whole numbers of 32 bits: their conversions one SSE2 instruction
      // on every target.
      const std::int64_t n = static_cast<std::int64_t>(static_cast<std::int32_t>(a.hi)) -
                             static_cast<std::int64_t>(static_cast<std::int32_t>(a.lo));
      size_.push_back(n);
      step_.push_back(std::max<std::int64_t>(1, n / (settings_.grid - 1)));
    } else if (!(a.lo < a.hi)) {
      size_.push_back(0);  // one value
      step_.push_back(1);
    } else {
      size_.push_back(static_cast<std::int64_t>(settings_.grid - 1) * spacing);
      step_.push_back(spacing);
    }
    log_span_.push_back(!a.integer && a.log && a.lo < a.hi ? portable_log(a.hi) - portable_log(a.lo) : 0.0);
  }
}

double Search::value_of(std::size_t axis, std::int64_t index) const {
  const SearchAxis& a = axes_[axis];
  const std::int64_t n = size_[axis];
  // Lattice indices and sizes within 32 bits (a whole-number field's value
  // is one), converted by one SSE2 instruction on every target.
  if (a.integer) return static_cast<double>(static_cast<std::int32_t>(static_cast<std::int32_t>(a.lo) + index));
  if (index <= 0) return a.lo;
  if (index >= n) return a.hi;
  const double i = static_cast<double>(static_cast<std::int32_t>(index));
  const double t = i / static_cast<double>(static_cast<std::int32_t>(n));
  if (a.log) return a.lo * portable_exp(t * log_span_[axis]);
  return a.lo + ((a.hi - a.lo) * i) / static_cast<double>(static_cast<std::int32_t>(n));
}

namespace {

// The grid's indices on one axis: 0, then every `step`, the end included.
std::vector<std::int64_t> grid_indices(std::int64_t size, std::int64_t step) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < size; i += step) v.push_back(i);
  v.push_back(size);
  return v;
}

}  // namespace

std::int64_t Search::grid_candidates() const {
  std::int64_t n = 1;
  for (std::size_t j = 0; j < axes_.size(); ++j)
    n *= static_cast<std::int64_t>(grid_indices(size_[j], step_[j]).size());
  return n;
}

std::int64_t Search::lattice_candidates() const {
  std::int64_t n = 1;
  for (const std::int64_t s : size_) n = n > INT64_MAX / (s + 1) ? INT64_MAX : n * (s + 1);
  return n;
}

std::size_t Search::PointHash::operator()(const Point& p) const noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (const std::int64_t i : p) {
    h ^= static_cast<std::uint64_t>(i);
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

bool Search::known(const Point& p, Score& score, std::int64_t& candidate) const {
  const auto it = index_.find(p);
  if (it == index_.end()) return false;
  candidate = it->second;
  score = scores_[static_cast<std::size_t>(candidate)];
  return true;
}

bool Search::evaluate(std::vector<Point> fresh, std::int64_t room, SearchEvaluator& evaluator,
                      SearchResult& result) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < fresh.size() && static_cast<std::int64_t>(kept) < room; ++k)
    if (index_.count(fresh[k]) == 0) {
      if (kept != k) fresh[kept] = std::move(fresh[k]);
      ++kept;
    }
  fresh.resize(kept);
  if (fresh.empty()) return true;
  std::vector<std::vector<double>> values(fresh.size());
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    values[k].resize(axes_.size());
    for (std::size_t j = 0; j < axes_.size(); ++j) values[k][j] = value_of(j, fresh[k][j]);
  }
  std::vector<Score> scores(fresh.size());
  const std::int64_t first = result.candidates;
  if (!evaluator.evaluate(result.rounds, first, values, scores)) {
    result.end = SearchResult::End::stopped;
    return false;
  }
  ++result.rounds;
  for (std::size_t k = 0; k < fresh.size(); ++k) {
    const std::int64_t c = first + static_cast<std::int64_t>(k);
    index_.emplace(fresh[k], c);
    points_.push_back(fresh[k]);
    scores_.push_back(scores[k]);
    if (result.best < 0 || better(scores[k], result.best_score)) {
      result.best = c;
      result.best_score = scores[k];
      result.best_point = fresh[k];
      result.best_values = values[k];
    }
  }
  result.candidates += static_cast<std::int64_t>(fresh.size());
  return true;
}

void Search::compass(const Point& start, std::vector<std::int64_t> step, SearchEvaluator& evaluator,
                     SearchResult& result) {
  Point center = start;
  Score center_score;
  std::int64_t unused = 0;
  known(center, center_score, unused);
  for (;;) {
    if (std::all_of(step.begin(), step.end(), [](std::int64_t s) { return s == 0; })) return;
    // The poll: each axis in order, up then down, within the bounds; then,
    // for up to kDiagonalAxes axes, the corners of the box of the steps
    // (the first axis slowest, up before down), which follow a valley
    // that runs across the axes.
    std::vector<Point> polls;
    const auto add = [&](const Point& p) {
      if (p != center && std::find(polls.begin(), polls.end(), p) == polls.end()) polls.push_back(p);
    };
    for (std::size_t j = 0; j < axes_.size(); ++j) {
      if (step[j] == 0) continue;
      for (const std::int64_t sign : {1, -1}) {
        Point p = center;
        p[j] = std::clamp<std::int64_t>(center[j] + sign * step[j], 0, size_[j]);
        add(p);
      }
    }
    const std::size_t d = axes_.size();
    if (d >= 2 && d <= kDiagonalAxes) {
      for (std::uint32_t corner = 0; corner < (1u << d); ++corner) {
        Point p = center;
        for (std::size_t j = 0; j < d; ++j) {
          const std::int64_t sign = (corner >> (d - 1 - j)) & 1u ? -1 : 1;
          p[j] = std::clamp<std::int64_t>(center[j] + sign * step[j], 0, size_[j]);
        }
        add(p);
      }
    }
    if (!evaluate(polls, settings_.budget - result.candidates, evaluator, result)) return;
    const Point* next = nullptr;
    Score next_score = center_score;
    for (const Point& p : polls) {
      Score s;
      std::int64_t c = 0;
      if (!known(p, s, c)) {
        result.end = SearchResult::End::budget;
        return;
      }
      if (better(s, next_score)) {
        next = &p;
        next_score = s;
      }
    }
    if (next != nullptr) {
      center = *next;
      center_score = next_score;
    } else {
      for (std::int64_t& s : step) s /= 2;
    }
  }
}

bool Search::evaluate_grid(const std::vector<std::int64_t>& spacing, SearchEvaluator& evaluator,
                           SearchResult& result, bool& complete) {
  // The grid's points in order, the last axis fastest, one at a time: the
  // ones not evaluated yet, as many as the budget leaves room for. A grid
  // is never held whole, so a fine one over many fields costs no memory.
  std::vector<std::vector<std::int64_t>> axis_grid;
  for (std::size_t j = 0; j < axes_.size(); ++j) axis_grid.push_back(grid_indices(size_[j], spacing[j]));
  const std::int64_t room = settings_.budget - result.candidates;
  std::vector<Point> fresh;
  Point p(axes_.size(), 0);
  std::vector<std::size_t> at(axes_.size(), 0);
  complete = true;
  for (;;) {
    for (std::size_t j = 0; j < axes_.size(); ++j) p[j] = axis_grid[j][at[j]];
    if (index_.count(p) == 0) {
      if (static_cast<std::int64_t>(fresh.size()) == room) {
        complete = false;  // a point the budget has no room for
        break;
      }
      fresh.push_back(p);
    }
    std::size_t j = axes_.size();
    while (j > 0 && ++at[j - 1] == axis_grid[j - 1].size()) at[--j] = 0;
    if (j == 0) break;
  }
  return evaluate(std::move(fresh), room, evaluator, result);
}

SearchResult Search::run(SearchEvaluator& evaluator) {
  SearchResult result;
  if (grid_candidates() > settings_.budget) {
    result.end = SearchResult::End::budget;
    return result;
  }
  std::vector<std::int64_t> spacing = step_;
  std::set<std::int64_t> started;
  for (;;) {
    bool complete = false;
    if (!evaluate_grid(spacing, evaluator, result, complete)) return result;
    if (!complete) {
      result.end = SearchResult::End::budget;
      return result;
    }
    // Compass searches from the best candidates so far that none started
    // from, the earlier first on a tie.
    std::vector<std::int64_t> order(static_cast<std::size_t>(result.candidates));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return better(scores_[static_cast<std::size_t>(a)], scores_[static_cast<std::size_t>(b)]);
    });
    int starts = 0;
    for (std::size_t k = 0; k < order.size() && starts < std::max(1, settings_.starts); ++k) {
      if (!started.insert(order[k]).second) continue;
      ++starts;
      compass(points_[static_cast<std::size_t>(order[k])], spacing, evaluator, result);
      if (result.end != SearchResult::End::converged) return result;
    }
    // The next level: the grid of half the spacing; done once the whole
    // lattice has been a grid.
    if (std::all_of(spacing.begin(), spacing.end(), [](std::int64_t s) { return s <= 1; })) return result;
    for (std::int64_t& s : spacing) s = std::max<std::int64_t>(1, s / 2);
  }
}

bool Search::probe(const Point& point, SearchEvaluator& evaluator, SearchResult& result, Score& score) {
  std::int64_t c = 0;
  if (known(point, score, c)) return true;
  if (!evaluate({point}, 1, evaluator, result)) return false;
  known(point, score, c);
  return true;
}

}  // namespace servosim
