// The sweep side by side with what it replaces, in one run: the cost of
// measuring the metrics inside the loop (a one-thread sweep against
// run_in's loop on the same tables without rows), the cases per second for
// 1, 2, ... every core, and a shell loop that writes each table and calls
// `servosim run` once per case.
//
//   sweep_bench           2000 cases of 20000 periods (a minute or two)
//   sweep_bench --smoke   40 cases of 2000 periods: checks the bytes only
//
// Last, the peak memory of a sweep of a thousand and of a hundred thousand
// cases. Exit status 1 when the CSV differs between job counts, a run
// fails, or the larger sweep needs more than 1 MiB more memory; the speed
// figures are reported against their targets but never fail.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "params/param_rows.h"
#include "params/params.h"
#include "run/period_loop.h"
#include "run/run.h"
#include "study/sweep_runner.h"
#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

using namespace servosim;
using namespace servosim::bench;

// A table of `nstep` periods with rows only at the start and the end;
// `values` the rows before NSTEP, from MODE to DT.
std::string table_of(const char* title, const char* const (&values)[kValueRows - 2], int nstep) {
  std::string text = std::string(title) + "\r\n";
  for (const ParamRow& row : kParamRows) {
    const bool periods = row.line >= param("NSTEP").line;  // NSTEP and NOUT
    text += std::string(row.name) + "\tvalue\t" +
            (periods ? std::to_string(nstep) : std::string(values[row_index(row)])) + "\r\n";
  }
  return text;
}

// The limit-cycle example as a study: which offset width and derivative
// gain stop the hunting.
std::string base_table(int nstep) {
  return table_of("servosim sweep benchmark: the limit-cycle loop",
                  {"1", "100", "1000", "0.02", "1", "100", "2", "0.02", "0", "0.2", "0", "0.0005"}, nstep);
}

// The loops of servosim_bench as small studies, for the metrics' cost on
// other kinds of run: each grid keeps its loop's character.
struct Study {
  const char* name;
  const char* values[12];
  const char* vary[2];
};
const Study kOtherStudies[] = {
    // a step response that settles; the count stays put after the transient
    {"settles", {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001"},
     {"KP=1.5:2.5:10", "KD=0.04:0.06:10"}},
    // offset mode against heavy friction, hunting between two counts
    {"hunts", {"1", "50", "1000", "0.001", "1", "150", "4", "0.02", "0", "0.1", "0", "0.0005"},
     {"FR=140:160:10", "KP=3.5:4.5:10"}},
    // a lightly damped oscillation: the count changes in nearly every period
    {"oscillates", {"0", "0", "1000", "0.0001", "100", "0.001", "0.04", "0.0001", "0", "2", "0", "0.0005"},
     {"KD=0.00005:0.00015:10", "MASS=90:110:10"}},
};

// CPU seconds of this process so far, every thread's.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Quiet final : SweepObserver {
  bool progress(std::int64_t, std::int64_t) override { return true; }
};

class Discard final : public ResultsSink {
 public:
  bool write(const char*, std::size_t) override { return true; }
};

