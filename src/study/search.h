// A derivative-free search over a box of parameter values, built for loop
// metrics: piecewise constant in places (counts are whole numbers) and
// discontinuous where a count changes. A coarse grid first, then compass
// searches with halving steps from the best points, then ever finer grids,
// each followed by compass searches from its best new points, all on one
// lattice of whole-number indices, so that no value is computed twice and
// a point's value is the same whichever way the search reaches it.
//
// Exact and deterministic: the lattice is integer arithmetic; a value is
// computed from its index with + - * / and the project's own exponential
// and logarithm; candidates are judged by comparisons alone; ties keep the
// earlier candidate. The same problem gives the same candidates in the same
// order on every build, and the caller may evaluate a round's candidates on
// any number of threads. docs/tune.md describes the algorithm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace servosim {

// One varied value: its bounds, its scale.
struct SearchAxis {
  double lo = 0.0, hi = 0.0;  // lo <= hi; for log, 0 < lo
  bool log = false;           // steps of equal ratio instead of equal size
  bool integer = false;       // whole numbers lo, lo + 1, ..., hi (lo, hi whole)
};

// Up to this many axes a compass poll also tries the 2^d corners of its
// steps.
inline constexpr std::size_t kDiagonalAxes = 3;

struct SearchSettings {
  int grid = 5;             // points a side of the coarse grid (2 or more)
  int refine = 6;           // halvings of the grid's spacing: the lattice
  int starts = 3;           // compass searches, from the best grid points
  std::int64_t budget = 0;  // candidates at most (at least the grid's)
};

// How a candidate did: a feasible one by its objective (lower is better),
// an infeasible one by how far it is from feasible (its violation, lower is
// better). Feasible beats infeasible. Of two with the same value, the one
// with more slack (how far inside its constraints it stays) is better: on a
// plateau of the objective the search moves away from the constraints,
// which makes room to lower the objective in a direction no single field
// gives.
struct Score {
  bool feasible = false;
  double value = std::numeric_limits<double>::infinity();
  double slack = 0.0;
};

// Whether `a` is strictly better than `b`. A NaN value counts as infinity,
// a NaN slack as minus infinity.
bool better(const Score& a, const Score& b);

// Evaluates candidates, a round at a time.
class SearchEvaluator {
 public:
  // `values[k]` holds the value of every axis for candidate `first + k`;
  // fills `scores` (one for each). Returns false to stop the search.
  virtual bool evaluate(int round, std::int64_t first, const std::vector<std::vector<double>>& values,
                        std::vector<Score>& scores) = 0;

 protected:
  ~SearchEvaluator() = default;
};

struct SearchResult {
  enum class End { converged, budget, stopped };
  End end = End::converged;
  std::int64_t candidates = 0;  // evaluated, each once
  int rounds = 0;
  std::int64_t best = -1;       // the best candidate (-1: none)
  Score best_score;
  std::vector<std::int64_t> best_point;  // its lattice indices
  std::vector<double> best_values;
};

class Search {
 public:
  using Point = std::vector<std::int64_t>;

  Search(std::vector<SearchAxis> axes, SearchSettings settings);

  const std::vector<SearchAxis>& axes() const { return axes_; }
  // The lattice indices of an axis run from 0 to size(axis); its grid step.
  std::int64_t size(std::size_t axis) const { return size_[axis]; }
  // Candidates of the coarse grid: the least budget the search can start with.
  std::int64_t grid_candidates() const;
  // Points of the whole lattice (at most INT64_MAX).
  std::int64_t lattice_candidates() const;
  // The value at lattice index `index` of an axis: lo at 0, hi at size.
  double value_of(std::size_t axis, std::int64_t index) const;

  // Within the budget: the coarse grid, compass searches from its best
  // points, then grids of half the spacing and compass searches from the
  // best points not yet started from, until the whole lattice is done.
  SearchResult run(SearchEvaluator& evaluator);

  // Every candidate evaluated so far: its lattice indices and its score.
  const std::vector<Point>& points() const { return points_; }
  const std::vector<Score>& scores() const { return scores_; }

  // After run: the score of one more point (evaluated unless it was
  // already, as a round of its own, even beyond the budget); false when the
  // evaluator stopped.
  bool probe(const Point& point, SearchEvaluator& evaluator, SearchResult& result, Score& score);

 private:
  // Evaluates the points not yet evaluated (at most `room` of them) as one
  // round; the points are distinct. False when the evaluator stopped.
  bool evaluate(std::vector<Point> points, std::int64_t room, SearchEvaluator& evaluator,
                SearchResult& result);
  bool known(const Point& p, Score& score, std::int64_t& candidate) const;
  void compass(const Point& start, std::vector<std::int64_t> step, SearchEvaluator& evaluator,
               SearchResult& result);
  // Evaluates the grid of `spacing`'s points not yet evaluated, in order,
  // up to the budget; `complete` says whether every one is now. False when
  // the evaluator stopped.
  bool evaluate_grid(const std::vector<std::int64_t>& spacing, SearchEvaluator& evaluator, SearchResult& result,
                     bool& complete);

  std::vector<SearchAxis> axes_;
  SearchSettings settings_;
  std::vector<std::int64_t> size_;
  std::vector<std::int64_t> step_;  // the grid's spacing, in lattice steps
  std::vector<double> log_span_;    // of a log axis: log(hi) - log(lo)
  // Lattice points by a hash of their indices (only looked up, never
  // walked, so its order cannot show in a result).
  struct PointHash {
    std::size_t operator()(const Point& p) const noexcept;
  };
  std::unordered_map<Point, std::int64_t, PointHash> index_;  // every point evaluated: its candidate
  std::vector<Score> scores_;            // by candidate
  std::vector<Point> points_;            // by candidate
};

}  // namespace servosim
