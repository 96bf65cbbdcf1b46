// servosim check [DIR] [--strict]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "value_warnings.h"
#include "params/convert.h"
#include "params/params.h"
#include "platform.h"
#include "text.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A cell's text in quotes, every byte outside printable ASCII as \xNN.
std::string quoted(const char* text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Checked {
  std::string value;                  // the value read, as text
  std::vector<std::string> warnings;  // about the cell's text
};

// Reads one cell as the library does and says where the text is not
// wholly the number read.
Checked check_cell(const ParamRow& row, const char* cell) {
  Checked c;
  const char* end = nullptr;
  double real = 0.0;
  if (row.integer) {
    const std::int32_t value = parse_int(cell, &end);
    c.value = integer_text(value);
    // Saturated? The digits read, taken as a real, tell the true size.
    const std::size_t length = static_cast<std::size_t>(end - cell);
    if (length > 0 && length < kCellBytes) {
      char prefix[kCellBytes];
      std::memcpy(prefix, cell, length);
      prefix[length] = '\0';
      if (parse_real(prefix) != static_cast<double>(value))
        c.warnings.push_back(quoted(cell) + " is beyond the 32-bit range of " + row.field + ", read as " + c.value);
    }
  } else {
    real = parse_real(cell, &end);
    c.value = real_text(real);
  }

  const std::string read_as = " is read as " + c.value;
  if (end == cell) {
    const char* p = cell;
    while (is_space(*p)) ++p;
    if (*p == '\0')
      c.warnings.push_back("the cell is empty or missing, read as 0 (the value goes in the third tab-separated cell)");
    else
      c.warnings.push_back(quoted(cell) + read_as + ": it does not begin with a number");
    return c;
  }
  if (*end != '\0') {
    const char* rest = end;
    while (is_space(*rest)) ++rest;
    // Text after a blank is a remark, like a unit; text that runs on from
    // the number, or more digits after a blank, is a number misread.
    const bool runs_on = rest == end || std::strchr("0123456789+-.,eE", *rest) != nullptr;
    if (*rest != '\0' && runs_on) {
      std::string why = quoted(cell) + read_as + ": " + quoted(end) + " is not part of the number";
      if (row.integer && (*end == '.' || *end == 'e' || *end == 'E'))
        why += std::string(" (") + row.field + " takes whole numbers)";
      else if (*end == ',')
        why += " (the decimal point is a full stop)";
      c.warnings.push_back(why);
    }
  }
  if (!row.integer && real - real != 0.0) c.warnings.push_back(quoted(cell) + read_as + ": the value is not finite");
  return c;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

int check_command(const CheckOptions& options) {
  const fs::path table = options.dir / kParamFileName;
  ValueCells cells;
  const Status status = read_cells(table, cells);
  if (!status) return fail(status.message());
  const ParamValues values = convert_cells(cells);

  struct Line {
    std::string number, field, meaning, type, cell, value;
  };
  std::vector<Line> lines;
  std::vector<std::string> warnings[kValueRows];
  for (int k = 0; k < kValueRows; ++k) {
    const ParamRow& row = kParamRows[k];
    Checked c = check_cell(row, cells.FIN[k]);
    std::string meaning = row.meaning;
    if (row.unit[0] != '\0') meaning += std::string(" (") + row.unit + ")";
    lines.push_back({integer_text(row.row + 1), row.field, meaning, row.integer ? "integer" : "real",
                     quoted(cells.FIN[k]), c.value});
    warnings[k] = std::move(c.warnings);
  }
  check_values(values, warnings);

  Line heading{"line", "field", "meaning (unit)", "type", "cell", "value read"};
  std::size_t width[5] = {heading.number.size(), heading.field.size(), heading.meaning.size(),
                          heading.type.size(), heading.cell.size()};
  for (const Line& l : lines) {
    width[1] = std::max(width[1], l.field.size());
    width[2] = std::max(width[2], l.meaning.size());
    width[3] = std::max(width[3], l.type.size());
    width[4] = std::max(width[4], l.cell.size());
  }
  std::string out = display(table) + "\n";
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

  std::size_t count = 0;
  for (int k = 0; k < kValueRows; ++k)
    for (const std::string& w : warnings[k]) {
      out += "warning: line " + lines[static_cast<std::size_t>(k)].number + " (" + kParamRows[k].field + "): " + w + "\n";
      ++count;
    }
  out += count == 0 ? std::string("no warnings\n")
                    : integer_text(static_cast<std::int64_t>(count)) + (count == 1 ? " warning\n" : " warnings\n");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  if (options.strict && count != 0)
    return fail(display(table) + ": " + integer_text(static_cast<std::int64_t>(count)) +
                (count == 1 ? " warning" : " warnings") + " (--strict)");
  return 0;
}

}  // namespace servosim::cli
