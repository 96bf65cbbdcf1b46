// The search of tune and fit on landscapes whose answer is known, the
// fields and constraints as typed, a measured trace read back, and the
// pool that runs a round's cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "study/parallel.h"
#include "study/row_queue.h"
#include "study/search.h"
#include "study/tune.h"

namespace servosim {
namespace {

// A landscape given as a function of the values, counting its calls.
template <class F>
class Landscape final : public SearchEvaluator {
 public:
  explicit Landscape(F f) : f_(f) {}
  bool evaluate(int, std::int64_t first, const std::vector<std::vector<double>>& values,
                std::vector<Score>& scores) override {
    EXPECT_EQ(first, evaluated);
    for (std::size_t k = 0; k < values.size(); ++k) scores[k] = f_(values[k]);
    evaluated += static_cast<std::int64_t>(values.size());
    order.insert(order.end(), values.begin(), values.end());
    return true;
  }
  std::int64_t evaluated = 0;
  std::vector<std::vector<double>> order;

 private:
  F f_;
};

template <class F>
Landscape<F> landscape(F f) {
  return Landscape<F>(f);
}

// On [-1, 1]^2 with the grid of 5 and 6 refinements the lattice step is
// 1/128; the target (0.3125, -0.546875) lies on it (indices 168 and 58).
constexpr double kStep = 1.0 / 128.0;
constexpr double kX = 0.3125, kY = -0.546875;

// Piecewise constant: the squared distance to the target in whole units
// of half a lattice step squared, so that the target alone scores 0 and
// plateaus surround it; a cliff of +100 for x > 0.5 and a decoy basin
// around (-0.75, 0.75) whose floor (5000) is lower than all around it
// (some 90000) but above the best with x <= 0 (3200).
Score bowl(const std::vector<double>& v) {
  const double dx = v[0] - kX, dy = v[1] - kY;
  double f = std::floor((dx * dx + dy * dy) / (kStep * kStep * 0.5));
  if (v[0] > 0.5) f = f + 100.0;
  const double ex = v[0] + 0.75, ey = v[1] - 0.75;
  if (ex * ex + ey * ey < 0.01) f = 5000.0;
  return {true, f};
}

// The budget: a tenth of the 257^2 points of the full grid of the lattice.
TEST(Search, FindsTheKnownOptimumOfAPiecewiseConstantLandscapeInATenthOfTheGrid) {
  SearchSettings s;
  s.budget = 257 * 257 / 10;
  Search search({{-1.0, 1.0}, {-1.0, 1.0}}, s);
  ASSERT_EQ(search.size(0), 256);
  auto f = landscape(bowl);
  const SearchResult r = search.run(f);
  EXPECT_EQ(r.end, SearchResult::End::budget);
  EXPECT_EQ(r.best_point, (Search::Point{168, 58}));
  EXPECT_EQ(r.best_values, (std::vector<double>{kX, kY}));
  EXPECT_EQ(r.best_score.value, 0.0);
  EXPECT_EQ(r.candidates, s.budget);
  EXPECT_EQ(f.evaluated, s.budget);

  // The same candidates in the same order, every time.
  Search again({{-1.0, 1.0}, {-1.0, 1.0}}, s);
  auto g = landscape(bowl);
  again.run(g);
  EXPECT_EQ(g.order, f.order);
}

TEST(Search, AConstraintThatCutsTheOptimumOffMovesTheAnswerToTheBoundary) {
  SearchSettings s;
  s.budget = 257 * 257 / 10;
  Search search({{-1.0, 1.0}, {-1.0, 1.0}}, s);
  // Feasible only for x <= 0; an infeasible case scores its violation.
  auto f = landscape([](const std::vector<double>& v) {
    if (v[0] > 0.0) return Score{false, v[0]};
    return bowl(v);
  });
  const SearchResult r = search.run(f);
  EXPECT_TRUE(r.best_score.feasible);
  EXPECT_EQ(r.best_values, (std::vector<double>{0.0, kY}));
}

TEST(Search, InfeasibleEverywhereEndsAtTheLeastViolation) {
  SearchSettings s;
  s.budget = 100;
  Search search({{0.0, 4.0}}, s);
  auto f = landscape([](const std::vector<double>& v) { return Score{false, std::fabs(v[0] - 1.0)}; });
  const SearchResult r = search.run(f);
  EXPECT_FALSE(r.best_score.feasible);
  EXPECT_EQ(r.best_values, std::vector<double>{1.0});
}

TEST(Search, IntegerAndLogAxes) {
  SearchSettings s;
  s.budget = 1000;
  Search search({{-3.0, 40.0, false, true}, {0.001, 10.0, true, false}}, s);
  EXPECT_EQ(search.size(0), 43);
  EXPECT_EQ(search.value_of(0, 0), -3.0);
  EXPECT_EQ(search.value_of(0, 43), 40.0);
  EXPECT_EQ(search.value_of(1, 0), 0.001);
  EXPECT_EQ(search.value_of(1, 256), 10.0);
  EXPECT_NEAR(search.value_of(1, 192), 1.0, 1e-15);  // three quarters of four decades
  // The optimum at the integer 17 and the lattice point nearest 0.05.
  auto f = landscape([](const std::vector<double>& v) {
    EXPECT_EQ(v[0], std::floor(v[0]));
    return Score{true, std::fabs(v[0] - 17.0) + std::fabs(std::log(v[1] / 0.05))};
  });
  const SearchResult r = search.run(f);
  EXPECT_EQ(r.best_values[0], 17.0);
  EXPECT_EQ(r.best_point[1], 109);  // 4 i / 256 = log10(50) at i = 108.7
  // The coarse grid: 0, 10, ..., 40 and 43 on the integer axis.
  EXPECT_EQ(search.grid_candidates(), 6 * 5);

  // A range of one value is one point, not a lattice of copies of it.
  Search one({{2.5, 2.5}, {0.0, 1.0}}, s);
  EXPECT_EQ(one.size(0), 0);
  EXPECT_EQ(one.grid_candidates(), 5);
  EXPECT_EQ(one.lattice_candidates(), 257);
}

TEST(Search, BudgetBelowTheGridRunsNothing) {
  SearchSettings s;
  s.budget = 24;
  Search search({{0.0, 1.0}, {0.0, 1.0}}, s);
  auto f = landscape(bowl);
  const SearchResult r = search.run(f);
  EXPECT_EQ(r.end, SearchResult::End::budget);
  EXPECT_EQ(f.evaluated, 0);
}

// Six fields: the grids after the first have 9^6, 17^6, ... points, never
// held whole; the search stops at its budget in the grid it reached.
TEST(Search, FineGridsOverManyFieldsStopAtTheBudget) {
  SearchSettings s;
  s.budget = 20000;
  Search search(std::vector<SearchAxis>(6, SearchAxis{0.0, 1.0}), s);
  auto f = landscape([](const std::vector<double>& v) {
    double d = 0.0;
    for (double x : v) d = d + (x - 0.25) * (x - 0.25);
    return Score{true, d};
  });
  const SearchResult r = search.run(f);
  EXPECT_EQ(r.end, SearchResult::End::budget);
  EXPECT_EQ(r.candidates, 20000);
  EXPECT_EQ(r.best_values, std::vector<double>(6, 0.25));
}

TEST(Search, StopsAtItsBudget) {
  SearchSettings s;
  s.budget = 30;
  Search search({{-1.0, 1.0}, {-1.0, 1.0}}, s);
  auto f = landscape(bowl);
  const SearchResult r = search.run(f);
  EXPECT_EQ(r.end, SearchResult::End::budget);
  EXPECT_EQ(r.candidates, 30);
}

TEST(TuneInput, FieldsAndConstraintsAsTyped) {
  SearchField f;
  EXPECT_EQ(parse_search_field("KP=0.5:8", f), "");
  EXPECT_EQ(f.axis.lo, 0.5);
  EXPECT_EQ(f.axis.hi, 8.0);
  EXPECT_FALSE(f.axis.log);
  EXPECT_EQ(parse_search_field("KD=0.001:0.1:log", f), "");
  EXPECT_TRUE(f.axis.log);
  EXPECT_EQ(parse_search_field("NSTEP=100:400", f), "");
  EXPECT_TRUE(f.axis.integer);
  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& b : {
           Bad{"KP=8:0.5", "the bounds are reversed: LO 8 is above HI 0.5"},
           Bad{"KQ=1:2", "unknown field \"KQ\" (the fields: MODE, OFS, KF, RES, MASS, FR, KP, KD, I0, Y[0], Y[1], "
                         "DT, NSTEP, NOUT)"},
           Bad{"KP=1", "expected LO:HI or LO:HI:log"},
           Bad{"KP=1:2:3", "expected LO:HI or LO:HI:log"},
           Bad{"KP", "expected NAME=LO:HI or NAME=LO:HI:log, such as KP=0.5:8"},
           Bad{"KP=a:2", "\"a\" is not a number"},
           Bad{"KP=0:2:log", "a log scale needs LO above 0"},
           Bad{"NSTEP=1.5:4", "NSTEP takes whole numbers: LO and HI must be whole"},
           Bad{"MODE=0:1:log", "MODE takes whole numbers: no log scale"},
       }) {
    EXPECT_EQ(parse_search_field(b.text, f), b.message) << b.text;
  }
  Constraint c;
  EXPECT_EQ(parse_constraint("max_abs_A<=3", c), "");
  EXPECT_EQ(kMetrics[c.metric].name, "max_abs_A");
  EXPECT_TRUE(c.at_most);
  EXPECT_EQ(c.bound, 3.0);
  EXPECT_EQ(parse_constraint(" settle_s >= 0.25 ", c), "");
  EXPECT_FALSE(c.at_most);
  EXPECT_EQ(c.bound, 0.25);
  EXPECT_EQ(parse_constraint("current<=3", c).rfind("no metric is called \"current\" (the metrics: final_mm,", 0), 0u);
  EXPECT_EQ(parse_constraint("max_abs_A<3", c), "expected METRIC<=V or METRIC>=V, such as max_abs_A<=3");
  EXPECT_EQ(parse_constraint("max_abs_A<=x", c), "the bound \"x\" is not a finite number");
}

TEST(TuneInput, RequestsRefused) {
  TuneRequest r;
  SearchField kp;
  ASSERT_EQ(parse_search_field("KP=1:2", kp), "");
  EXPECT_EQ(check_tune(r), "--vary: give at least one --vary NAME=LO:HI");
  r.fields = {kp, kp};
  EXPECT_EQ(check_tune(r), "--vary KP=1:2: KP is varied twice");
  r.fields = {kp};
  Vary v;
  ASSERT_EQ(parse_vary("KP=uniform(1,2)", v), "");
  r.robust = {v};
  r.samples = 4;
  r.search.budget = 1000;
  EXPECT_EQ(check_tune(r), "--robust KP=uniform(1,2): KP is also tuned (--vary KP=1:2)");
  ASSERT_EQ(parse_vary("FR=1,2", v), "");
  r.robust = {v};
  EXPECT_EQ(check_tune(r), "--robust FR=1,2: expected NAME=uniform(a,b) or NAME=normal(m,sd)");
  ASSERT_EQ(parse_vary("FR=uniform(1,2)", v), "");
  r.robust = {v};
  r.search.budget = 19;
  EXPECT_EQ(check_tune(r),
            "--budget 19: the search needs at least 20 cases to start (its coarse grid of 5 candidates times 4 "
            "samples)");
  r.search.budget = 20;
  EXPECT_EQ(check_tune(r), "");
}

TEST(FitInput, TheTrace) {
  Trace t;
  // OUT_M.xls: a header that names nothing, then time and displacement.
  EXPECT_EQ(read_trace("\x8e\x9e\x8a\xd4(s)\tY\r\n0.000000\t1.000000\t0\t0\r\n0.001000\t0.967\t1\t2\r\n", 0.0005,
                       600, t),
            "");
  EXPECT_FALSE(t.counts);
  EXPECT_EQ(t.period, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(t.value, (std::vector<double>{1.0, 0.967}));
  // A CSV naming its columns, in any order, a row without a count skipped.
  EXPECT_EQ(read_trace("current,count,time (s)\n1,1000,0\n2,,0.0005\n3,967,0.001\n", 0.0005, 600, t), "");
  EXPECT_TRUE(t.counts);
  EXPECT_EQ(t.period, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(t.value, (std::vector<double>{1000.0, 967.0}));
  // Times within DT/1000 of a period start.
  EXPECT_EQ(read_trace("time,displacement\n0.0010004,1\n", 0.0005, 600, t), "");
  EXPECT_EQ(t.period, std::vector<std::int32_t>{2});
  struct Bad {
    const char* bytes;
    const char* message;
  };
  for (const Bad& b : {
           Bad{"time,displacement\n0.0010006,1\n",
               "line 2: the time 0.0010006 s is off the period grid of DT 0.0005 s (the nearest period start is "
               "0.001 s; within DT/1000 is allowed)"},
           Bad{"time,displacement\n", "no usable rows (a time and a displacement or a count on each)"},
           Bad{"", "no usable rows (a time and a displacement or a count on each)"},
           Bad{"time,displacement\n0.001,1\n0.0005,2\n", "line 3: the times must increase from row to row"},
           Bad{"time,displacement\n0.5,1\n", "line 2: the time 0.5 s is outside the run (0 to NSTEP 600 periods of DT "
                                             "0.0005 s)"},
           Bad{"time,displacement\n0,x\n", "line 2: \"x\" is not a finite number"},
           Bad{"time,count\n0,1.5\n", "line 2: the count \"1.5\" is not whole"},
           Bad{"time,current\n0,1\n", "line 1: the header needs a time column and a displacement or count column"},
       }) {
    EXPECT_EQ(read_trace(b.bytes, 0.0005, 600, t), b.message) << b.bytes;
  }
  EXPECT_EQ(read_trace("time,displacement\n0,1\n", 0.0, 600, t),
            "the base table's DT is 0: no period grid to place the times on");
}

TEST(FitInput, KfMassAndFrTogetherAreRefused) {
  FitRequest r;
  for (const char* text : {"KF=100:1000", "MASS=0.5:2", "FR=0:100"}) {
    SearchField f;
    ASSERT_EQ(parse_search_field(text, f), "");
    r.fields.push_back(f);
  }
  r.trace.period = {0};
  r.trace.value = {0.0};
  r.search.budget = 1000;
  r.base = "title\nMODE\tx\t0\nOFS\tx\t0\nKF\tx\t1\nRES\tx\t0\n";
  EXPECT_EQ(check_fit(r),
            "--vary: KF, MASS and FR together: the motion depends on KF/MASS and FR/MASS only, so no trace tells the "
            "three apart; fix one of them (MASS, say) in the base table");
  r.fields.pop_back();
  EXPECT_EQ(check_fit(r), "");
  r.trace.counts = true;
  EXPECT_EQ(check_fit(r), "--data: a trace of counts needs RES above 0, and the base table's RES is 0");
  r.trace.counts = false;
  SearchField dt;
  ASSERT_EQ(parse_search_field("DT=0.0001:0.001", dt), "");
  r.fields.push_back(dt);
  EXPECT_EQ(check_fit(r), "--vary DT=0.0001:0.001: the trace's times are placed on the base table's DT and NSTEP, "
                          "which cannot be fitted");
}

// Batches back to back, of sizes below, at and above the threads' count,
// some with a pause between them longer than the threads watch for the
// next, some with the caller taking tasks one at a time: every task of
// every batch runs exactly once, and the batch is done when run (or
// finish) returns.
TEST(TaskPool, RunsEveryTaskOnceInBatchesBackToBack) {
  for (const int jobs : {1, 2, 7}) {
    TaskPool pool(jobs);
    for (int batch = 0; batch < 300; ++batch) {
      const std::int64_t n = (batch * 37) % 23;
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
      const std::function<void(std::int64_t)> task = [&](std::int64_t t) {
        runs[static_cast<std::size_t>(t)].fetch_add(1);
      };
      if (batch % 3 == 0) {
        pool.run(n, task);
      } else {
        // The caller taking tasks one at a time between other work.
        pool.start(n, task);
        while (pool.run_one()) std::this_thread::yield();
        pool.finish();
      }
      for (std::int64_t t = 0; t < n; ++t)
        ASSERT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << jobs << " jobs, batch " << batch;
      if (batch % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// The lowest failing task's exception comes back on the caller once the
// batch is done, and the pool runs the next batch as before.
TEST(TaskPool, ThrowsTheLowestTasksExceptionAndGoesOn) {
  TaskPool pool(4);
  std::atomic<int> ran{0};
  try {
    pool.run(100, [&](std::int64_t t) {
      ran.fetch_add(1);
      if (t == 41 || t == 77) throw std::runtime_error("task " + std::to_string(t));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 41");
  }
  EXPECT_EQ(ran.load(), 100);
  std::atomic<int> again{0};
  pool.run(10, [&](std::int64_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 10);
}

// Rounds opened while earlier ones are still being written, their
// candidates made ready out of order, and writing stopped after every few
// candidates: the pieces, joined, are every row in order, whenever writing
// stops; a candidate's rows are not written before they are ready, nor an
// open round's once dropped; none is much larger than a piece; a failed
// write is reported.
TEST(RowQueue, WritesEveryRoundInOrderWhereverWritingStops) {
  for (const int stop_every : {1, 2, 7, 1000000}) {
    RowQueue queue;
    std::string expected, got;
    std::size_t largest = 0;
    int asked = 0;
    const auto more = [&] { return ++asked % stop_every != 0; };
    const auto write = [&](const std::string& piece) {
      got += piece;
      largest = std::max(largest, piece.size());
      return true;
    };
    for (int round = 0; round < 40; ++round) {
      // Rounds of 0 to 300 candidates, rows of up to 4 KiB, some empty,
      // and now and then one larger than a piece.
      const std::size_t n = static_cast<std::size_t>((round * 53) % 301);
      // A round that will be stopped: written nothing while it runs, and
      // nothing of it after.
      const bool stopped = round % 9 == 4;
      RowQueue::Round& r = queue.open(n);
      // Made in the order 1, 0, 3, 2, ...; written as they go.
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = j % 2 == 0 ? std::min(j + 1, n - 1) : j - 1;
        ASSERT_TRUE(r.chunk(k).empty());
        const std::size_t size = k == 7 && round % 5 == 0 ? RowQueue::kPiece + 3 : (k * 131 + round) % 4096;
        r.chunk(k).assign(size, static_cast<char>('a' + (k + round) % 26));
        r.mark_ready(k);
        if (!stopped) {
          ASSERT_TRUE(queue.write(more, write));
        }
      }
      if (stopped) {
        queue.drop();
        continue;
      }
      for (std::size_t k = 0; k < n; ++k) expected += r.chunk(k);
      queue.end();
      ASSERT_TRUE(queue.write(more, write));
    }
    ASSERT_TRUE(queue.write([] { return true; }, write));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(got == expected) << "stopping every " << stop_every << ": " << got.size() << " bytes of "
                                 << expected.size();
    EXPECT_LE(largest, 2 * RowQueue::kPiece + 3);
  }
  // Not ready: not written, even when asked to write everything.
  RowQueue queue;
  RowQueue::Round& r = queue.open(2);
  r.chunk(1) = "second";
  r.mark_ready(1);
  std::string got;
  const auto keep = [&](const std::string& piece) {
    got += piece;
    return true;
  };
  ASSERT_TRUE(queue.write([] { return true; }, keep));
  EXPECT_EQ(got, "");
  r.chunk(0) = "first,";
  r.mark_ready(0);
  ASSERT_TRUE(queue.write([] { return true; }, keep));
  EXPECT_EQ(got, "");  // held in the piece until the round has ended
  queue.end();
  ASSERT_TRUE(queue.write([] { return true; }, keep));
  EXPECT_EQ(got, "first,second");
  RowQueue failing;
  RowQueue::Round& f = failing.open(2);
  f.chunk(0).assign(RowQueue::kPiece, 'x');
  f.chunk(1) = "y";
  f.mark_ready(0);
  f.mark_ready(1);
  failing.end();
  EXPECT_FALSE(failing.write([] { return true; }, [](const std::string&) { return false; }));
}

}  // namespace
}  // namespace servosim
