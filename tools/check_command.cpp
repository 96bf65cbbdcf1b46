// servosim check [DIR] [--strict]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

// The label of a line as check shows it: quoted, cut to 20 characters.
std::string label_cell(const char* label) {
  std::string text = quoted(label);
  if (text.size() > 20) text = text.substr(0, 16) + "...\"";
  return text;
}

int check(const fs::path& dir, bool strict) {
  const fs::path file = dir / kParamFileName;
  ParamTable table;
  const Status status = read_table(file, table);
  if (!status) return fail(status.message());

  struct Line {
    std::string number, field, label, meaning, type, cell, value;
  };
  std::vector<Line> lines;
  for (const ParamRow& row : kParamRows) {
    std::string meaning(row.meaning);
    if (!row.unit.empty()) meaning += " (" + std::string(row.unit) + ")";
    const bool present = row.line <= table.shape.lines;
    lines.push_back({integer_text(row.line), std::string(row.name),
                     present ? label_cell(table.shape.label[row.line - 1]) : "-", meaning,
                     row.is_integer() ? "integer" : "real",
                     present ? quoted(table.cells.FIN[row_index(row)]) : "-", value_text(row, table.values)});
  }

  Line heading{"line", "field", "label", "meaning (unit)", "type", "cell", "value read"};
  std::size_t width[6] = {heading.number.size(), heading.field.size(), heading.label.size(),
                          heading.meaning.size(), heading.type.size(), heading.cell.size()};
  for (const Line& l : lines) {
    width[1] = std::max(width[1], l.field.size());
    width[2] = std::max(width[2], l.label.size());
    width[3] = std::max(width[3], l.meaning.size());
    width[4] = std::max(width[4], l.type.size());
    width[5] = std::max(width[5], l.cell.size());
  }
  std::string out = display(file) + "\n";
  const auto put = [&](const Line& l) {
    std::string number = l.number;
    if (number.size() < width[0]) number.insert(0, width[0] - number.size(), ' ');
    out += number + "  " + padded(l.field, width[1]) + "  " + padded(l.label, width[2]) + "  " +
           padded(l.meaning, width[3]) + "  " + padded(l.type, width[4]) + "  " + padded(l.cell, width[5]) +
           "  " + l.value;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  };
  put(heading);
  for (const Line& l : lines) put(l);
  out += "units: " + std::string(kUnits) + "\n";

  const std::vector<Warning> warnings = diagnose(table);
  for (const Warning& w : warnings) out += "warning: " + warning_text(w) + "\n";
  const auto count = static_cast<std::int64_t>(warnings.size());
  out += count == 0 ? std::string("no warnings\n") : integer_text(count) + (count == 1 ? " warning\n" : " warnings\n");
  print(out);

  if (strict && count != 0)
    return fail(strict_text(display(file), warnings.size()));
  return 0;
}

}  // namespace

void setup_check(CLI::App& app, int& status) {
  struct Arguments {
    std::string dir;
    bool strict = false;
  };
  auto args = std::make_shared<Arguments>();
  CLI::App* sub = app.add_subcommand(
      "check", "Show how the library reads DIR/IN_FM.txt, line by line, and warn about doubtful cells");
  sub->add_option("DIR", args->dir, "Folder holding IN_FM.txt, or IN_FM.txt itself (default: the current folder)");
  sub->add_flag("--strict", args->strict, "Exit with status 1 when there is any warning");
  sub->footer(
      "Prints, for lines 2 to 15 of the table, the field, the line's label (its first cell), the meaning and\n"
      "unit, integer or real, the value cell's text and the value the library reads; then a warning a line:\n"
      "mistakes of the whole file (UTF-16 text, no tabs, lines missing, labels one line off their fields),\n"
      "cells that are not wholly the number read (0,5  1 000  0.5ms  \"1000\"), empty cells, values beyond\n"
      "their range or not finite, values that make the results meaningless (RES, MASS or DT 0, NOUT 0,\n"
      "NSTEP <= 0) and a results table too large for a spreadsheet. Writes no file; servosim run prints the\n"
      "same warnings.\n"
      "\n"
      "Examples:\n"
      "  servosim check examples/step-response\n"
      "  servosim check --strict case/IN_FM.txt && servosim run case\n"
      "\n"
      "Exit status: 0, warnings or not; 1 when the table cannot be read, or with --strict on any warning.");
  sub->callback([args, &status] {
    const CaseFolder folder = case_folder(args->dir, {kParamFileName});
    status = folder.problem.empty() ? check(folder.dir, args->strict) : fail(folder.problem);
  });
}

}  // namespace servosim::cli
