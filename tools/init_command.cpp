// servosim init [DIR]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

// A damped 1 mm step response under the plain law: each field's value and
// a remark. The same table as examples/step-response/IN_FM.txt.
struct Example {
  std::string_view field, value, remark;
};
constexpr Example kExample[] = {
    {"MODE", "0", ""},
    {"OFS", "0", "unused while MODE is 0"},
    {"KF", "1000", "1 N/A: on 1 kg, 1000 mm/s^2 per A"},
    {"RES", "0.001", "a 1 um encoder"},
    {"MASS", "1", "1 kg"},
    {"FR", "10", "10 mN, against the motion"},
    {"KP", "4", "about 10 Hz natural frequency"},
    {"KD", "0.06", "damping ratio about 0.5"},
    {"I0", "0", ""},
    {"Y[0]", "1", "starts 1 mm from the target, count 0"},
    {"Y[1]", "0", ""},
    {"DT", "0.0005", "a 2 kHz loop"},
    {"NSTEP", "600", "0.3 s"},
    {"NOUT", "2", "301 rows"},
};
static_assert([] {
  for (const ParamRow& row : kParamRows)
    if (kExample[row_index(row)].field != row.name) return false;
  return true;
}(), "the example follows the order of the parameter rows");

// The example table, a line for each parameter row: field, meaning (unit),
// value, remark.
std::string example_table() {
  std::string text =
      "servosim parameter table: a damped step response. Only the third cell (after the second tab) of lines 2 "
      "to 15 is read; all else is remarks.\r\n";
  for (const ParamRow& row : kParamRows) {
    const Example& e = kExample[row_index(row)];
    text += std::string(row.name) + "\t" + std::string(row.meaning);
    if (!row.unit.empty()) text += " (" + std::string(row.unit) + ")";
    text += "\t" + std::string(e.value);
    if (!e.remark.empty()) text += "\t" + std::string(e.remark);
    text += "\r\n";
  }
  return text +
         "\r\n"
         "Lines after line 15 are never read. Numbers take a full stop as decimal point; MODE, NSTEP and NOUT take "
         "whole numbers.\r\n"
         "Units: " +
         std::string(kUnits) + ".\r\n"
         "servosim check shows how each line is read, servosim run writes OUT_M.xls, servosim plot draws it.\r\n";
}

int init(const fs::path& dir) {
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(display(dir) + ": cannot create the folder: " + ec.message());
  }
  const fs::path table = dir / kParamFileName;
  const int error = create_new_file(table, example_table());
  if (error == EEXIST) return fail(display(table) + ": already exists (init never writes over a table)");
  if (error != 0) return fail(display(table) + ": cannot create the parameter table: " + error_text(error));
  print("wrote " + display(table) +
        ": an example table, a damped 1 mm step response; servosim check and servosim run take it from there\n");
  return 0;
}

}  // namespace

void setup_init(CLI::App& app, int& status) {
  auto dir = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("init", "Write a commented example IN_FM.txt into DIR (never over one)");
  sub->add_option("DIR", *dir, "Folder to write IN_FM.txt in, or the IN_FM.txt to write (default: the current folder)");
  sub->footer(
      "Writes DIR/IN_FM.txt: the step-response example (examples/step-response), every line with its\n"
      "field, meaning and unit, the value and a remark, to edit into a case of your own. Creates DIR when\n"
      "it is missing; never writes over an IN_FM.txt, or anything else of that name.\n"
      "\n"
      "Example:\n"
      "  servosim init case && servosim run case\n"
      "\n"
      "Exit status: 0 when the table was written; 1 otherwise (one line on stderr).");
  sub->callback([dir, &status] {
    const CaseFolder folder = case_folder(*dir, {kParamFileName});
    status = folder.problem.empty() ? init(folder.dir) : fail(folder.problem);
  });
}

}  // namespace servosim::cli
