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

// The one line that reports a finished run.
std::string run_summary(std::int64_t rows, const std::filesystem::path& file, std::string_view time,
                        std::string_view displacement, std::string_view current,
                        std::string_view velocity);

}  // namespace servosim::cli