bool sweep(const SweepCases& cases, const fs::path& csv, int jobs) {
  Quiet quiet;
  SweepOptions options;
  options.jobs = jobs;
  const SweepOutcome o = run_sweep(cases, csv, options, quiet);
  if (o.end != SweepOutcome::End::complete) std::printf("the sweep failed: %s\n", o.what.c_str());
  return o.end == SweepOutcome::End::complete;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line of the metrics' cost: a one-thread sweep of `cases` against
// run_in's loop on the same tables (read from their bytes and run by
// simulate: run_in without its files), the loop without a hook and with
// the metrics hook, and run_in itself on the first `on_disk` tables in
// folders. Each round runs each once, in turn, so that the ratios of a
// round compare runs made under the same load; false when a run failed.
bool metrics_cost(const char* name, const SweepCases& cases, int rounds, std::int64_t on_disk,
                  const fs::path& dir, const fs::path& csv, bool smoke) {
  bool ok = true;
  const std::int64_t n = cases.plan().cases();
  std::vector<SweepCase> made(static_cast<std::size_t>(n));
  std::vector<std::string> tables(static_cast<std::size_t>(n));  // each case's IN_FM.txt whole
  for (std::int64_t c = 0; c < n; ++c) {
    cases.make(c, made[static_cast<std::size_t>(c)]);
    tables[static_cast<std::size_t>(c)] = made[static_cast<std::size_t>(c)].table.bytes();
  }
  on_disk = std::min(on_disk, n);
  fs::remove_all(dir);
  for (std::int64_t c = 0; c < on_disk; ++c) {
    fs::create_directories(dir / std::to_string(c));
    write_file(dir / std::to_string(c) / kParamFileName, tables[static_cast<std::size_t>(c)]);
  }
  std::vector<double> t_sweep, t_loop, t_bare, t_hook, t_run_in;
  for (int r = 0; r < rounds; ++r) {
    t_loop.push_back(seconds_of([&] {
      for (const std::string& table : tables) {
        const ParamTable read = scan_table(reinterpret_cast<const unsigned char*>(table.data()), table.size());
        SimState s{};
        store_params(s, read.values);
        Discard discard;
        ok = simulate(s, discard) && ok;
      }
    }));
    t_sweep.push_back(seconds_of([&] { ok = sweep(cases, csv, 1) && ok; }));
    t_bare.push_back(seconds_of([&] {
      SweepCase c;
      for (std::int64_t k = 0; k < n; ++k) {
        cases.make(k, c);
        SimState s{};
        store_params(s, c.read.values);
        s.T = 0.0;
        s.CNT0 = 0.0;
        run_periods(s);
      }
    }));
    t_hook.push_back(seconds_of([&] {
      SweepCase c;
      for (std::int64_t k = 0; k < n; ++k) {
        cases.make(k, c);
        cases.measure(c, [] { return false; });
      }
    }));
    t_run_in.push_back(seconds_of([&] {
      for (std::int64_t c = 0; c < on_disk; ++c) {
        SimState s{};
        ok = static_cast<bool>(run_in(s, dir / std::to_string(c))) && ok;
      }
    }));
  }
  std::int64_t periods = 0;
  for (const SweepCase& c : made) periods += std::max<std::int64_t>(0, c.read.values.NSTEP);
  std::int64_t periods_on_disk = 0;
  for (std::int64_t c = 0; c < on_disk; ++c)
    periods_on_disk += std::max<std::int64_t>(0, made[static_cast<std::size_t>(c)].read.values.NSTEP);
  std::vector<double> sweep_loop, hook_bare, sweep_run_in;
  for (int r = 0; r < rounds; ++r) {
    const auto k = static_cast<std::size_t>(r);
    sweep_loop.push_back(t_loop[k] / t_sweep[k]);
    hook_bare.push_back(t_bare[k] / t_hook[k]);
    sweep_run_in.push_back((t_run_in[k] / static_cast<double>(periods_on_disk)) /
                           (t_sweep[k] / static_cast<double>(periods)));
  }
  const double mps = 1e-6 * static_cast<double>(periods);
  const double ratio = median(sweep_loop);
  char verdict[32];
  std::snprintf(verdict, sizeof verdict, "%.2f %s", ratio, smoke ? "" : ratio >= 0.9 ? "met" : "MISSED");
  std::printf("  %-12s %10.1f %10.1f %10.1f %10.1f %10.1f  %-22s %9.2f %9.1f\n", name, mps / minimum(t_sweep),
              mps / minimum(t_loop), mps / minimum(t_bare), mps / minimum(t_hook),
              1e-6 * static_cast<double>(periods_on_disk) / minimum(t_run_in), verdict, median(hook_bare),
              median(sweep_run_in));
  fs::remove_all(dir);
  return ok;
}

// A sweep of side x side cases of 10 periods on every core into `dir`, then
// this process's peak memory (VmHWM) in dir/peak-kib: the child's side of
// memory_use.
int sweep_and_report_peak(int side, const fs::path& dir) {
  std::vector<Vary> vary(2);
  parse_vary("OFS=0:200:" + std::to_string(side), vary[0]);
  parse_vary("KD=0.005:0.5:" + std::to_string(side) + ":log", vary[1]);
  SweepPlan plan;
  if (!make_plan(vary, {}, {}, plan).empty()) return 1;
  const SweepCases cases(plan, base_table(10), MetricsSettings{});
  if (!sweep(cases, dir / "peak.csv", static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))))
    return 1;
  return report_peak(dir);
}

