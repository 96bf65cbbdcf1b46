// servosim run [DIR] [--lib PATH] [--strict] [--metrics]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "host_library.h"
#include "interrupt.h"
#include "metrics_report.h"
#include "platform.h"
#include "progress_line.h"
#include "report.h"
#include "results_table.h"
#include "table_warnings.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

// Stops the run at a Ctrl-C; on a terminal, how far it has come.
class RunProgress final : public RunObserver {
 public:
  bool periods_done(std::int32_t done, std::int32_t total) override {
    if (interrupted()) return false;
    if (line_.due()) {
      const std::int64_t percent = total > 0 ? static_cast<std::int64_t>(done) * 100 / total : 100;
      line_.show(integer_text(done) + " of " + integer_text(total) + " periods (" + integer_text(percent) + "%)");
    }
    return true;
  }

  void finish() { line_.clear(); }

 private:
  ProgressLine line_;
};

// Results that are not finite, after a run that succeeded: a warning, not
// a failure.
void warn_not_finite(const fs::path& dir, bool finite_end) {
  if (!finite_end)
    print_error(std::string(kProgram) + ": " + display(dir / kResultsFileName) +
                ": warning: the last row holds values that are not finite\n");
}

std::string fixed6(double value) {
  char buffer[kFixed6MaxChars];
  return std::string(buffer, format_fixed6(value, buffer));
}

// The built-in run's observer: warns about the table once read (and
// declines it under --strict when there is anything to warn about), then
// follows the run.
class BuiltInRun final : public RunObserver {
 public:
  BuiltInRun(const fs::path& dir, bool strict) : dir_(dir), strict_(strict) {}

  bool table_read(const ParamTable& table) override {
    if (interrupted()) return false;
    const std::vector<Warning> warnings = diagnose(table);
    warnings_ = warnings.size();
    print_table_warnings(dir_, warnings);
    return !(strict_ && warnings_ != 0);
  }
  bool periods_done(std::int32_t done, std::int32_t total) override { return progress_.periods_done(done, total); }
  // A Ctrl-C during a run too short for a report, or during the last rows.
  bool finishing() override { return !interrupted(); }

  RunProgress& progress() { return progress_; }
  std::size_t warnings() const { return warnings_; }

 private:
  fs::path dir_;
  bool strict_;
  RunProgress progress_;
  std::size_t warnings_ = 0;
};

int run_built_in(const fs::path& dir, bool strict, const MetricsRequest& metrics) {
  // A zero-filled block, as in a freshly loaded library.
  SimState s{};
  BuiltInRun observer(dir, strict);
  ParamTable table;
  const Status status = run_in(s, dir, &observer, &table);
  observer.progress().finish();
  if (status.code == Status::Code::interrupted || interrupted()) {
    // A signal after the table took its name: it goes, as the line says.
    if (status) remove_file(dir / kResultsFileName);
    end_interrupted();
  }
  if (status.code == Status::Code::declined)
    return strict_failure(dir, observer.warnings(), "no results table written");
  if (!status) return fail(status.message());
  print(run_summary(rows_for(s.NSTEP, s.NOUT), dir / kResultsFileName, fixed6(s.T), fixed6(s.Y[0]),
                    fixed6(s.IC), fixed6(s.Y[1])) +
        "\n");
  warn_not_finite(dir, std::isfinite(s.T) && std::isfinite(s.Y[0]) && std::isfinite(s.IC) && std::isfinite(s.Y[1]));
  return print_metrics(metrics, dir / kResultsFileName, table, s);
}

// Why a run in `dir` could not write its results table, as far as the host
// can tell beforehand: OUT_M.xls a folder or not writable, or the folder
// refusing a new file. A probe in the library's own way: the temporary
// file it would write, created and removed.
Status results_writable(const fs::path& results) {
  const int file = probe_writable(results);
  if (file != 0 && file != ENOENT) return {Status::Code::output_create, results, file};
  WholeFile probe;
  if (const int folder = probe.open(results, {Durability::atomic, false}); folder != 0)
    return {Status::Code::output_create, results, folder};
  return {};
}

// The progress of a library's run, which says nothing itself, from the
// growth of the temporary results table it writes: bytes written of the
// size expected.
class GrowthWatch {
 public:
  GrowthWatch(const fs::path& results, std::int64_t expected) : results_(results), expected_(expected) {}

  void tick() {
    if (!line_.due()) return;
    const std::vector<fs::path> temporaries = temporaries_of_this_process(results_);
    if (temporaries.empty()) return;
    std::error_code ec;
    const auto size = fs::file_size(temporaries.front(), ec);
    if (ec) return;
    const auto written = static_cast<std::int64_t>(size);
    std::string text = amount(written);
    if (expected_ > 0) {
      const std::int64_t percent = std::min<std::int64_t>(99, written * 100 / expected_);
      text += " of " + size_text(expected_) + " written (" + integer_text(percent) + "%)";
    } else {
      text += " written";
    }
    line_.show(text);
  }

  void finish() { line_.clear(); }

  // A Ctrl-C is seen within this time.
  static constexpr int kPeriodMs = 10;

 private:
  // "412 MB", without the "about" of an estimate.
  static std::string amount(std::int64_t bytes) {
    const std::string text = size_text(bytes);
    return text.rfind("about ", 0) == 0 ? text.substr(6) : text;
  }

  fs::path results_;  // absolute: the library's run changes the working folder
  std::int64_t expected_;
  ProgressLine line_;
};

