// servosim check [DIR] [--strict]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "engine.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

int check(const fs::path& dir, bool strict) {
  const fs::path file = dir / kParamFileName;
  ParamTable table;
  const Status status = read_table(file, table);
  if (!status) return fail(status.message());

  struct Line {
    std::string number, field, meaning, type, cell, value;
  };
  std::vector<Line> lines;
  for (const ParamRow& row : kParamRows) {
    std::string meaning(row.meaning);
    if (!row.unit.empty()) meaning += " (" + std::string(row.unit) + ")";
    lines.push_back({integer_text(row.line), std::string(row.name), meaning,
                     row.is_integer() ? "integer" : "real", quoted(table.cells.FIN[row_index(row)]),
                     value_text(row, table.values)});
  }

  Line heading{"line", "field", "meaning (unit)", "type", "cell", "value read"};
  std::size_t width[5] = {heading.number.size(), heading.field.size(), heading.meaning.size(),
                          heading.type.size(), heading.cell.size()};
  for (const Line& l : lines) {
    width[1] = std::max(width[1], l.field.size());
    width[2] = std::max(width[2], l.meaning.size());
    width[3] = std::max(width[3], l.type.size());
    width[4] = std::max(width[4], l.cell.size());
  }
  std::string out = display(file) + "\n";
  const auto put = [&](const Line& l) {
    std::string number = l.number;
    if (number.size() < width[0]) number.insert(0, width[0] - number.size(), ' ');
    out += number + "  " + padded(l.field, width[1]) + "  " + padded(l.meaning, width[2]) + "  " +
           padded(l.type, width[3]) + "  " + padded(l.cell, width[4]) + "  " + l.value;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  };
  put(heading);
  for (const Line& l : lines) put(l);

  const std::vector<Warning> warnings = diagnose(table);
  for (const Warning& w : warnings)
    out += "warning: line " + integer_text(w.row->line) + " (" + std::string(w.row->name) + "): " + w.text + "\n";
  const auto count = static_cast<std::int64_t>(warnings.size());
  out += count == 0 ? std::string("no warnings\n") : integer_text(count) + (count == 1 ? " warning\n" : " warnings\n");
  print(out);

  if (strict && count != 0)
    return fail(display(file) + ": " + integer_text(count) + (count == 1 ? " warning" : " warnings") + " (--strict)");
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
  sub->add_option("DIR", args->dir, "Folder holding IN_FM.txt (default: the current folder)");
  sub->add_flag("--strict", args->strict, "Exit with status 1 when there is any warning");
  sub->callback([args, &status] { status = check(path_from_argument(args->dir), args->strict); });
}

}  // namespace servosim::cli
