#include "study_cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>

#include "interrupt.h"
#include "platform.h"
#include "report.h"
#include "table_warnings.h"

#include <algorithm>

namespace servosim::cli {

void add_search_options(CLI::App& command, SearchArguments& args, const char* default_output, int default_refine) {
  command.add_option("DIR", args.dir,
                     "Folder holding the base table IN_FM.txt, or IN_FM.txt itself (default: the current folder)");
  command
      .add_option("--vary", args.vary,
                  "NAME=LO:HI or NAME=LO:HI:log: the field NAME searched from LO to HI (on a log scale with :log; "
                  "MODE, NSTEP, NOUT as whole numbers). One --vary per field")
      ->type_name("NAME=LO:HI")
      ->allow_extra_args(false);
  command.add_option("-o,--output", args.output, std::string("Every case run, CSV (default: DIR/") + default_output + ")")
      ->type_name("FILE");
  command.add_option("--budget", args.budget, "Cases to run at most (default: samples x 2000 candidates, or twice the coarse grid, or the whole lattice if smaller)")
      ->type_name("N");
  command.add_option("--grid", args.grid, "Points a side of the coarse grid the search begins with (default 5)")
      ->type_name("G");
  command.add_option("--refine", args.refine,
                     "Halvings of the grid's spacing: the finest step is 1/((G-1) 2^R) of a field's range "
                     "(default " + std::to_string(default_refine) + ")")
      ->type_name("R");
  command.add_option("--starts", args.starts, "Compass searches after each grid, from its best points (default 3)")
      ->type_name("K");
  command.add_option("--jobs", args.jobs, "Threads that run cases (default: every core this process may use)")
      ->type_name("N");
  command.add_flag("--strict", args.strict,
                   "Refuse a base table with any warning (as run --strict does): exit status 1, nothing written");
}

int base_table_warnings(const std::filesystem::path& dir, const std::string& base,
                        const std::vector<const ParamRow*>& varied, bool strict) {
  std::vector<Warning> warnings;
  for (Warning& w : diagnose(scan_table(reinterpret_cast<const unsigned char*>(base.data()), base.size())))
    if (std::find(varied.begin(), varied.end(), w.field) == varied.end()) warnings.push_back(std::move(w));
  print_table_warnings(dir, warnings);
  if (strict && !warnings.empty()) return strict_failure(dir, warnings.size(), "nothing written");
  return -1;
}

std::optional<std::uint64_t> command_number(const std::string& text, std::uint64_t low) {
  return parse_whole(text, low);
}

SearchTexts texts_of(const SearchArguments& args) {
  return {args.vary, args.budget, args.grid, args.refine, args.starts, args.jobs};
}

std::string read_whole_file(const std::filesystem::path& file, std::string& bytes) {
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return display(file) + ": cannot open it: " + error_text(errno != 0 ? errno : ENOENT);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (error != 0) return display(file) + ": cannot read it: " + error_text(error);
  return {};
}

std::string write_whole_file(const std::filesystem::path& file, const std::string& bytes) {
  WholeFile f;
  int error = f.open(file);
  if (error == 0) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.stream()) != bytes.size()) error = errno != 0 ? errno : EIO;
  }
  if (error == 0) error = f.commit();
  if (error != 0) return display(file) + ": cannot write it: " + error_text(error);
  return {};
}

std::string write_table(const std::filesystem::path& folder, const std::string& table) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return display(folder) + ": cannot create the folder: " + ec.message();
  return write_whole_file(folder / kParamFileName, table);
}

bool SearchProgress::round_done(std::int64_t cases, std::int64_t budget, std::int64_t best, bool feasible,
                                double value) {
  if (interrupted()) return false;
  if (!line_.due()) return true;
  std::string text = integer_text(cases) + " of at most " + integer_text(budget) + " cases";
  if (best >= 0) {
    text += ", best so far: candidate " + integer_text(best);
    text += feasible ? ", " + what_ + " " + real_text(value) : " (no case feasible yet)";
  }
  line_.show(text);
  return true;
}

bool SearchProgress::stop_now() { return interrupted(); }

std::string seconds_text(double seconds) {
  if (!(seconds >= 0.0) || seconds > 1e9) return "-";
  const auto tenths = static_cast<std::int64_t>(seconds * 10.0 + 0.5);
  return integer_text(tenths / 10) + "." + integer_text(tenths % 10) + " s";
}

std::string values_text(const std::vector<SearchField>& fields, const std::vector<double>& values) {
  std::string text;
  for (std::size_t j = 0; j < fields.size() && j < values.size(); ++j) {
    if (j > 0) text += ' ';
    text += std::string(fields[j].row->name) + "=" + cell_text(*fields[j].row, values[j]);
  }
  return text;
}

}  // namespace servosim::cli
