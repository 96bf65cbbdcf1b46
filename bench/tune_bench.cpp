// servosim tune side by side with the full grid sweep of the same
// resolution, in one run: on problems whose best case is known (by
// construction, or as the full grid's own best), the cases each needs and
// the best each finds; then cases per second for one thread and every
// core beside the machine's own ceiling.
//
//   tune_bench           the lattice of the default search (257 x 257)
//   tune_bench --smoke   a coarser lattice (33 x 33): checks the answers only
//
// Exit status 1 when tune misses the grid's best, needs more than a tenth
// of its cases, or writes other bytes for another job count; the speed
// figures are reported against their target but never fail.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "params/params.h"
#include "study/metrics.h"
#include "study/tune.h"

namespace fs = std::filesystem;

namespace {

using namespace servosim;
using namespace servosim::bench;

std::string table_of(const char* title, const char* const (&values)[14]) {
  static const char* const names[14] = {"MODE", "OFS",  "KF",   "RES", "MASS", "FR",    "KP",
                                        "KD",   "I0",   "Y[0]", "Y[1]", "DT",  "NSTEP", "NOUT"};
  std::string text = std::string(title) + "\r\n";
  for (int k = 0; k < 14; ++k) text += std::string(names[k]) + "\tvalue\t" + values[k] + "\r\n";
  return text;
}

class Quiet final : public StudyObserver {
 public:
  bool round_done(std::int64_t, std::int64_t, std::int64_t, bool, double) override { return true; }
};

SearchField field(const char* text) {
  SearchField f;
  if (!parse_search_field(text, f).empty()) std::abort();
  return f;
}

Constraint constraint(const char* text) {
  Constraint c;
  if (!parse_constraint(text, c).empty()) std::abort();
  return c;
}

struct Problem {
  const char* name;
  TuneRequest request;
  double known;  // the best objective by construction; NaN: the full grid's
};

// The full grid of the search's lattice: a grid of (G - 1) 2^R + 1 points
// a side and no refinement gives the very same values.
StudyOutcome full_grid(TuneRequest r, const fs::path& csv) {
  r.search.grid = (r.search.grid - 1) * (1 << r.search.refine) + 1;
  r.search.refine = 0;
  r.search.starts = 1;
  r.search.budget = INT64_MAX / 2;
  Quiet quiet;
  return run_tune(r, csv, quiet);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 1 && !smoke) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("tune_bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  bool ok = true;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  std::vector<Problem> problems;
  {
    // A constant current (KP = KD = FR = 0): max_abs_A is |I0| and the axis
    // ends at Y[0] + 125 I0 mm. Least |I0| with final_mm >= 10: I0 >=
    // (10 - Y[0]) / 125, least at Y[0] = 1, 0.072 A; on the lattice of
    // I0=-2:2 (steps of 1/64 A, or 1/8 with --smoke) the next above it.
    Problem p{"constructed: least current that moves the axis 10 mm", {}, smoke ? 0.125 : 0.078125};
    p.request.base = table_of("tune_bench: a constant current",
                              {"0", "0", "1000", "0.001", "1", "0", "0", "0", "1", "0", "0", "0.0005", "1000", "1"});
    p.request.fields = {field("I0=-2:2"), field("Y[0]=-1:1")};
    p.request.objective = find_metric("max_abs_A");
    p.request.constraints = {constraint("final_mm>=10")};
    problems.push_back(std::move(p));
  }
  {
    // The limit-cycle axis in the plain law: the fastest settling without
    // hunting and within 3 A.
    Problem p{"limit-cycle axis: fastest settling, no hunting, within 3 A", {}, std::nan("")};
    p.request.base = table_of("tune_bench: the limit-cycle axis, plain law",
                              {"0", "0", "1000", "0.02", "1", "100", "2", "0.02", "0", "0.2", "0", "0.0005", "1000", "1"});
    p.request.fields = {field("KP=0.5:8"), field("KD=0.001:0.2:log")};
    p.request.objective = find_metric("settle_s");
    p.request.constraints = {constraint("max_abs_A<=3"), constraint("hunt_hz<=0")};
    problems.push_back(std::move(p));
  }
  std::printf("tune against the full grid of the same lattice (%s); the best objective and the cases run:\n",
              smoke ? "--refine 3: 33 x 33" : "the default, --grid 5 --refine 6: 257 x 257");
  for (Problem& p : problems) {
    p.request.search = SearchSettings{};
    if (smoke) p.request.search.refine = 3;
    p.request.jobs = cores;
    Quiet quiet;
    const StudyOutcome grid = full_grid(p.request, work / "grid.csv");
    // tune with a tenth of the full grid's cases.
    p.request.search.budget = grid.cases / 10;
    const StudyOutcome tuned = run_tune(p.request, work / "tune.csv", quiet);
    const double best = std::isnan(p.known) ? grid.value : p.known;
    // At --smoke's coarse lattice the limit-cycle axis's best is a single
    // cell: only the constructed problem is judged there.
    const bool judged = !smoke || !std::isnan(p.known);
    const bool reached = tuned.feasible && tuned.value == best && grid.feasible && grid.value == best;
    const bool tenth = tuned.cases * 10 <= grid.cases;
    std::printf("  %s\n    full grid %7lld cases, best %.17g%s\n    tune      %7lld cases, best %.17g: %s at case %lld, "
                "%.1f%% of the grid's cases (at most 10%%: %s)\n",
                p.name, static_cast<long long>(grid.cases), grid.value,
                std::isnan(p.known) ? "" : (grid.value == p.known ? " (the known optimum)" : " (NOT the known optimum)"),
                static_cast<long long>(tuned.cases), tuned.value, reached ? "reached" : judged ? "MISSED" : "not reached (not judged at --smoke's lattice)",
                static_cast<long long>(tuned.best + 1),
                100.0 * static_cast<double>(tuned.best + 1) / static_cast<double>(grid.cases), tenth ? "met" : "MISSED");
    ok = ok && (reached || !judged) && tenth;
  }

  // Cases per second, one thread against every core, on a robust problem
  // (twenty draws of the friction a candidate, so that each round has
  // work for every core): a short search, whose rounds are mostly the
  // compass's few candidates and whose time includes making the pool and
  // flushing the CSV, and a long one, whose rounds are mostly the finer
  // grids; the target is judged on the long one.
  TuneRequest r = problems[1].request;
  r.base = table_of("tune_bench: the limit-cycle axis, plain law",
                    {"0", "0", "1000", "0.02", "1", "100", "2", "0.02", "0", "0.2", "0", "0.0005", smoke ? "2000" : "5000", "1"});
  Vary fr;
  parse_vary("FR=uniform(80,120)", fr);
  r.robust = {fr};
  r.samples = smoke ? 4 : 20;
  std::printf("cases per second, %lld draws a candidate (the CSV identical for every job count):\n",
              static_cast<long long>(r.samples));
  const std::int64_t searches[2] = {500, smoke ? 500 : 5000};
  for (int size = 0; size < (smoke ? 1 : 2); ++size) {
    r.search.budget = r.samples * searches[size];
    std::string first;
    double rate[2] = {0, 0};
    const int jobs[2] = {1, cores};
    StudyOutcome o;
    for (int k = 0; k < 2; ++k) {
      r.jobs = jobs[k];
      Quiet quiet;
      double best_wall = 1e300;
      for (int rep = 0; rep < (smoke ? 1 : 5); ++rep)
        best_wall = std::min(best_wall, seconds_of([&] { o = run_tune(r, work / "rate.csv", quiet); }));
      rate[k] = static_cast<double>(o.cases) / best_wall;
      const std::string bytes = read_file(work / "rate.csv");
      if (first.empty()) first = bytes;
      if (bytes != first) {
        std::printf("  --jobs %d: the CSV DIFFERS from --jobs 1\n", jobs[k]);
        ok = false;
      }
    }
    const bool judged = !smoke && size == 1;
    std::printf("  %lld candidates, %lld rounds: --jobs 1 %9.0f, --jobs %d %9.0f: %.2fx one thread (%.2f of %dx)",
                static_cast<long long>(o.candidates), static_cast<long long>(o.rounds), rate[0], cores, rate[1],
                rate[1] / rate[0], rate[1] / rate[0] / cores, cores);
    if (judged)
      std::printf("; target 0.8 x %d x one thread = %.0f: %s", cores, 0.8 * cores * rate[0],
                  rate[1] >= 0.8 * cores * rate[0] ? "met" : "MISSED");
    std::printf("\n");
  }
  // What the machine gives such cases: the long search's own number of
  // runs of the rate problem's table (KP, KD and FR spread over the
  // search's ranges), measured in a plain loop on one thread and on every
  // core, with no search, no tables and no rows. (Through the run compiled
  // with the period loop's flags: an instance of the loop made here would
  // be the one the linker keeps for tune's runs too.)
  {
    SimState base{};
    store_params(base, scan_table(reinterpret_cast<const unsigned char*>(r.base.data()), r.base.size()).values);
    const std::int64_t runs = r.samples * searches[smoke ? 0 : 1];
    const auto plain = [&](int threads) {
      double best_plain = 1e300;
      for (int rep = 0; rep < (smoke ? 1 : 5); ++rep) {
        std::atomic<std::int64_t> next{0};
        std::atomic<double> sink{0.0};
        best_plain = std::min(best_plain, seconds_of([&] {
          std::vector<std::thread> pool;
          for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
              double local = 0.0;
              for (std::int64_t k; (k = next.fetch_add(1)) < runs;) {
                SimState s = base;
                s.KP = 0.5 + 7.5 * static_cast<double>(k % 89) / 89.0;
                s.KD = 0.001 + 0.199 * static_cast<double>(k % 83) / 83.0;
                s.FR = 80.0 + 40.0 * static_cast<double>(k % 97) / 97.0;
                bool stopped = false;
                local += measure_run_with_stop(s, MetricsSettings{}, [] { return false; }, stopped).rms_A;
              }
              sink = local;
            });
          for (std::thread& t : pool) t.join();
        }));
      }
      return static_cast<double>(runs) / best_plain;
    };
    const double one = plain(1), all = plain(cores);
    std::printf("  the same number of runs alone, in a plain loop: --jobs 1 %9.0f, %d threads %9.0f: %.2fx one thread "
                "(%.2f of %dx)\n",
                one, cores, all, all / one, all / one / cores, cores);
  }
  // The machine's own ceiling: a chain of multiplications alone and on
  // every core.
  const auto spin = [&](int threads) {
    double best_spin = 1e300;
    for (int k = 0; k < 3; ++k)
      best_spin = std::min(best_spin, seconds_of([&] {
                             std::vector<std::thread> pool;
                             for (int t = 0; t < threads; ++t)
                               pool.emplace_back([smoke] {
                                 volatile double x = 1.0;
                                 for (long s = 0; s < (smoke ? 2'000'000L : 100'000'000L); ++s) x = x * 1.0000001;
                               });
                             for (std::thread& t : pool) t.join();
                           }));
    return static_cast<double>(threads) / best_spin;
  };
  const double one = spin(1), all = spin(cores);
  std::printf("  the machine's own ceiling: arithmetic alone on %d threads runs %.2fx one thread (%.2f of %dx)\n",
              cores, all / one, all / one / cores, cores);
  fs::remove_all(work);
  return ok ? 0 : 1;
}