// The peak memory of a sweep in a fresh process: flat in the number of
// cases, as the reorder buffer is bounded and nothing else is kept.
bool memory_use(const char* self, const fs::path& work, bool smoke) {
  const int sides[2] = {32, smoke ? 100 : 320};
  long kib[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const fs::path dir = work / ("peak-" + std::to_string(sides[k]));
    fs::create_directories(dir);
    kib[k] = peak_kib_of_child(self, {"--peak", std::to_string(sides[k]), dir.string()}, dir);
    if (kib[k] < 0) return false;
  }
  const long growth = kib[1] - kib[0];
  const bool within = kib[0] > 0 && kib[1] > 0 && growth <= 1024;
  std::printf("peak memory   a sweep of %d cases %ld KiB, of %d cases %ld KiB (10 periods each, every core): "
              "%+ld KiB, %s\n",
              sides[0] * sides[0], kib[0], sides[1] * sides[1], kib[1], growth,
              within ? "within 1 MiB" : "MORE than 1 MiB apart");
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return sweep_and_report_peak(std::atoi(argv[2]), argv[3]);
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 1 && !smoke) {
    std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
    return 2;
  }
  const int nstep = smoke ? 2000 : 20000;
  const int repetitions = smoke ? 1 : 3;
  const int rounds = smoke ? 1 : 7;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const fs::path work = fs::temp_directory_path() / ("servosim-sweep-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  bool ok = true;

  // 40 offset widths by 50 derivative gains (smoke: 8 by 5).
  std::vector<Vary> vary(2);
  parse_vary(smoke ? "OFS=20:200:8" : "OFS=20:200:40", vary[0]);
  parse_vary(smoke ? "KD=0.005:0.5:5:log" : "KD=0.005:0.5:50:log", vary[1]);
  SweepPlan plan;
  if (const std::string e = make_plan(vary, {}, {}, plan); !e.empty()) {
    std::printf("%s\n", e.c_str());
    return 1;
  }
  const SweepCases cases(plan, base_table(nstep), MetricsSettings{});
  const std::int64_t n = plan.cases();
  std::printf("sweep of %lld cases of %d periods (the limit-cycle loop, OFS x KD), %u cores\n",
              static_cast<long long>(n), nstep, cores);

  // --- The metrics' cost, one thread: the limit-cycle study, then the
  // other loops.
  std::printf("metrics cost, 1 thread, million periods per second (the best of %d rounds, each running every\n"
              "column once in turn; the ratios are the medians of the rounds' own):\n"
              "  %-12s %10s %10s %10s %10s %10s  %-22s %9s %9s\n",
              rounds, "loop", "sweep", "run_in's", "no hook", "metrics", "run_in", "sweep / run_in's loop",
              "hook /", "sweep /");
  std::printf("  %-12s %10s %10s %10s %10s %10s  %-22s %9s %9s\n", "", "--jobs 1", "loop", "", "hook",
              "w/ files", "(target at least 0.90)", "no hook", "run_in");
  ok = metrics_cost("limit cycle", cases, rounds, smoke ? 10 : 200, work / "cost", work / "one.csv", smoke) && ok;
  for (const Study& study : kOtherStudies) {
    // 10 by 10 values (smoke: 3 by 3)
    std::vector<Vary> other_vary(2);
    for (int k = 0; k < 2; ++k) {
      std::string axis = study.vary[k];
      if (smoke) axis = axis.substr(0, axis.rfind(':')) + ":3";
      parse_vary(axis, other_vary[static_cast<std::size_t>(k)]);
    }
    SweepPlan other_plan;
    if (const std::string e = make_plan(other_vary, {}, {}, other_plan); !e.empty()) {
      std::printf("%s\n", e.c_str());
      return 1;
    }
    const SweepCases other(other_plan, table_of(study.name, study.values, nstep), MetricsSettings{});
    ok = metrics_cost(study.name, other, rounds, smoke ? 5 : 100, work / "cost", work / "other.csv", smoke) && ok;
  }
  std::printf("  run_in's loop: simulate on the tables read from their bytes, without files; run_in w/ files:\n"
              "  run_in on the first %d tables in folders, its results written whole (not flushed to disk).\n",
              smoke ? 10 : 200);
  const std::string csv_one = read_file(work / "one.csv");

  // --- Scaling: cases per second for 1, 2, ... every core, alternating
  // through the job counts in each repetition.
  std::vector<int> job_counts;
  for (unsigned j = 1; j <= cores; ++j)
    if (!smoke || j <= 2) job_counts.push_back(static_cast<int>(j));
  std::vector<double> best(job_counts.size(), 1e300), cpu(job_counts.size(), 1e300);
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t k = 0; k < job_counts.size(); ++k) {
      const fs::path csv = work / ("jobs-" + std::to_string(job_counts[k]) + ".csv");
      const double cpu_before = cpu_seconds();
      const double wall = seconds_of([&] { ok = sweep(cases, csv, job_counts[k]) && ok; });
      if (wall < best[k]) {
        best[k] = wall;
        cpu[k] = cpu_seconds() - cpu_before;
      }
      if (read_file(csv) != csv_one) {
        std::printf("  --jobs %d: the CSV DIFFERS from --jobs 1\n", job_counts[k]);
        ok = false;
      }
    }
  }
  const double single = static_cast<double>(n) / best[0];
  std::printf("scaling, cases per second (best of %d; the CSV identical for every job count); the CPU time a\n"
              "case took, every thread's, tells the work from what the machine's other load takes away:\n",
              repetitions);
  for (std::size_t k = 0; k < job_counts.size(); ++k) {
    const double rate = static_cast<double>(n) / best[k];
    std::printf("  --jobs %2d  %9.0f cases/s  %5.2fx one thread  (%.2f of %dx)  CPU %.3f ms a case, %.1f cores busy\n",
                job_counts[k], rate, rate / single, rate / single / job_counts[k], job_counts[k],
                1e3 * cpu[k] / static_cast<double>(n), cpu[k] / best[k]);
  }
  const double all = static_cast<double>(n) / best.back();
  const double needed = 0.8 * static_cast<double>(job_counts.back()) * single;
  std::printf("  every core: %.0f cases/s against 0.8 x %d x one thread = %.0f: %s\n", all, job_counts.back(), needed,
              smoke ? "not judged at these sizes" : all >= needed ? "met" : "MISSED");
  // What the machine itself gives: a chain of multiplications that touches
  // no memory, alone and on as many threads, the best of three.
  const int spin_threads = job_counts.back();
  const long spin_steps = smoke ? 2'000'000 : 100'000'000;
  const auto spin = [&](int threads) {
    double best_spin = 1e300;
    for (int r = 0; r < 3; ++r) {
      best_spin = std::min(best_spin, seconds_of([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
          pool.emplace_back([spin_steps] {
            volatile double x = 1.0;
            for (long k = 0; k < spin_steps; ++k) x = x * 1.0000001;
          });
        for (std::thread& t : pool) t.join();
      }));
    }
    return static_cast<double>(threads) / best_spin;
  };
  const double spin_one = spin(1), spin_all = spin(spin_threads);
  std::printf("  the machine's own ceiling: arithmetic alone on %d threads runs %.2fx one thread (%.2f of %dx)\n",
              spin_threads, spin_all / spin_one, spin_all / spin_one / spin_threads, spin_threads);

  // --- What a user would do today: a shell loop that writes each case's
  // table and runs it.
