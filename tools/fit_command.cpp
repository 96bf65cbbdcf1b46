// servosim fit [DIR] --data TRACE --vary NAME=LO:HI[:log]... [--budget N] [--jobs N] [-o FILE]
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "interrupt.h"
#include "platform.h"
#include "report.h"
#include "study_cli.h"

namespace servosim::cli {
namespace fit_cli {

namespace fs = std::filesystem;

inline constexpr const char* kFitResultsName = "fit.csv";
inline constexpr const char* kFittedFolder = "fitted";
// Beside the fitted table: the samples and the fitted run's values at them.
inline constexpr const char* kFitTraceName = "trace.csv";

struct Arguments {
  SearchArguments search;
  std::string data;
};

// Reads and checks the options, the base table and the trace first, so that a mistake in them
// stops the command before a case is run. run_fit then does the search, and the fitted table and
// its trace are written only when the outcome is complete.
int fit(const Arguments& args) {
  FitRequest r;
  // Set before the options are read into the same request, so that it stands as the default for
  // --jobs.
  r.jobs = usable_cores();
  if (const std::string e = read_fit_texts(texts_of(args.search), r); !e.empty()) return fail(e);
  const CaseFolder folder = case_folder(args.search.dir, {kParamFileName});
  if (!folder.problem.empty()) return fail(folder.problem);
  if (const std::string e = read_whole_file(folder.dir / kParamFileName, r.base); !e.empty()) return fail(e);
  // r.base keeps the table's bytes for the search; these decoded values serve only to give DT to
  // the trace file at the end.
  const SimState base = scan_table(reinterpret_cast<const unsigned char*>(r.base.data()), r.base.size()).values;
  const fs::path data = path_from_argument(args.data);
  std::string trace;
  if (const std::string e = read_whole_file(data, trace); !e.empty()) return fail("--data " + e);
  if (const std::string e = read_fit_trace(trace, display(data), r); !e.empty()) return fail(e);
  if (const std::string e = check_fit(r); !e.empty()) return fail(e);
  std::vector<const ParamRow*> varied;
  for (const SearchField& f : r.fields) varied.push_back(f.row);
  // A negative result means to go on; 0 or more is the exit status to return at once.
  if (const int s = base_table_warnings(folder.dir, r.base, varied, args.search.strict); s >= 0) return s;

  const fs::path results = args.search.output.empty() ? folder.dir / kFitResultsName : path_from_argument(args.search.output);
  // -o moves only the search results: the fitted folder stays in the case's folder.
  const fs::path fitted = folder.dir / kFittedFolder;
  // Set up before run_fit, so that an interrupt during the search finds its message ready, with
  // the results path in it.
  on_interrupt(std::string(kProgram) + ": " + display(results) + ": the fit was interrupted: nothing written\n");
  SearchProgress progress("cost");
  const StudyOutcome o = run_fit(r, results, progress);
  progress.finish();
  const std::string ran = integer_text(o.cases) + " cases in " + seconds_text(progress.seconds());
  switch (o.end) {
    case StudyOutcome::End::stopped: end_interrupted();
    case StudyOutcome::End::failed: {
      // The message holds what is known: the file if one is named, the reason, and the system's
      // text if the error number is not 0.
      std::string text = o.file.empty() ? o.what : display(o.file) + ": " + o.what;
      if (o.error != 0) text += ": " + error_text(o.error);
      return fail(text);
    }
    case StudyOutcome::End::infeasible:
      // Not passed to fail, since this outcome has a status of its own: the search ran and its
      // cases are in the results file, but there is no fit to write.
      print_error(std::string(kProgram) + ": no case satisfies the trace: no run stays finite up to its last sample; " +
                  ran + ", written to " + display(results) + "; no table written\n");
      return kNoFeasibleCase;
    case StudyOutcome::End::complete: break;
  }
  // The table goes first: if it cannot be written, no trace is written either, and the search
  // results stay.
  if (const std::string e = write_table(fitted, o.table); !e.empty()) return fail(e);
  if (const std::string e = write_whole_file(fitted / kFitTraceName, trace_csv(r.trace, o.model, base.DT)); !e.empty())
    return fail(e);
  std::string text = "fitted " + values_text(r.fields, o.values) + ": cost " + real_text(o.value) +
                     (r.trace.counts ? " counts^2" : " mm^2") + " over " +
                     integer_text(static_cast<std::int64_t>(r.trace.period.size())) + " samples" +
                     (o.budget_spent ? " when the budget ran out" : "") + "; " + ran + "; " +
                     display(fitted / kParamFileName) + ", " + display(fitted / kFitTraceName) + ", " +
                     display(results) + "\n";
  // With a factor of 2 and a least cost of 10 counts^2, the bound is 2 x 10 + 1 = 21. The added
  // count matters when the least cost is 0: the factor alone would then give a bound of 0, which
  // only other perfect cases could meet.
  text += "  cost within " + real_text(o.bound) + " (" + real_text(kFitFactor) + " x the least + one " +
          (r.trace.counts ? "count" : "count of RES") + " squared) over the cases run:\n";
  // r.fields, o.values and o.ranges share one index. The ranges come from cases that were run, so
  // they are no finer than the points the search tried.
  for (std::size_t j = 0; j < r.fields.size(); ++j)
    text += "  " + std::string(r.fields[j].row->name) + " " + cell_text(*r.fields[j].row, o.values[j]) + " in [" +
            cell_text(*r.fields[j].row, o.ranges[j].first) + ", " + cell_text(*r.fields[j].row, o.ranges[j].second) +
            "]\n";
  print(text);
  return 0;
}

}  // namespace fit_cli

void setup_fit(CLI::App& app, int& status) {
  using namespace fit_cli;
  auto args = std::make_shared<fit_cli::Arguments>();
  CLI::App* sub = app.add_subcommand(
      "fit", "Estimate the varied fields so that the model reproduces a measured trace (least squares)");
  add_search_options(*sub, args->search, kFitResultsName, kFitRefine);
  sub->add_option("--data", args->data,
                  "The trace: an OUT_M.xls, or a CSV with a header naming a time column (s) and a displacement "
                  "(mm) or count column")
      ->type_name("TRACE")
      ->required();
  sub->footer(
      "The cost of a case: the sum over the trace's samples of (model - trace)^2, of the displacement in mm\n"
      "or, for a count column, of the counts. The samples' times must be period starts of the base table's\n"
      "DT (within DT/1000). Only KF/MASS and FR/MASS shape the motion: KF, MASS and FR are never fitted\n"
      "together. The search is tune's (docs/tune.md). Writes FILE (default DIR/fit.csv): every case run;\n"
      "DIR/fitted/IN_FM.txt, the base table with the fitted values; DIR/fitted/trace.csv, the samples beside\n"
      "the fitted run's values (servosim plot FILE draws them under the search); and prints each value with\n"
      "the range over which the cost stays within 2 x its least plus one count squared.\n"
      "\n"
      "Example:\n"
      "  servosim fit axis --data measured.csv --vary FR=0:300 --vary KF=200:2000:log\n"
      "\n"
      "Exit status: 0 with a fit; 3 when no run reaches the trace's last sample; 1 on a failure.");
  // The captured pointer keeps the arguments alive until parsing has filled them. What fit
  // returns, kNoFeasibleCase included, becomes the exit status unchanged.
  sub->callback([args, &status] { status = fit(*args); });
}

}  // namespace servosim::cli
