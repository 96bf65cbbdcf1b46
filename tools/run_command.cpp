// servosim run [DIR] [--lib PATH] [--metrics]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "commands.h"
#include "engine.h"
#include "host_library.h"
#include "interrupt.h"
#include "metrics_report.h"
#include "platform.h"
#include "report.h"
#include "results_table.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stops the run at a Ctrl-C; on a terminal, a progress line on stderr,
// shown only once a run has taken a second and rewritten in place at most a
// few times a second.
class Progress final : public RunObserver {
 public:
  explicit Progress(bool shown) : shown_on_terminal_(shown) {}

  bool periods_done(std::int32_t done, std::int32_t total) override {
    if (interrupted()) return false;
    if (!shown_on_terminal_) return true;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return true;
    shown_ = now;
    const std::int64_t percent = total > 0 ? static_cast<std::int64_t>(done) * 100 / total : 100;
    std::string line(1, '\r');
    line += kProgram;
    line += ": " + integer_text(done) + " of " + integer_text(total) + " periods (" + integer_text(percent) + "%)";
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

 private:
  bool shown_on_terminal_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_{};
  std::size_t width_ = 0;
};

// One line on stderr for each value of the table that leaves the results
// without meaning, and for results that are not finite: the run itself
// succeeded, so these are warnings, not failures.
void warn_about(const fs::path& dir, const ParamTable& table, bool finite_end) {
  std::string text;
  for (const Warning& w : value_warnings(table.values))
    text += std::string(kProgram) + ": " + display(dir / kParamFileName) + ": warning: " + w.text + "\n";
  if (!finite_end)
    text += std::string(kProgram) + ": " + display(dir / kResultsFileName) +
            ": warning: the last row holds values that are not finite\n";
  print_error(text);
}

std::string fixed6(double value) {
  char buffer[kFixed6MaxChars];
  return std::string(buffer, format_fixed6(value, buffer));
}

int run_built_in(const fs::path& dir, const MetricsRequest& metrics) {
  // A zero-filled block, as in a freshly loaded library.
  SimState s{};
  ParamTable table;
  Progress progress(stderr_is_terminal());
  const Status status = run_in(s, dir, &progress, &table);
  progress.finish();
  if (status.code == Status::Code::interrupted) end_interrupted();
  if (!status) return fail(status.message());
  print(run_summary(rows_for(s.NSTEP, s.NOUT), dir / kResultsFileName, fixed6(s.T), fixed6(s.Y[0]),
                    fixed6(s.IC), fixed6(s.Y[1])) +
        "\n");
  warn_about(dir, table,
             std::isfinite(s.T) && std::isfinite(s.Y[0]) && std::isfinite(s.IC) && std::isfinite(s.Y[1]));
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
  if (const int folder = probe.open(results); folder != 0) return {Status::Code::output_create, results, folder};
  return {};
}

int run_library(const fs::path& library, const fs::path& dir) {
  const fs::path results = dir / kResultsFileName;
  // The library reports nothing, so what it may fail on is looked at
  // first, to say why when it writes no table. It is called all the same:
  // a failed call removes the results table of an earlier one.
  ParamTable table;
  const Status read = read_table(dir / kParamFileName, table);
  const Status writable = read ? results_writable(results) : Status{};

  // main2_2 cannot be stopped: a Ctrl-C during the call ends the program
  // at once, and takes with it what the call had begun to write.
  cooperative(false);
  const std::string error = call_main2_2(library, dir);
  cooperative(true);
  if (!error.empty()) return fail(error);

  std::error_code ec;
  const bool written = fs::is_regular_file(results, ec);
  if (!read) {
    // A library that leaves the table of an earlier call in place says
    // nothing either: the table is not this call's.
    return fail(read.message());
  }
  // Nor can a table that may not be written be this call's.
  if (!writable) return fail(writable.message());
  if (!written) return fail(display(results) + ": the library wrote no results table");
  std::int64_t rows = 0;
  std::string last[4];
  bool finite_end = true;
  const std::string problem = read_results(results, [&](const ResultsRow& row) {
    ++rows;
    finite_end = true;
    for (int k = 0; k < 4; ++k) {
      last[k].assign(row.text[k]);
      finite_end = finite_end && std::isfinite(row.value[k]);
    }
  });
  if (!problem.empty()) return fail(problem);
  if (rows == 0) return fail(display(results) + ": the library wrote a results table without rows");
  // A results table left from an earlier run has the wrong number of rows
  // more often than not; with NOUT 0 the count is the library's own choice.
  const std::int64_t expected = rows_for(table.values.NSTEP, table.values.NOUT);
  if (table.values.NOUT != 0 && rows != expected)
    return fail(display(results) + ": the library wrote " + integer_text(rows) + " rows where the table asks for " +
                integer_text(expected));
  print(run_summary(rows, results, last[0], last[1], last[2], last[3]) + "\n");
  warn_about(dir, table, finite_end);
  return 0;
}

}  // namespace

void setup_run(CLI::App& app, int& status) {
  struct Arguments {
    std::string dir;      // empty: the current folder
    std::string library;  // --lib; empty: the built-in core
  };
  auto args = std::make_shared<Arguments>();
  CLI::App* run = app.add_subcommand("run", "Run the simulation: DIR/IN_FM.txt -> DIR/OUT_M.xls");
  run->add_option("DIR", args->dir, "Folder holding IN_FM.txt (default: the current folder)");
  run->add_option("--lib", args->library,
                  "Run through this shared library's main2_2 (libservosim.so, servosim.dll) "
                  "instead of the built-in core, loaded as a host loads it");
  const std::shared_ptr<MetricsRequest> metrics = add_metrics_options(*run);
  run->callback([args, metrics, &status] {
    const fs::path dir = path_from_argument(args->dir);
    const fs::path results = dir / kResultsFileName;
    on_interrupt(std::string(kProgram) + ": " + Status{Status::Code::interrupted, results, 0}.message() + "\n",
                 {results, WholeFile::temporary_for(results)});
    status = args->library.empty() ? run_built_in(dir, *metrics)
                                   : run_library(path_from_argument(args->library), dir);
  });
}

}  // namespace servosim::cli
