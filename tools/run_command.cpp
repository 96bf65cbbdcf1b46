// servosim run [DIR] [--lib PATH]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "core/file_io.h"
#include "core/sim_state.h"
#include "host_library.h"
#include "params/convert.h"
#include "params/params.h"
#include "platform.h"
#include "results_table.h"
#include "run/format.h"
#include "run/run.h"
#include "text.h"
#include "value_warnings.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A progress line on stderr, shown only once a run has taken a second and
// rewritten in place at most a few times a second.
class Progress final : public RunObserver {
 public:
  void periods_done(std::int32_t done, std::int32_t total) override {
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = now;
    const std::int64_t percent = total > 0 ? static_cast<std::int64_t>(done) * 100 / total : 100;
    std::string line(1, '\r');
    line += kProgram;
    line += ": " + integer_text(done) + " of " + integer_text(total) + " periods (" + integer_text(percent) + "%)";
    width_ = line.size();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  // Clears the progress line, if one was shown.
  void finish() {
    if (width_ == 0) return;
    std::string blank(width_ + 1, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
    width_ = 0;
  }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_{};
  std::size_t width_ = 0;
};

// One line on stderr for each value of the table that leaves the results
// without meaning, and for results that are not finite: the run itself
// succeeded, so these are warnings, not failures.
void warn_about(const fs::path& dir, const ParamValues& values, bool finite_end) {
  std::vector<std::string> warnings[kValueRows];
  check_values(values, warnings);
  std::string text;
  for (const auto& row : warnings)
    for (const std::string& w : row) text += std::string(kProgram) + ": " + display(dir / kParamFileName) + ": warning: " + w + "\n";
  if (!finite_end)
    text += std::string(kProgram) + ": " + display(dir / kResultsFileName) +
            ": warning: the last row holds values that are not finite\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool finite(double v) { return v - v == 0.0; }

std::string fixed6(double value) {
  char buffer[kFixed6MaxChars];
  return std::string(buffer, format_fixed6(value, buffer));
}

int run_built_in(const fs::path& dir) {
  // A zero-filled block, as in a freshly loaded library.
  SimState s{};
  Progress progress;
  const Status status = run_in(s, dir, stderr_is_terminal() ? &progress : nullptr);
  progress.finish();
  if (!status) return fail(status.message());
  const std::string line = run_summary(rows_for(s.NSTEP, s.NOUT), dir / kResultsFileName, fixed6(s.T),
                                       fixed6(s.Y[0]), fixed6(s.IC), fixed6(s.Y[1])) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // The run leaves the table's settings in the block; only those matter here.
  ParamValues values{};
  values.RES = s.RES;
  values.MASS = s.MASS;
  values.DT = s.DT;
  values.NSTEP = s.NSTEP;
  values.NOUT = s.NOUT;
  warn_about(dir, values, finite(s.T) && finite(s.Y[0]) && finite(s.IC) && finite(s.Y[1]));
  return 0;
}

// The library reports nothing, so what it would fail on is looked at
// first: the table must be readable and the results table writable.
Status preflight(const fs::path& table, const fs::path& results, ParamValues& values) {
  ValueCells cells;
  Status status = read_cells(table, cells);
  if (!status) return status;
  values = convert_cells(cells);

  std::error_code ec;
  if (fs::is_directory(results, ec)) return {Status::Code::output_create, results, EISDIR};
  const bool existed = fs::exists(fs::symlink_status(results, ec));
  errno = 0;
  // Appending opens for writing without changing what is there.
  std::FILE* f = open_file(results, "ab");
  if (f == nullptr) return {Status::Code::output_create, results, errno != 0 ? errno : EIO};
  std::fclose(f);
  if (!existed) remove_file(results);
  return {};
}

int run_library(const fs::path& library, const fs::path& dir) {
  const fs::path results = dir / kResultsFileName;
  ParamValues values{};
  const Status status = preflight(dir / kParamFileName, results, values);
  if (!status) return fail(status.message());

  const std::string error = call_main2_2(library, dir);
  if (!error.empty()) return fail(error);

  std::error_code ec;
  if (!fs::is_regular_file(results, ec)) return fail(display(results) + ": the library wrote no results table");
  std::int64_t rows = 0;
  std::string last[4];
  const std::string problem = read_results(results, [&](const ResultsRow& row) {
    ++rows;
    for (int k = 0; k < 4; ++k) last[k].assign(row.text[k]);
  });
  if (!problem.empty()) return fail(problem);
  if (rows == 0) return fail(display(results) + ": the library wrote a results table without rows");
  // A results table left from an earlier run has the wrong number of rows
  // more often than not; with NOUT 0 the count is the library's own choice.
  const std::int64_t expected = rows_for(values.NSTEP, values.NOUT);
  if (values.NOUT != 0 && rows != expected)
    return fail(display(results) + ": the library wrote " + integer_text(rows) + " rows where the table asks for " +
                integer_text(expected));
  const std::string line = run_summary(rows, results, last[0], last[1], last[2], last[3]) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  bool finite_end = true;
  for (const std::string& cell : last) finite_end = finite_end && finite(parse_real(cell.c_str()));
  warn_about(dir, values, finite_end);
  return 0;
}

}  // namespace

int run_command(const RunOptions& options) {
  return options.library ? run_library(*options.library, options.dir) : run_built_in(options.dir);
}

}  // namespace servosim::cli
