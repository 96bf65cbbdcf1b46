// servosim sweep [DIR] --vary NAME=VALUES... [-o FILE] [--samples N --seed S]
//                [--jobs N] [--tables OUT [--keep-results]] [--band B] [--tail F]
//                [--shard K/N | --shard auto [--shards N]] [--skip-done] [--resume] [--strict]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "batch_index.h"
#include "case_path.h"
#include "engine.h"
#include "interrupt.h"
#include "metrics_report.h"
#include "platform.h"
#include "progress_line.h"
#include "report.h"
#include "table_warnings.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
  std::string dir;
  std::vector<std::string> vary;
  std::optional<std::string> output;
  std::optional<std::string> samples, seed, jobs;
  std::optional<std::string> tables;
  bool keep_results = false;
  MetricsSettings settings;
  std::optional<std::string> shard, shards;
  bool skip_done = false;
  bool strict = false;
  bool resume = false;
};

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

// Stops the sweep at a Ctrl-C; on a terminal, how far it has come.
class SweepProgress final : public SweepObserver {
 public:
  bool progress(std::int64_t done, std::int64_t total) override {
    if (interrupted()) return false;
    if (done == total || !line_.due()) return true;
    const double rate = static_cast<double>(done - resumed_) / line_.seconds();
    std::string text = integer_text(done) + " of " + integer_text(total) + " cases, " + rate_text(rate) + " cases/s";
    if (done > resumed_) text += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    line_.show(text);
    return true;
  }

  void finish() { line_.clear(); }

  double seconds() const { return line_.seconds(); }
  // Cases done before this run (resumed), which its rate leaves out.
  void resumed(std::int64_t rows) { resumed_ = rows; }

 private:
  ProgressLine line_;
  std::int64_t resumed_ = 0;
};

// --shard K/N (or auto) and --shards N as given, or the message why not.
std::string shard_of_arguments(const Arguments& args, Shard& out, std::string& source) {
  std::optional<std::int64_t> shards;
  if (args.shards) {
    const auto n = parse_whole(*args.shards, 1);
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
      return "--shards " + *args.shards + ": must be a whole number, 1 or more";
    shards = static_cast<std::int64_t>(*n);
  }
  const std::string& text = *args.shard;
  if (text == "auto") return shard_from_environment(shards, out, source);
  if (shards) return "--shards " + *args.shards + ": goes with --shard auto only (--shard K/N gives N)";
  const std::size_t slash = text.find('/');
  const auto k = slash == std::string::npos ? std::nullopt : parse_whole(text.substr(0, slash), 0);
  const auto n = slash == std::string::npos ? std::nullopt : parse_whole(text.substr(slash + 1), 1);
  if (!k || !n || *n > static_cast<std::uint64_t>(INT64_MAX))
    return "--shard " + text + ": expected K/N (shard K of N, K from 0 to N - 1, such as 0/4) or auto";
  if (*k >= *n) return "--shard " + text + ": K must be below N (the shards of N are 0 to N - 1)";
  out = {static_cast<std::int64_t>(*k), static_cast<std::int64_t>(*n)};
  return {};
}

