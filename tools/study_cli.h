// What `servosim tune` and `servosim fit` share on the command line: the
// search's options, reading files whole, the progress line with the best
// so far, writing the chosen table into a folder of the case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "progress_line.h"

namespace CLI {
class App;
}

namespace servosim::cli {

// The search's options as typed: --vary, --budget, --grid, --refine,
// --starts, --jobs.
struct SearchArguments {
  std::string dir;
  std::vector<std::string> vary;
  std::string output;
  std::optional<std::string> budget, grid, refine, starts, jobs;
  bool strict = false;
};

// Adds DIR, --vary, -o, --budget, --grid, --refine, --starts, --jobs and
// --strict.
void add_search_options(CLI::App& command, SearchArguments& args, const char* default_output, int default_refine);

// Prints the base table's warnings as run does, but for the value cells of
// `varied` (which no case reads); with --strict a table with any is
// refused. Returns -1 to go on, or the exit status.
int base_table_warnings(const std::filesystem::path& dir, const std::string& base,
                        const std::vector<const ParamRow*>& varied, bool strict);

// The search's options as the library reads them (tune_options.h).
SearchTexts texts_of(const SearchArguments& args);

// A whole number of the command line from `low` up, or null.
std::optional<std::uint64_t> command_number(const std::string& text, std::uint64_t low);

// The bytes of a file, or the message why they cannot be read.
std::string read_whole_file(const std::filesystem::path& file, std::string& bytes);

// Writes `bytes` as `file`, whole or not at all; the empty string or the
// message.
std::string write_whole_file(const std::filesystem::path& file, const std::string& bytes);

// Writes `table` as FOLDER/IN_FM.txt (the folder made if need be), whole
// or not at all; the empty string or the message.
std::string write_table(const std::filesystem::path& folder, const std::string& table);

// The progress of a search on a terminal, with the best so far; Ctrl-C
// stops it.
class SearchProgress final : public StudyObserver {
 public:
  explicit SearchProgress(std::string what) : what_(std::move(what)) {}
  bool round_done(std::int64_t cases, std::int64_t budget, std::int64_t best, bool feasible, double value) override;
  bool stop_now() override;
  void finish() { line_.clear(); }
  double seconds() const { return line_.seconds(); }

 private:
  std::string what_;  // "settle_s", "cost"
  ProgressLine line_;
};

// "1.5 s" for people.
std::string seconds_text(double seconds);

// "KP=2.5 KD=0.03": the fields and their values as a table holds them.
std::string values_text(const std::vector<SearchField>& fields, const std::vector<double>& values);

}  // namespace servosim::cli
