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

// A label or cell as check shows it in its table: quoted, cut to `width`
// characters (the warnings quote a doubtful cell whole).
std::string shown_cell(const char* text, std::size_t width) {
  std::string shown = quoted(text);
  // The width counts the quotes. At a width of 12, a longer cell keeps its first 8 characters and
  // the 4 of ..." bring it to exactly 12. A width below 4 would wrap the unsigned subtraction, and
  // nothing would be cut.
  if (shown.size() > width) shown = shown.substr(0, width - 4) + "...\"";
  return shown;
}

// Gathers the whole report in one string, since the column widths depend on every row, and then
// decides the exit status: doubtful cells fail the command only with `strict`.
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
                     present ? shown_cell(table.shape.label[row.line - 1], 12) : "-", meaning,
                     row.is_integer() ? "int" : "real",
                     present ? shown_cell(table.cells.text[row_index(row)], 12) : "-", value_text(row, table.values)});
  }

  // The meaning last, cut where the line would pass 100 columns (the
  // meanings are the same for every table: servosim help check and the
  // docs give them whole).
  Line heading{"line", "field", "label", "meaning (unit)", "type", "cell", "value"};
  // Six widths for seven columns: the meaning comes last and needs no padding. The loop leaves
  // width[0] alone, because the line numbers, 2 to 15, are shorter than the heading "line".
  std::size_t width[6] = {heading.number.size(), heading.field.size(), heading.label.size(),
                          heading.type.size(),   heading.cell.size(),  heading.value.size()};
  for (const Line& l : lines) {
    width[1] = std::max(width[1], l.field.size());
    width[2] = std::max(width[2], l.label.size());
    width[3] = std::max(width[3], l.type.size());
    width[4] = std::max(width[4], l.cell.size());
    width[5] = std::max(width[5], l.value.size());
  }
  std::string out = display(file) + "\n";
  const auto put = [&](const Line& l) {
    std::string number = l.number;
    if (number.size() < width[0]) number.insert(0, width[0] - number.size(), ' ');
    std::string line = number + "  " + padded(l.field, width[1]) + "  " + padded(l.label, width[2]) + "  " +
                       padded(l.type, width[3]) + "  " + padded(l.cell, width[4]) + "  " +
                       padded(l.value, width[5]) + "  ";
    std::string meaning = l.meaning;
    // With a limit of 100 and 60 characters used, a meaning of 45 is cut to 37 and three dots, 100
    // in all. From 96 used characters on it is dropped whole, which also keeps the unsigned
    // subtraction from wrapping.
    if (line.size() + meaning.size() > kTextWidth)
      meaning = line.size() + 4 < kTextWidth ? meaning.substr(0, kTextWidth - line.size() - 3) + "..." : "";
    line += meaning;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  put(heading);
  for (const Line& l : lines) put(l);
  // 7 is the length of "units: ", as 9 is that of "warning: " below, so that continued lines start
  // under the text.
  out += wrapped("units: " + std::string(kUnits), kTextWidth, 7) + "\n";

  // A warning over several lines, the lines after its first indented.
  const std::vector<Warning> warnings = diagnose(table);
  for (const Warning& w : warnings) out += wrapped("warning: " + warning_text(w), kTextWidth, 9) + "\n";
  const auto count = static_cast<std::int64_t>(warnings.size());
  out += count == 0 ? std::string("no warnings\n") : integer_text(count) + (count == 1 ? " warning\n" : " warnings\n");
  print(out);

  // Tested after printing, so a strict failure still shows the full table and its warnings.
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
  // Parsing fills these fields after setup_check has returned, so the callback holds a share of
  // them. `status` is captured by reference and must outlive the parse.
  auto args = std::make_shared<Arguments>();
  CLI::App* sub = app.add_subcommand(
      "check", "Show how the library reads DIR/IN_FM.txt, line by line, and warn about doubtful cells");
  sub->add_option("DIR", args->dir, "Folder holding IN_FM.txt, or IN_FM.txt itself (default: the current folder)");
  sub->add_flag("--strict", args->strict, "Exit with status 1 when there is any warning");
  sub->footer(
      "Prints, for lines 2 to 15 of the table, the field, the line's label (its first cell), integer or real,\n"
      "the value cell's text, the value the library reads, and the meaning and unit; then a warning a line:\n"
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
    // Without DIR the folder is an empty path, and check opens IN_FM.txt relative to the current
    // folder; case/IN_FM.txt gives the folder case.
    const CaseFolder folder = case_folder(args->dir, {kParamFileName});
    status = folder.problem.empty() ? check(folder.dir, args->strict) : fail(folder.problem);
  });
}

}  // namespace servosim::cli