#ifdef SERVOSIM_CLI_PATH
  {
    const std::int64_t shell_cases = std::min<std::int64_t>(n, smoke ? 5 : 200);
    const fs::path shell = work / "shell";
    fs::create_directories(shell / "tables");
    SweepCase made;
    for (std::int64_t c = 0; c < shell_cases; ++c) {
      cases.make(c, made);
      write_file(shell / "tables" / (std::to_string(c) + ".txt"), made.table.bytes());
    }
    write_file(shell / "loop.sh", "set -e\nmkdir -p case\nfor c in $(seq 0 " + std::to_string(shell_cases - 1) +
                                      "); do\n  cp tables/$c.txt case/IN_FM.txt\n  '" SERVOSIM_CLI_PATH
                                      "' run case >/dev/null\ndone\n");
    const std::string command = "cd '" + shell.string() + "' && bash loop.sh";
    double best_shell = 1e300;
    for (int r = 0; r < repetitions; ++r) {
      best_shell = std::min(best_shell, seconds_of([&] {
        if (std::system(command.c_str()) != 0) {
          std::printf("the shell loop failed\n");
          ok = false;
        }
      }));
    }
    const double shell_rate = static_cast<double>(shell_cases) / best_shell;
    std::printf("a shell loop (cp the table, servosim run) over %lld cases: %.0f cases/s; the sweep is %.0fx faster "
                "on one thread, %.0fx on every core\n",
                static_cast<long long>(shell_cases), shell_rate, single / shell_rate, all / shell_rate);
  }
#endif

  const char* self = fs::exists("/proc/self/exe") ? "/proc/self/exe" : argv[0];
  ok = memory_use(self, work, smoke) && ok;

  fs::remove_all(work);
  return ok ? 0 : 1;
}
