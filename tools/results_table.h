// Reading a results table OUT_M.xls back: its header line, then rows of
// four numbers (time, displacement, current, velocity).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace servosim::cli {

// The four cells of one row as written, and their values.
struct ResultsRow {
  std::string_view text[4];
  double value[4];
};

// Streams the rows of `file` to `visit` in order. Returns an empty string,
// or "<file>: <what failed>: <reason>" when the file cannot be read or is
// not a results table (wrong header, a row that is not four numbers, a
// last line cut short).
std::string read_results(const std::filesystem::path& file,
                         const std::function<void(const ResultsRow&)>& visit);

// What the summary of a run needs of its results table: the number of
// rows and the last row.
struct ResultsSummary {
  std::int64_t rows = 0;
  std::string last[4];  // the last row's cells as written
  bool finite = true;   // whether its four values are all finite
};

// Reads `file` for its summary without parsing the rows in between: checks
// the header, counts the line ends and parses the last row. Returns an
// empty string, or a message as read_results gives it for a file that
// cannot be read, a wrong header, a last row that is not four numbers or a
// last line cut short. A row between the first and the last that is not
// four numbers goes unnoticed.
std::string summarize_results(const std::filesystem::path& file, ResultsSummary& summary);

// The one line that reports a finished run.
std::string run_summary(std::int64_t rows, const std::filesystem::path& file, std::string_view time,
                        std::string_view displacement, std::string_view current,
                        std::string_view velocity);

}  // namespace servosim::cli