int sweep(const Arguments& args) {
  std::vector<Vary> vary;
  for (const std::string& text : args.vary) {
    Vary v;
    if (const std::string e = parse_vary(text, v); !e.empty()) return fail(vary_message(text, e));
    if (!v.warning.empty()) print_error(std::string(kProgram) + ": warning: " + vary_message(text, v.warning) + "\n");
    vary.push_back(std::move(v));
  }
  std::optional<std::int64_t> samples;
  if (args.samples) {
    samples.emplace();
    if (const std::string e = read_samples(*args.samples, *samples); !e.empty()) return fail(e);
  }
  std::optional<std::uint64_t> seed;
  if (args.seed) {
    seed.emplace();
    if (const std::string e = read_seed(*args.seed, *seed); !e.empty()) return fail(e);
  }
  SweepPlan plan;
  if (const std::string e = make_plan(std::move(vary), samples, seed, plan); !e.empty()) return fail(e);

  SweepOptions options;
  std::string shard_source;
  if (args.shard) {
    Shard shard;
    if (const std::string e = shard_of_arguments(args, shard, shard_source); !e.empty()) return fail(e);
    // Each shard takes one case of every N: more shards than cases would
    // leave some empty, and a merge of N shard files needs N to be at most
    // the cases (which is what bounds it).
    if (shard.count > plan.cases())
      return fail("--shard " + (args.shard ? *args.shard : std::string()) + ": " + integer_text(shard.count) +
                  " shards for a study of " + integer_text(plan.cases()) +
                  (plan.cases() == 1 ? " case" : " cases") + ": at most one shard a case");
    options.shard = shard;
  }
  options.jobs = usable_cores();
  if (args.jobs) {
    if (const std::string e = read_jobs(*args.jobs, options.jobs); !e.empty()) return fail(e);
  }
  if (args.tables && args.tables->empty()) return fail("--tables '': the folder's name is empty");
  if (args.output && args.output->empty()) return fail("-o '': the file's name is empty");
  if (args.tables) options.tables = path_from_argument(*args.tables);
  options.keep_results = args.keep_results;

  const CaseFolder folder = case_folder(args.dir, {kParamFileName});
  if (!folder.problem.empty()) return fail(folder.problem);
  const fs::path& dir = folder.dir;
  std::string base;
  if (const Status read = read_table_bytes(dir / kParamFileName, base); !read) return fail(read.message());
  fs::path results = args.output ? path_from_argument(*args.output) : dir / kSweepResultsName;
  const SweepCases cases(plan, std::move(base), args.settings);
  // The base table's warnings, as run gives them, but for the value cells
  // of the fields varied, which no case reads; --strict refuses the table
  // before anything is written.
  const std::vector<Warning> warnings = cases.base_warnings();
  print_table_warnings(dir, warnings);
  if (args.strict && !warnings.empty()) return fail(sweep_strict_text(display(dir / kParamFileName), warnings.size()));
  std::string shard_text_line;  // "shard K of N (SOURCE): "
  options.study = study_lines(cases, std::string(kProgram) + " " + SERVOSIM_VERSION);
  if (options.shard) {
    results = shard_file_name(results, *options.shard);
    shard_text_line = shard_text(*options.shard) + (shard_source.empty() ? "" : " (" + shard_source + ")") + ": ";
    if (args.skip_done) {
      ShardPiece done;
      const std::string e = read_shard_file(results, done);
      if (e.empty() && done.study == options.study && done.shard == *options.shard) {
        print(shard_text_line + display(results) + " is complete already: left alone (--skip-done)\n");
        return 0;
      }
      std::error_code ec;
      if (fs::exists(results, ec)) {
        const std::string why = !e.empty() ? e : done.study != options.study ? "of another study" : "of another shard";
        print_error(std::string(kProgram) + ": " + display(results) + ": " + why + ": running " +
                    shard_text(*options.shard) + " again\n");
      }
    }
  }

  if (const std::string e = output_is_input(results, {dir / kParamFileName}); !e.empty()) return fail(e);
  if (args.output) {
    if (const std::string e = csv_name_problem(*args.output); !e.empty()) return fail(e);
  }
  if (!options.tables.empty()) {
    // Case folders go under the tables folder: never over the base table.
    std::error_code ec;
    const fs::path base_folder = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
    if (display(base_folder.filename()).rfind("case-", 0) == 0 && same_file(base_folder.parent_path(), options.tables))
      return fail(display(options.tables) + ": the case folders would replace the base table " +
                  display(dir / kParamFileName) + ": nothing written");
  }

  // The finished cases of a sweep that does not end stay in the partial
  // file, which --resume continues; without --resume one is not replaced.
  // Results that go to a device or a stream (-o /dev/null, -o /dev/stdout)
  // have none: nothing is written beside a device.
  std::error_code status_ec;
  const fs::file_type kind = fs::status(results, status_ec).type();
  if (kind != fs::file_type::character && kind != fs::file_type::fifo) options.partial = partial_file_name(results);
  const std::int64_t rows = options.shard ? shard_size(*options.shard, plan.cases()) : plan.cases();
  std::error_code exists_ec;
  if (!options.partial.empty() && held_by_a_live_writer(options.partial)) {
    // A sweep beside this one writes it now: not this one's to continue.
    if (args.resume)
      return fail(display(options.partial) + ": a sweep beside this one is writing it now: not resumed");
    options.partial.clear();
  }
  // One that a sweep beside this one has begun since is left to it too.
  if (!options.partial.empty() && !args.resume && fs::exists(options.partial, exists_ec) &&
      held_by_a_live_writer(options.partial))
    options.partial.clear();
  if (!options.partial.empty() && fs::exists(options.partial, exists_ec)) {
    if (!args.resume)
      return fail(display(options.partial) +
                  ": the finished cases of a sweep that did not end: --resume continues it (or remove it)");
    PartialPiece piece;
    const std::string e = read_partial_file(options.partial, options.study,
                                            options.shard ? &*options.shard : nullptr, rows, cases.csv_header(), piece);
    if (!e.empty()) return fail(display(options.partial) + ": " + e + ": not resumed (remove it to start afresh)");
    options.resume = piece;
  }

  const std::string clear = stderr_is_terminal() ? "\r" + std::string(79, ' ') + "\r" : "";
  on_interrupt(clear + kProgram + ": " + display(results) + ": the sweep was interrupted: no results written\n");
  SweepProgress progress;
  if (options.resume) progress.resumed(options.resume->rows);
  const SweepOutcome outcome = run_sweep(cases, results, options, progress);
  progress.finish();
  const std::string kept = outcome.kept == 0 ? "" :
      ": " + integer_text(outcome.kept) + " of " + integer_text(rows) + " cases kept in " +
      display(options.partial) + " (the same command with --resume continues it)";
  switch (outcome.end) {
    case SweepOutcome::End::stopped:
      if (outcome.kept > 0)
        on_interrupt(clear + kProgram + ": " + display(results) + ": the sweep was interrupted" + kept + "\n");
      end_interrupted();
    case SweepOutcome::End::failed: {
      std::string text = outcome.file.empty() ? outcome.what : display(outcome.file) + ": " + outcome.what;
      if (outcome.error != 0) text += ": " + error_text(outcome.error);
      return fail(text + kept);
    }
    case SweepOutcome::End::complete: break;
  }
  const double seconds = progress.seconds();
  const std::int64_t jobs = std::max<std::int64_t>(1, std::min<std::int64_t>(options.jobs, outcome.rows));
  std::string summary = shard_text_line + integer_text(outcome.rows);
  if (options.shard)
    summary += " of " + integer_text(plan.cases()) + " cases";
  else
    summary += outcome.rows == 1 ? " case" : " cases";
  summary += " written to " + display(results) + " in " + rate_text(seconds) + " s (" +
             rate_text(static_cast<double>(outcome.rows - outcome.resumed) / seconds) + " cases/s, " + integer_text(jobs) +
             (jobs == 1 ? " job)" : " jobs)");
  const std::int64_t not_finite = outcome.not_finite + (options.resume ? options.resume->not_finite : 0);
  if (not_finite > 0) summary += "; " + integer_text(not_finite) + " not finite";
  if (outcome.resumed > 0) summary += "; " + integer_text(outcome.resumed) + " of them resumed from " + display(options.partial);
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
  sub->add_option("--jobs", args->jobs, "Threads that run cases (default: every core this process may use)")
      ->type_name("N");
  CLI::Option* tables =
      sub->add_option("--tables", args->tables, "Also write each case's IN_FM.txt into OUT/case-000123/")
          ->type_name("OUT");
  sub->add_flag("--keep-results", args->keep_results,
                "With --tables: also write each case's OUT_M.xls there, as main2_2 does")
      ->needs(tables);
  add_metrics_settings(*sub, args->settings);
  sub->add_flag("--strict", args->strict,
                "Refuse a base table with any warning (as run --strict does): exit status 1, nothing written");
  CLI::Option* shard =
      sub->add_option("--shard", args->shard,
                      "Run only shard K of N (K from 0) and write FILE.shard-K-of-N, for sweep merge; auto: K "
                      "(and N) from the array index of Slurm, a Kubernetes Indexed Job or AWS Batch")
          ->type_name("K/N|auto");
  sub->add_option("--shards", args->shards,
                  "With --shard auto: the number of shards (needed for Kubernetes and AWS Batch; under Slurm the "
                  "array index is then the shard itself)")
      ->type_name("N")
      ->needs(shard);
  sub->add_flag("--resume", args->resume,
                "Continue the sweep that FILE.partial holds the finished cases of (one that did not end: Ctrl-C, "
                "a time limit, a lost node): the same bytes as a sweep that ran through");
  sub->add_flag("--skip-done", args->skip_done,
                "With --shard: leave a complete shard file of the same study alone (a failed array can be "
                "submitted again whole)")
      ->needs(shard);
  // The metrics named as the library lists them.
  std::vector<std::string> metrics;
  for (const MetricInfo& m : kMetrics) metrics.push_back(std::string(m.name));
  sub->footer(
      wrapped("Each case is the library's own run of a table: the base table with the case's values written into "
              "their cells, read as main2_2 reads it and run on a fresh state, without a results table. The cases "
              "are every combination of the --vary values (times --samples), the last --vary varying fastest. "
              "Writes FILE, CSV: case, the fields varied, then the loop metrics " +
                  word_list(metrics, "and") +
                  " (empty where a metric has no value), the same bytes for any --jobs; only when complete. "
                  "First it prints the base table's warnings as run does (but for the cells of the fields varied); "
                  "--strict refuses a table with any, writing nothing. "
                  "On a terminal it shows its progress; Ctrl-C (or SIGTERM) stops it and leaves no results, but the "
                  "finished cases in FILE.partial (never a file that looks like the results): the same command with "
                  "--resume continues from there and writes the same bytes as a sweep that ran through.",
              kTextWidth, 0) +
      "\n"
      "With --shard K/N it runs the cases c of shard K only (one of every N consecutive cases, balanced to\n"
      "within one case) and writes them to FILE.shard-K-of-N with what identifies the study;\n"
      "servosim sweep merge -o FILE puts the N shard files together into the bytes the whole sweep writes.\n"
      "\n"
      "Examples:\n"
      "  servosim sweep examples/limit-cycle --vary OFS=0:200:5 --vary KD=0.005:0.5:5:log\n"
      "  servosim sweep case --vary 'FR=uniform(80,120)' --vary 'KP=normal(2,0.1)' --samples 1000 -o tol.csv\n"
      "  servosim sweep case --vary KP=1,2,4 --tables cases --keep-results\n"
      "  servosim sweep case --vary KP=1:5:1000 -o study.csv --shard auto --skip-done   (in an array job)\n"
      "\n"
      "Exit status: 0 when every case is written (those that diverge too); 1 on a failure (one line on\n"
      "stderr, no results).");
  CLI::App* merge = setup_sweep_merge(*sub, status);
  sub->callback([args, merge, &status] {
    if (!merge->parsed()) status = sweep(*args);
  });
}

}  // namespace servosim::cli
