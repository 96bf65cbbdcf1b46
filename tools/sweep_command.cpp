// servosim sweep [DIR] --vary NAME=VALUES... [-o FILE] [--samples N --seed S]
//                [--jobs N] [--tables OUT [--keep-results]] [--band B] [--tail F]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "case_path.h"
#include "engine.h"
#include "interrupt.h"
#include "metrics_report.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kDefaultResults = "sweep.csv";

struct Arguments {
  std::string dir;
  std::vector<std::string> vary;
  std::string output;
  std::optional<std::string> samples, seed, jobs;
  std::string tables;
  bool keep_results = false;
  MetricsSettings settings;
};

// A whole number of the command line from `low` up, or null.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t low) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < low) return std::nullopt;
  return value;
}

std::string duration_text(double seconds) {
  const auto s = static_cast<std::int64_t>(seconds + 0.5);
  if (s < 60) return integer_text(s) + " s";
  if (s < 3600) return integer_text(s / 60) + " min " + integer_text(s % 60) + " s";
  return integer_text(s / 3600) + " h " + integer_text(s % 3600 / 60) + " min";
}

// A figure for people: whole from 100 on, else with one decimal.
std::string rate_text(double value) {
  if (!(value >= 0.0) || value > 1e15) return "-";
  if (value >= 100.0) return integer_text(static_cast<std::int64_t>(value + 0.5));
  const auto tenths = static_cast<std::int64_t>(value * 10.0 + 0.5);
  return integer_text(tenths / 10) + "." + integer_text(tenths % 10);
}

// Stops the sweep at a Ctrl-C; on a terminal, a progress line on stderr,
// shown once the sweep has taken a second and rewritten in place at most
// a few times a second.
class Progress final : public SweepObserver {
 public:
  explicit Progress(bool shown) : shown_on_terminal_(shown) {}

  bool progress(std::int64_t done, std::int64_t total) override {
    if (interrupted()) return false;
    if (!shown_on_terminal_ || done == total) return true;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return true;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = static_cast<double>(done) / seconds;
    std::string line(1, '\r');
    line += std::string(kProgram) + ": " + integer_text(done) + " of " + integer_text(total) + " cases, " +
            rate_text(rate) + " cases/s";
    if (done > 0) line += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = line.size();
    print_error(line);
    return true;
  }

  // Clears the progress line, if one was shown.
  void finish() {
    if (width_ == 0) return;
    std::string blank(width_ + 1, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    print_error(blank);
    width_ = 0;
  }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  bool shown_on_terminal_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_{};
  std::size_t width_ = 0;
};

// The base table's bytes, or the message why they cannot be read.
std::string read_base(const fs::path& file, std::string& bytes) {
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return Status{Status::Code::input_open, file, errno}.message();
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (error != 0) return Status{Status::Code::input_read, file, error}.message();
  return {};
}

int sweep(const Arguments& args) {
  std::vector<Vary> vary;
  for (const std::string& text : args.vary) {
    Vary v;
    if (const std::string e = parse_vary(text, v); !e.empty()) return fail("--vary " + text + ": " + e);
    vary.push_back(std::move(v));
  }
  std::optional<std::int64_t> samples;
  if (args.samples) {
    const auto n = whole_number(*args.samples, 1);
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
      return fail("--samples " + *args.samples + ": must be a whole number, 1 or more");
    samples = static_cast<std::int64_t>(*n);
  }
  std::optional<std::uint64_t> seed;
  if (args.seed) {
    seed = whole_number(*args.seed, 0);
    if (!seed) return fail("--seed " + *args.seed + ": must be a whole number from 0 to 18446744073709551615");
  }
  SweepPlan plan;
  if (const std::string e = make_plan(std::move(vary), samples, seed, plan); !e.empty()) return fail(e);

  SweepOptions options;
  options.jobs = static_cast<int>(std::thread::hardware_concurrency());
  if (options.jobs < 1) options.jobs = 1;
  if (args.jobs) {
    const auto n = whole_number(*args.jobs, 1);
    if (!n || *n > 4096) return fail("--jobs " + *args.jobs + ": must be a whole number from 1 to 4096");
    options.jobs = static_cast<int>(*n);
  }
  options.tables = path_from_argument(args.tables);
  options.keep_results = args.keep_results;

  const CaseFolder folder = case_folder(args.dir, {kParamFileName});
  if (!folder.problem.empty()) return fail(folder.problem);
  const fs::path& dir = folder.dir;
  std::string base;
  if (const std::string e = read_base(dir / kParamFileName, base); !e.empty()) return fail(e);
  const fs::path results = args.output.empty() ? dir / kDefaultResults : path_from_argument(args.output);

  const std::string clear = stderr_is_terminal() ? "\r" + std::string(79, ' ') + "\r" : "";
  on_interrupt(clear + kProgram + ": " + display(results) + ": the sweep was interrupted: no results written\n",
               {WholeFile::temporary_for(results)});
  const SweepCases cases(plan, std::move(base), args.settings);
  Progress progress(stderr_is_terminal());
  const SweepOutcome outcome = run_sweep(cases, results, options, progress);
  progress.finish();
  switch (outcome.end) {
    case SweepOutcome::End::stopped: end_interrupted();
    case SweepOutcome::End::failed: {
      std::string text = outcome.file.empty() ? outcome.what : display(outcome.file) + ": " + outcome.what;
      if (outcome.error != 0) text += ": " + error_text(outcome.error);
      return fail(text);
    }
    case SweepOutcome::End::complete: break;
  }
  const double seconds = progress.seconds();
  const std::int64_t jobs = std::min<std::int64_t>(options.jobs, outcome.rows);
  std::string summary = integer_text(outcome.rows) + (outcome.rows == 1 ? " case" : " cases") + " written to " +
                        display(results) + " in " + rate_text(seconds) + " s (" +
                        rate_text(static_cast<double>(outcome.rows) / seconds) + " cases/s, " +
                        integer_text(jobs) + (jobs == 1 ? " job)" : " jobs)");
  if (outcome.not_finite > 0) summary += "; " + integer_text(outcome.not_finite) + " not finite";
  print(summary + "\n");
  return 0;
}

}  // namespace

