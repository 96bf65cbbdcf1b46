// The folder of a case from a command's argument: the folder itself, or
// the path of one of its files (DIR/IN_FM.txt, and for plot DIR/OUT_M.xls),
// so that a name the shell completed to the file works as well; and for
// plot, a sweep's results, FILE.csv.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace servosim::cli {

struct CaseFolder {
  std::filesystem::path dir;  // the folder; empty for the current one
  std::string problem;        // empty, or "<argument>: <why it names no folder>"
};

// `argument` as a command takes it (empty: the current folder). A path
// whose last part is one of `files` names the folder that holds it, whether
// or not that file exists; any other path is the folder itself, unless it
// names an existing file, which is a mistake worth saying, as are a file
// named as one of `files` but in other capitals (in_fm.txt), and a path
// ending in .txt or .xls that is nothing at all.
CaseFolder case_folder(const std::string& argument, std::initializer_list<const char*> files);

// The name `servosim sweep` gives its results in the case's folder unless
// told another.
inline constexpr const char* kSweepResultsName = "sweep.csv";

// Whether an argument names a sweep's results rather than a case: a path
// ending in .csv (any case) that is not a folder.
bool names_sweep_results(const std::string& argument);

// Why `argument` cannot name a sweep's results, which are CSV: a name
// with another extension (x.xlsx) would hold CSV under a false name. Empty
// when it can (.csv in any case, or no extension).
std::string csv_name_problem(const std::string& argument);

// Empty, or "<output>: is also an input of this command (<input>): nothing
// written" when `output` names the same file as one of `inputs` (through
// links or other spellings), so that a command never replaces what it reads.
std::string output_is_input(const std::filesystem::path& output, std::initializer_list<std::filesystem::path> inputs);

// The folder as the user would type it again in a command: "" for the
// current folder, quoted when it holds a blank.
std::string folder_argument(const std::filesystem::path& dir);

}  // namespace servosim::cli