int run_library(const fs::path& library, const fs::path& dir, bool strict) {
  const fs::path results = dir / kResultsFileName;
  // The library reports nothing, so what it may fail on is looked at
  // first, to say why when it writes no table. It is called all the same
  // (a failed call removes the results table of an earlier one), unless
  // the table is a device or a FIFO, which an older library would wait on.
  // As the library does first (so also when it cannot be loaded, or the
  // run is killed while the table is read).
  const Status earlier = remove_earlier_results(results);
  ParamTable table;
  const Status read = read_table(dir / kParamFileName, table);
  if (read.code == Status::Code::input_not_file) return fail(read.message());
  if (read) {
    const std::vector<Warning> warnings = diagnose(table);
    print_table_warnings(dir, warnings);
    if (strict && !warnings.empty()) {
      // As for any failed run: no results table, not even an earlier one
      // (unless it may not be written, as the library leaves it then).
      remove_leftovers(results);
      return strict_failure(dir, warnings.size(), "no results table written");
    }
  }
  const Status writable = read ? results_writable(results) : Status{};
  if (interrupted()) end_interrupted_now();

  // main2_2 cannot be stopped: at a Ctrl-C during the call the watcher
  // removes what the call had begun to write and ends the program.
  std::error_code ec;
  const fs::path absolute = fs::absolute(results, ec);
  const fs::path watched = ec ? results : absolute;
  GrowthWatch watch(watched, read ? results_bytes_estimate(table.values) : 0);
  std::string error;
  run_watched([&] { error = call_main2_2(library, dir); },
              [&] {
                if (interrupted()) {
                  for (const fs::path& t : temporaries_of_this_process(watched)) remove_file(t);
                  end_interrupted_now();
                }
                watch.tick();
              },
              GrowthWatch::kPeriodMs);
  watch.finish();
  if (interrupted()) {
    remove_file(results);
    end_interrupted_now();
  }
  if (!error.empty()) return fail(error);

  const bool written = fs::is_regular_file(results, ec);
  if (!read) {
    // A library that leaves the table of an earlier call in place says
    // nothing either: the table is not this call's.
    return fail(read.message());
  }
  // Nor can a table that may not be written, or not removed, be this call's.
  if (!writable) return fail(writable.message());
  if (!earlier) return fail(earlier.message());
  if (!written) return fail(display(results) + ": the library wrote no results table");
  ResultsSummary summary;
  if (const std::string problem = summarize_results(results, summary); !problem.empty()) return fail(problem);
  if (summary.rows == 0) return fail(display(results) + ": the library wrote a results table without rows");
  // A results table left from an earlier run has the wrong number of rows
  // more often than not; with NOUT 0 the count is the library's own choice.
  const std::int64_t expected = rows_for(table.values.NSTEP, table.values.NOUT);
  if (table.values.NOUT != 0 && summary.rows != expected)
    return fail(display(results) + ": the library wrote " + integer_text(summary.rows) +
                " rows where the table asks for " + integer_text(expected));
  print(run_summary(summary.rows, results, summary.last[0], summary.last[1], summary.last[2], summary.last[3]) +
        "\n");
  warn_not_finite(dir, summary.finite);
  return 0;
}

}  // namespace

void setup_run(CLI::App& app, int& status) {
  struct Arguments {
    std::string dir;      // empty: the current folder
    std::string library;  // --lib; empty: the built-in core
    bool strict = false;
  };
  auto args = std::make_shared<Arguments>();
  CLI::App* run = app.add_subcommand("run", "Run the simulation: DIR/IN_FM.txt -> DIR/OUT_M.xls");
  run->add_option("DIR", args->dir, "Folder holding IN_FM.txt, or IN_FM.txt itself (default: the current folder)");
  run->add_option("--lib", args->library,
                  "Run through this shared library's main2_2 (libservosim.so, servosim.dll) "
                  "instead of the built-in core, loaded as a host loads it");
  const std::shared_ptr<MetricsRequest> metrics = add_metrics_options(*run);
  run->add_flag("--strict", args->strict,
                "Refuse a table that servosim check warns about: exit status 1 and no results table");
  run->footer(
      "Reads the parameter table DIR/IN_FM.txt and writes the results table DIR/OUT_M.xls: the header and a\n"
      "row of time (s), displacement (mm), current (A) and velocity (mm/s) every NOUT periods, the same bytes\n"
      "as the library's main2_2 writes. Prints one summary line on stdout. Before the run, the warnings that\n"
      "servosim check gives go to stderr (past three, their number), as does a warning when the last row is\n"
      "not finite; the run still succeeds. On a terminal a run longer than a second shows its progress;\n"
      "Ctrl-C stops it and leaves no results table.\n"
      "\n"
      "Examples:\n"
      "  servosim run examples/step-response\n"
      "  servosim run examples/step-response/IN_FM.txt --strict\n"
      "  servosim run case --lib build/default/src/libservosim.so\n"
      "\n"
      "Exit status: 0 on success; 1 on a failure (one line on stderr, no results table).");
  run->callback([args, metrics, &status] {
    const CaseFolder folder = case_folder(args->dir, {kParamFileName});
    if (!folder.problem.empty()) {
      status = fail(folder.problem);
      return;
    }
    const fs::path& dir = folder.dir;
    const fs::path results = dir / kResultsFileName;
    // On a terminal the line first clears a progress line.
    const std::string clear = stderr_is_terminal() ? "\r" + std::string(79, ' ') + "\r" : "";
    // Named absolutely: the library's run changes the working folder.
    std::error_code ec;
    const fs::path absolute = fs::absolute(results, ec);
    on_interrupt(clear + kProgram + ": " + Status{Status::Code::interrupted, results, 0}.message() + "\n",
                 {ec ? results : absolute});
    status = args->library.empty() ? run_built_in(dir, args->strict, *metrics)
                                   : run_library(path_from_argument(args->library), dir, args->strict);
  });
}

}  // namespace servosim::cli