void setup_sweep(CLI::App& app, int& status) {
  auto args = std::make_shared<Arguments>();
  CLI::App* sub = app.add_subcommand(
      "sweep",
      "Parameter study: run DIR/IN_FM.txt with the values given to some fields, every combination of them, and "
      "write one CSV row of loop metrics per case");
  sub->add_option("DIR", args->dir,
                  "Folder holding the base table IN_FM.txt, or IN_FM.txt itself (default: the current folder)");
  sub->add_option("--vary", args->vary,
                  "NAME=VALUES: the field NAME (MODE, OFS, KF, RES, MASS, FR, KP, KD, I0, Y[0], Y[1], DT, NSTEP, "
                  "NOUT) takes the values a:b:n (n evenly spaced, a and b included), a:b:n:log (geometric), "
                  "v1,v2,... (a list), uniform(a,b) or normal(m,sd) (random, with --samples). Give one --vary "
                  "per field; the last varies fastest")
      ->type_name("NAME=VALUES")
      ->allow_extra_args(false);
  sub->add_option("-o,--output", args->output, "The results, CSV (default: DIR/sweep.csv)")->type_name("FILE");
  sub->add_option("--samples", args->samples, "Random cases for each combination of the other fields")
      ->type_name("N");
  sub->add_option("--seed", args->seed, "The seed of the random values (default 0)")->type_name("S");
  sub->add_option("--jobs", args->jobs, "Threads that run cases (default: every core)")->type_name("N");
  CLI::Option* tables =
      sub->add_option("--tables", args->tables, "Also write each case's IN_FM.txt into OUT/case-000123/")
          ->type_name("OUT");
  sub->add_flag("--keep-results", args->keep_results,
                "With --tables: also write each case's OUT_M.xls there, as main2_2 does")
      ->needs(tables);
  add_metrics_settings(*sub, args->settings);
  sub->footer(
      "Each case is the library's own run of a table: the base table with the case's values written into\n"
      "their cells, read as main2_2 reads it and run on a fresh state, without a results table. The cases are\n"
      "every combination of the --vary values (times --samples), the last --vary varying fastest. Writes\n"
      "FILE, CSV: case, the fields varied, then the loop metrics final_mm, final_count, final_A, final_mm_s,\n"
      "overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, hunt_hz, max_abs_A, rms_A, finite and\n"
      "nonfinite_s (empty where a metric has no value), the same bytes for any --jobs; only when complete.\n"
      "On a terminal it shows its progress; Ctrl-C stops it and leaves no results.\n"
      "\n"
      "Examples:\n"
      "  servosim sweep examples/limit-cycle --vary OFS=0:200:5 --vary KD=0.005:0.5:5:log\n"
      "  servosim sweep case --vary FR=uniform(80,120) --vary KP=normal(2,0.1) --samples 1000 -o tol.csv\n"
      "  servosim sweep case --vary KP=1,2,4 --tables cases --keep-results\n"
      "\n"
      "Exit status: 0 when every case is written (those that diverge too); 1 on a failure (one line on\n"
      "stderr, no results).");
  sub->callback([args, &status] { status = sweep(*args); });
}

}  // namespace servosim::cli
