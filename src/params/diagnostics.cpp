#include "params/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "io/text.h"
#include "params/convert.h"

namespace servosim {
namespace {

// Reads one cell as the library does and says where the text is not
// wholly the number read.
void check_cell(const ParamRow& row, const char* cell, std::vector<Warning>& out) {
  const auto warn = [&](std::string text) { out.push_back({&row, std::move(text)}); };
  const char* end = nullptr;
  double real = 0.0;
  std::string value;
  if (row.is_integer()) {
    const std::int32_t read = parse_int(cell, &end);
    value = integer_text(read);
    // Saturated? The digits read, taken as a real, tell the true size.
    const std::size_t length = static_cast<std::size_t>(end - cell);
    if (length > 0 && length < kCellBytes) {
      char prefix[kCellBytes];
      std::memcpy(prefix, cell, length);
      prefix[length] = '\0';
      if (parse_real(prefix) != static_cast<double>(read))
        warn(quoted(cell) + " is beyond the 32-bit range of " + std::string(row.name) + ", read as " + value);
    }
  } else {
    real = parse_real(cell, &end);
    value = real_text(real);
  }

  const std::string read_as = " is read as " + value;
  if (end == cell) {
    const char* p = cell;
    while (is_space(*p)) ++p;
    if (*p == '\0')
      warn("the cell is empty or missing, read as 0 (the value goes in the third tab-separated cell)");
    else
      warn(quoted(cell) + read_as + ": it does not begin with a number");
    return;
  }
  if (*end != '\0') {
    const char* rest = end;
    while (is_space(*rest)) ++rest;
    // Text after a blank is a remark, like a unit; text that runs on from
    // the number, or more digits after a blank, is a number misread.
    const bool runs_on = rest == end || std::strchr("0123456789+-.,eE", *rest) != nullptr;
    if (*rest != '\0' && runs_on) {
      std::string why = quoted(cell) + read_as + ": " + quoted(end) + " is not part of the number";
      if (row.is_integer() && (*end == '.' || *end == 'e' || *end == 'E'))
        why += " (" + std::string(row.name) + " takes whole numbers)";
      else if (*end == ',')
        why += " (the decimal point is a full stop)";
      warn(std::move(why));
    }
  }
  if (!row.is_integer() && !std::isfinite(real)) warn(quoted(cell) + read_as + ": the value is not finite");
}

}  // namespace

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

std::vector<Warning> cell_warnings(const ValueCells& cells) {
  std::vector<Warning> out;
  for (const ParamRow& row : kParamRows) check_cell(row, cells.FIN[row_index(row)], out);
  return out;
}

std::vector<Warning> value_warnings(const SimState& v) {
  std::vector<Warning> out;
  const auto warn = [&](const ParamRow& row, std::string text) { out.push_back({&row, std::move(text)}); };
  if (v.RES == 0.0) warn(param("RES"), "RES of 0 makes every count infinite: the results are meaningless");
  if (v.MASS == 0.0) warn(param("MASS"), "MASS of 0 makes the acceleration infinite: the results are meaningless");
  if (v.DT == 0.0)
    warn(param("DT"), "DT of 0 makes the derivative term infinite and stops the clock: the results are meaningless");
  if (v.NSTEP <= 0)
    warn(param("NSTEP"),
         "NSTEP of " + integer_text(v.NSTEP) + " runs no period: the results table holds only the starting row");
  if (v.NOUT == 0)
    warn(param("NOUT"), "NOUT of 0 gives no output interval: only the first and the last rows are written");
  return out;
}

std::vector<Warning> diagnose(const ParamTable& table) {
  std::vector<Warning> out = cell_warnings(table.cells);
  std::vector<Warning> values = value_warnings(table.values);
  out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.row->line < b.row->line; });
  return out;
}

}  // namespace servosim
