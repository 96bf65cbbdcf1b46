// servosim tune [DIR] --vary NAME=LO:HI[:log]... --minimize METRIC
//               [--subject-to 'METRIC<=V'...] [--robust NAME=DIST... --samples N
//               [--quantile Q | --worst] [--seed S]] [--budget N] [--jobs N] [-o FILE]
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "interrupt.h"
#include "metrics_report.h"
#include "platform.h"
#include "report.h"
#include "study_cli.h"

namespace servosim::cli {
namespace tune_cli {

namespace fs = std::filesystem;

inline constexpr const char* kTuneResultsName = "tune.csv";
inline constexpr const char* kTunedFolder = "tuned";

// Filled by the option parser and read by tune() once parsing is done. The optional texts stay
// unset when their option is not given, so an absent --seed differs from one given as 0.
struct Arguments {
  SearchArguments search;
  std::string minimize;
  std::vector<std::string> subject_to, robust;
  std::optional<std::string> samples, seed, quantile;
  // Not among the texts handed to read_tune_texts: the worst draw is already the default, so the
  // flag's work is to rule out --quantile.
  bool worst = false;
  MetricsSettings settings;
};

// Runs one search from the parsed options to the exit status. Request, table and warnings are
// dealt with first, each returning at its first failure, so a bad request costs no simulation.
int tune(const Arguments& args) {
  TuneRequest r;
  // Must come before read_tune_texts, which fills the same request: set later, it would overwrite
  // a count read there.
  r.jobs = usable_cores();
  const TuneTexts texts{texts_of(args.search), args.minimize, args.subject_to, args.robust,
                        args.samples, args.seed, args.quantile};
  if (const std::string e = read_tune_texts(texts, r); !e.empty()) return fail(e);
  r.settings = args.settings;

  const CaseFolder folder = case_folder(args.search.dir, {kParamFileName});
  if (!folder.problem.empty()) return fail(folder.problem);
  if (const std::string e = read_whole_file(folder.dir / kParamFileName, r.base); !e.empty()) return fail(e);
  // Needs the base table as well as the options, so it follows the file read.
  if (const std::string e = check_tune(r); !e.empty()) return fail(e);
  // Searched and --robust fields both get new values in the cases, so the base table's warnings
  // about their cells do not count.
  std::vector<const ParamRow*> varied;
  for (const SearchField& f : r.fields) varied.push_back(f.row);
  for (const Vary& v : r.robust) varied.push_back(v.row);
  // A negative result means go on; zero or more is an exit status to return at once.
  if (const int s = base_table_warnings(folder.dir, r.base, varied, args.search.strict); s >= 0) return s;

  // Without -o the CSV goes into the case folder; a given path is not joined to that folder. The
  // tuned table goes under the case folder either way.
  const fs::path results = args.search.output.empty() ? folder.dir / kTuneResultsName : path_from_argument(args.search.output);
  const fs::path tuned = folder.dir / kTunedFolder;
  // Set before the search starts, so that an interrupt during the run finds its message ready.
  on_interrupt(std::string(kProgram) + ": " + display(results) + ": the search was interrupted: nothing written\n");
  SearchProgress progress(std::string(kMetrics[r.objective].name));
  const StudyOutcome o = run_tune(r, results, progress);
  // Ends the progress display before any result or error is printed; its elapsed time is still
  // read below.
  progress.finish();
  const std::string ran = integer_text(o.cases) + " cases (" + integer_text(o.candidates) + " candidates, " +
                          integer_text(o.rounds) + " rounds) in " + seconds_text(progress.seconds());
  // Only a complete search goes on past this switch to write the tuned table.
  switch (o.end) {
    case StudyOutcome::End::stopped: end_interrupted();
    case StudyOutcome::End::failed: {
      std::string text = o.file.empty() ? o.what : display(o.file) + ": " + o.what;
      if (o.error != 0) text += ": " + error_text(o.error);
      return fail(text);
    }
    // Kept apart from a failure: the search ran and its CSV stands, so the status is
    // kNoFeasibleCase and the message says where to look.
    case StudyOutcome::End::infeasible:
      print_error(std::string(kProgram) + ": no case satisfies " + constraints_text(r) + ": " + ran + ", written to " +
                  display(results) + "; no table written\n");
      return kNoFeasibleCase;
    case StudyOutcome::End::complete: break;
  }
  if (const std::string e = write_table(tuned, o.table); !e.empty()) return fail(e);
  // Stays empty without --robust, where a candidate has no draws to judge; otherwise it reads,
  // say, " (the worst of 8 draws)".
  std::string judged;
  if (!r.robust.empty())
    judged = r.worst ? " (the worst of " + integer_text(r.samples) + " draws)"
                     : " (quantile " + real_text(r.quantile) + " of " + integer_text(r.samples) + " draws)";
  print("tuned " + values_text(r.fields, o.values) + ": " + std::string(kMetrics[r.objective].name) + " " +
        real_text(o.value) + judged + ", candidate " + integer_text(o.best) + (o.budget_spent ? " when the budget ran out" : "") +
        "; " + ran + "; " + display(tuned / kParamFileName) + ", " + display(results) + "\n");
  return 0;
}

}  // namespace tune_cli

// Only declares the options; the search itself runs from the callback, which stores its result in
// `status`, so that variable must outlive the parse.
void setup_tune(CLI::App& app, int& status) {
  using namespace tune_cli;
  // The options keep references to these fields and are filled after this function has returned.
  // The callback's copy of the pointer keeps them alive until then.
  auto args = std::make_shared<tune_cli::Arguments>();
  CLI::App* sub = app.add_subcommand(
      "tune",
      "Search the varied fields for the case that minimises a loop metric, subject to limits on others, "
      "optionally over tolerance draws of other fields");
  // The refine default is read from a fresh SearchSettings, so a change there needs no second edit
  // here.
  add_search_options(*sub, args->search, kTuneResultsName, SearchSettings{}.refine);
  sub->add_option("--minimize", args->minimize, "The metric to minimise (one of the sweep's metrics)")
      ->type_name("METRIC")
      ->required();
  sub->add_option("--subject-to", args->subject_to,
                  "METRIC<=V or METRIC>=V: a case is feasible only when the metric has a value within it")
      ->type_name("'METRIC<=V'");
  sub->add_option("--robust", args->robust,
                  "NAME=uniform(a,b) or NAME=normal(m,sd): judge each candidate over --samples draws of this field "
                  "(the same draws for every candidate)")
      ->type_name("NAME=DIST");
  sub->add_option("--samples", args->samples, "Draws of the --robust fields for each candidate")->type_name("N");
  sub->add_option("--seed", args->seed, "The seed of the draws (default 0)")->type_name("S");
  // Kept so that --worst can name it below; the parser then refuses the two together, in either
  // order.
  CLI::Option* quantile =
      sub->add_option("--quantile", args->quantile, "Judge a candidate by this quantile of its draws' objective")
          ->type_name("Q");
  sub->add_flag("--worst", args->worst, "Judge a candidate by its worst draw (the default)")->excludes(quantile);
  add_metrics_settings(*sub, args->settings);
  sub->footer(
      "Each case is a sweep's case: the base table with the case's values in their cells, run on a fresh\n"
      "state. The search: a coarse grid, then compass searches with halving steps from its best points,\n"
      "on a lattice of each field's range (docs/tune.md). The same bytes for any --jobs and on every build.\n"
      "Writes FILE (default DIR/tune.csv): every case run, the sweep's columns, then round, candidate,\n"
      "feasible and objective; and DIR/tuned/IN_FM.txt, the base table with the best values.\n"
      "\n"
      "Example:\n"
      "  servosim tune examples/limit-cycle --vary KP=0.5:8 --vary KD=0.002:0.2:log --vary OFS=0:200 \\\n"
      "      --minimize settle_s --subject-to 'max_abs_A<=3' --robust FR=uniform(80,120) --samples 8\n"
      "\n"
      "First it prints the base table's warnings as run does (but for the cells of the fields varied);\n"
      "--strict refuses a table with any, writing nothing.\n"
      "\n"
      "Exit status: 0 with a feasible case; 3 when no case satisfies the constraints (the CSV of what ran\n"
      "is written, no table); 1 on a failure (one line on stderr, nothing written).");
  sub->callback([args, &status] { status = tune(*args); });
}

}  // namespace servosim::cli
