#include "params/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "io/text.h"
#include "core/cadence.h"
#include "io/convert.h"

namespace servosim {
namespace {

std::string count_text(int n) { return n == 1 ? "one" : integer_text(n); }
std::string lines_text(int n) { return count_text(n) + (n == 1 ? " line" : " lines"); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Units a remark after the number may name instead of the row's own, with
// how many of the row's unit each is: "0.5 ms" in the DT row is 0.0005 s,
// read as 0.5 s. Only rows with a unit of their own have any (the force
// and mass units go together and are the user's choice).
struct OtherUnit {
  std::string_view row_unit, unit;
  double factor;  // 1 unit = factor row units, or 1/factor where `divide`
  bool divide;
};
constexpr OtherUnit kOtherUnits[] = {
    {"s", "ms", 1e3, true},          {"s", "us", 1e6, true},          {"s", "\xC2\xB5s", 1e6, true},
    {"s", "ns", 1e9, true},          {"s", "min", 60.0, false},       {"mm", "m", 1e3, false},
    {"mm", "cm", 10.0, false},       {"mm", "um", 1e3, true},         {"mm", "\xC2\xB5m", 1e3, true},
    {"mm", "nm", 1e6, true},         {"mm/s", "m/s", 1e3, false},     {"mm/s", "um/s", 1e3, true},
    {"mm/s", "\xC2\xB5m/s", 1e3, true}, {"A", "mA", 1e3, true},         {"A", "uA", 1e6, true},
    {"A", "\xC2\xB5\x41", 1e6, true},   {"mm/count", "um/count", 1e3, true},
    {"mm/count", "\xC2\xB5m/count", 1e3, true}, {"mm/count", "m/count", 1e3, false},
};

// Another unit of the row's kind that a remark after the number names, or
// null.
const OtherUnit* other_unit(const ParamRow& row, std::string_view word) {
  for (const OtherUnit& u : kOtherUnits)
    if (u.row_unit == row.unit && u.unit == word) return &u;
  return nullptr;
}

// Reads one cell as the library does and says where the text is not
// wholly the number read.
void check_cell(const ParamRow& row, const char* cell, std::vector<Warning>& out) {
  const auto warn = [&](std::string text) { out.push_back({row.line, &row, std::move(text)}); };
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
    else if (*p == '"')
      warn(quoted(cell) + read_as +
           ": the cell is in double quotes, as a spreadsheet may save it, and the quotes are not read; save the "
           "table without quotes around cells");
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
      else if (is_letter(*end) && !row.unit.empty())
        why += " (" + std::string(row.name) + " is in " + std::string(row.unit) + ")";
      warn(std::move(why));
    } else if (*rest != '\0' && !row.is_integer() && std::isfinite(real)) {
      // A remark that names another unit of the row's kind: the number is
      // taken in the row's unit all the same.
      std::size_t n = 0;
      while (rest[n] != '\0' && !is_space(rest[n])) ++n;
      if (const OtherUnit* u = other_unit(row, std::string_view(rest, n))) {
        const double meant = u->divide ? real / u->factor : real * u->factor;
        warn(quoted(cell) + read_as + " " + std::string(row.unit) + ": the unit after the number is not read (" +
             std::string(row.name) + " is in " + std::string(row.unit) + ": write " + real_text(meant) + ")");
      }
    }
  }
  if (!row.is_integer() && !std::isfinite(real)) warn(quoted(cell) + read_as + ": the value is not finite");
}

// The file's first bytes are UTF-16 text: a byte-order mark, or a zero in
// every other byte. Returns the description, empty when they are not.
std::string utf16_kind(const TableShape& shape) {
  const unsigned char* h = shape.head;
  const int n = shape.head_size;
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xFE) return "byte-order mark FF FE";
  if (n >= 2 && h[0] == 0xFE && h[1] == 0xFF) return "byte-order mark FE FF";
  if (n < 4) return {};
  bool even_zero = true, odd_zero = true, even_text = false, odd_text = false;
  for (int k = 0; k + 1 < n; k += 2) {
    even_zero = even_zero && h[k] == 0;
    odd_zero = odd_zero && h[k + 1] == 0;
    even_text = even_text || h[k] != 0;
    odd_text = odd_text || h[k + 1] != 0;
  }
  if ((odd_zero && even_text) || (even_zero && odd_text)) return "every other byte 0";
  return {};
}

// The warning on a line whose label names the field of another line.
std::string label_text(int line, const char* label, const ParamRow& named) {
  std::string text = "labelled " + quoted(label) + ", the field of line " + integer_text(named.line);
  if (line == 1) return text + ", but line 1 is the title line, which is never read";
  if (line > kFirstValueRow + kValueRows) return text + ", but the lines after line 15 are never read";
  return text + ": the value on this line is read as " + std::string(kParamRows[static_cast<std::size_t>(line - 2)].name);
}

std::string field_name(int line) { return std::string(kParamRows[static_cast<std::size_t>(line - 2)].name); }

// "line 8 (KP)", "lines 8 to 10 (KP to I0)"; "line 2", "lines 2 and 3" for
// lines that hold no field of their own.
std::string lines_named(int first, int last, bool fields) {
  if (first == last)
    return "line " + integer_text(first) + (fields ? " (" + field_name(first) + ")" : "");
  return "lines " + integer_text(first) + (last == first + 1 ? " and " : " to ") + integer_text(last) +
         (fields ? " (" + field_name(first) + (last == first + 1 ? " and " : " to ") + field_name(last) + ")" : "");
}

// The labels of most lines, or of every line from one on, name the field
// `offset` lines after (before, when negative) their own: the table is
// shifted from line `line` on. With `placed`, a label above that line
// names its own field, so the lines gone or added are those just above.
std::string shift_text(int offset, int line, const char* label, const ParamRow& named, bool placed) {
  const int n = offset < 0 ? -offset : offset;
  std::string text = "the labels " + (placed ? "from line " + integer_text(line) + " on " : std::string()) + "are " +
                     lines_text(n) + (offset > 0 ? " above" : " below") + " their fields (line " +
                     integer_text(line) + " is labelled " + quoted(label) + ", the field of line " +
                     integer_text(named.line) + "): ";
  if (placed && offset > 0) {
    const int last = std::min(line + n - 1, kFirstValueRow + kValueRows - 1);
    return text + lines_named(line, last, true) + (n == 1 ? " seems" : " seem") +
           " to be missing, so every value from line " + integer_text(line) + " on is read into " +
           (n == 1 ? "the field" : "a field " + count_text(n)) + " before its own; put " +
           (n == 1 ? "the line" : "the lines") + " back";
  }
  if (placed && offset < 0)
    return text + lines_named(line - n, line - 1, false) + (n == 1 ? " seems to be an extra line, which moves"
                                                                    : " seem to be extra lines, which move") +
           " every value after " + (n == 1 ? "it" : "them") + " into a field " + count_text(n) +
           " after its own; delete " + (n == 1 ? "it" : "them");
  if (offset == 1)
    return text +
           "the title line seems to be missing, so every value is read into the field before its own; the first "
           "line must be a title";
  if (offset > 0)
    return text + lines_text(n) + " seem to be missing above them, so every value is read into a field " +
           count_text(n) + " before its own";
  return text + (n == 1 ? "an extra line above them moves" : count_text(n) + " extra lines above them move") +
         " every value into a field " + count_text(n) + " after its own; delete " + (n == 1 ? "it" : "them");
}

// Warnings about the labels in the first column of lines 1 to 16.
void label_warnings(const TableShape& shape, std::vector<Warning>& out) {
  struct Mismatch {
    int line;
    const ParamRow* named;
  };
  std::vector<Mismatch> mismatches;
  int named = 0;
  for (int r = 0; r < kShapeLines && r < shape.lines; ++r) {
    const ParamRow* p = labelled_field(shape.label[r]);
    if (p == nullptr) continue;
    ++named;
    if (p->line != r + 1) mismatches.push_back({r + 1, p});
  }
  // A shift shared by at least three labels and by most of those that
  // name a field is one mistake of the whole table; so is one shared by
  // every label from some line on (a line deleted or added in the middle),
  // at least two of them.
  std::map<int, int> by_offset;
  for (const Mismatch& m : mismatches) ++by_offset[m.named->line - m.line];
  int shift = 0;
  for (const auto& [offset, count] : by_offset)
    if (count >= 3 && 2 * count > named) shift = offset;
  if (shift == 0 && !mismatches.empty() && mismatches.size() >= 2) {
    const int offset = mismatches.front().named->line - mismatches.front().line;
    bool every_one = true;  // from the first mismatch, every labelled line
    for (int r = mismatches.front().line - 1; r < kShapeLines && r < shape.lines; ++r)
      if (const ParamRow* p = labelled_field(shape.label[r]); p != nullptr && p->line - (r + 1) != offset)
        every_one = false;
    if (every_one) shift = offset;
  }
  // The first line of the shift, and whether a label above it names its
  // own field (the table is right up to there).
  int first = 0;
  for (const Mismatch& m : mismatches)
    if (shift != 0 && first == 0 && m.named->line - m.line == shift) first = m.line;
  bool placed = false;
  for (int r = 0; r + 1 < first && r < shape.lines; ++r)
    if (const ParamRow* p = labelled_field(shape.label[r]); p != nullptr && p->line == r + 1) placed = true;
  // From line 2 on, under a first line whose label is text but no field's:
  // the title is there, and MODE's line is what is missing.
  if (shift > 0 && first == 2 && shape.label[0][0] != '\0' && labelled_field(shape.label[0]) == nullptr) placed = true;
  bool shift_said = false;
  for (const Mismatch& m : mismatches) {
    const char* label = shape.label[m.line - 1];
    if (shift != 0 && m.named->line - m.line == shift) {
      if (!shift_said) out.push_back({0, nullptr, shift_text(shift, m.line, label, *m.named, placed)});
      shift_said = true;
      continue;
    }
    const bool value_line = m.line >= 2 && m.line <= kFirstValueRow + kValueRows;
    out.push_back({m.line, value_line ? &kParamRows[static_cast<std::size_t>(m.line - 2)] : nullptr,
                   label_text(m.line, label, *m.named)});
  }
}

std::string range_text(int first_line, int last_line) {
  const std::string first(kParamRows[static_cast<std::size_t>(first_line - 2)].name);
  if (first_line == last_line) return "line " + integer_text(first_line) + " is missing, so " + first + " reads as 0";
  return "lines " + integer_text(first_line) + " to " + integer_text(last_line) + " are missing, so " + first +
         " to " + std::string(kParamRows[static_cast<std::size_t>(last_line - 2)].name) + " read as 0";
}

// The number of characters "%f" gives for `x`.
std::int64_t fixed6_width(double x) {
  if (std::isnan(x)) return 3;
  if (std::isinf(x)) return x < 0 ? 4 : 3;
  const double m = std::fabs(x);
  std::int64_t digits = 1;
  for (double p = 10.0; p <= m && digits < 309; p *= 10.0) ++digits;
  return digits + 7 + (std::signbit(x) ? 1 : 0);
}

}  // namespace

std::string quoted(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\0') break;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const ParamRow* labelled_field(const char* label) {
  const char* p = label;
  if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  while (is_space(*p) || *p == '"') ++p;
  std::size_t n = 0;
  while (is_letter(p[n]) || (p[n] >= '0' && p[n] <= '9') || p[n] == '_' || p[n] == '[' || p[n] == ']') ++n;
  const std::string_view word(p, n);
  return find_param(word);
}

std::int64_t results_bytes_estimate(const SimState& v) {
  const std::int64_t rows = rows_for(v.NSTEP, v.NOUT);
  const double end_time = v.NSTEP > 0 ? static_cast<double>(v.NSTEP) * v.DT : 0.0;
  // In half characters: 8.5 for each of the three other numbers.
  return rows * (2 * (5 + fixed6_width(end_time)) + 3 * 17) / 2;
}

std::string size_text(std::int64_t bytes) {
  if (bytes >= 1000000000) {
    const std::int64_t tenths = (bytes + 50000000) / 100000000;
    return "about " + integer_text(tenths / 10) + "." + integer_text(tenths % 10) + " GB";
  }
  if (bytes >= 1000000) return "about " + integer_text((bytes + 500000) / 1000000) + " MB";
  if (bytes >= 1000) return "about " + integer_text((bytes + 500) / 1000) + " kB";
  return integer_text(bytes) + " bytes";
}

std::vector<Warning> value_warnings(const SimState& v) {
  std::vector<Warning> out;
  const auto warn = [&](const ParamRow& row, std::string text) { out.push_back({row.line, &row, std::move(text)}); };
  if (v.RES == 0.0) warn(param("RES"), "RES of 0 makes every count infinite: the results are meaningless");
  if (v.MASS == 0.0) warn(param("MASS"), "MASS of 0 makes the acceleration infinite: the results are meaningless");
  if (v.DT == 0.0)
    warn(param("DT"), "DT of 0 makes the derivative term infinite and stops the clock: the results are meaningless");
  if (v.NSTEP <= 0)
    warn(param("NSTEP"),
         "NSTEP of " + integer_text(v.NSTEP) + " runs no period: the results table holds only the starting row");
  if (v.NOUT == 0)
    warn(param("NOUT"), "NOUT of 0 gives no output interval: only the first and the last rows are written");

  const std::int64_t rows = rows_for(v.NSTEP, v.NOUT);
  const std::int64_t bytes = results_bytes_estimate(v);
  if (rows + 1 > kSpreadsheetRows || bytes > kLargeResultsBytes) {
    std::string text = "the results table will hold " + integer_text(rows) + " rows, " + size_text(bytes);
    if (rows + 1 > kSpreadsheetRows) {
      // The smallest NOUT whose rows, with the header, fit a worksheet.
      const std::int64_t fit = (std::int64_t{v.NSTEP} - 1) / (kSpreadsheetRows - 2) + 1;
      text += ": more than the " + integer_text(kSpreadsheetRows) + " lines an Excel worksheet holds (a NOUT of " +
              integer_text(fit) + " gives " + integer_text(rows_for(v.NSTEP, static_cast<std::int32_t>(fit))) +
              " rows)";
    } else {
      text += ": a large file to open or plot";
    }
    warn(param("NOUT"), std::move(text));
  }
  return out;
}

std::vector<Warning> diagnose(const ParamTable& table) {
  const TableShape& shape = table.shape;
  if (shape.lines < 0) {
    // Only the cells and the values are known.
    std::vector<Warning> out;
    for (const ParamRow& row : kParamRows) check_cell(row, table.cells.text[row_index(row)], out);
    std::vector<Warning> values = value_warnings(table.values);
    out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.line < b.line; });
    return out;
  }
  const auto whole_file = [](std::string text) { return std::vector<Warning>{{0, nullptr, std::move(text)}}; };

  // Mistakes that leave every value 0 are said alone: each cell's warning
  // would only repeat them.
  if (const std::string kind = utf16_kind(shape); !kind.empty())
    return whole_file("the file is UTF-16 text (" + kind +
                      "), as Excel saves \"Unicode Text\": the table is read byte by byte, so every value reads as "
                      "0; save it as \"Text (Tab delimited)\" instead");
  if (shape.lines < 2)
    return whole_file(shape.lines == 0 ? "the file is empty: every value reads as 0"
                                       : "the file has only one line: the values go in lines 2 to 15, so every "
                                         "value reads as 0");
  const int value_lines = std::min(shape.lines, kFirstValueRow + kValueRows) - kFirstValueRow;
  bool any_tab = false, separators = false;
  for (int r = kFirstValueRow; r < kFirstValueRow + value_lines; ++r) {
    any_tab = any_tab || shape.tabs[r] > 0;
    separators = separators || std::strpbrk(shape.label[r], ",;") != nullptr;
  }
  if (!any_tab)
    return whole_file(std::string("no tab on any line from 2 to ") + integer_text(kFirstValueRow + value_lines) +
                      ": cells are separated by tabs" +
                      (separators ? ", not commas or semicolons," : ", not blanks,") + " so every value reads as 0");

  std::vector<Warning> out;
  if (shape.lines < kFirstValueRow + kValueRows)
    out.push_back({0, nullptr,
                   "the file ends after line " + integer_text(shape.lines) + ": " +
                       range_text(shape.lines + 1, kFirstValueRow + kValueRows)});
  label_warnings(shape, out);

  for (const ParamRow& row : kParamRows) {
    const int r = row.line - 1;
    if (r >= shape.lines) continue;  // said above
    const std::string name(row.name);
    if (shape.tabs[r] == 0 && shape.label[r][0] == '\0')
      out.push_back({row.line, &row, "the line is empty, so " + name + " reads as 0"});
    else if (shape.tabs[r] == 0)
      out.push_back({row.line, &row,
                     "no tab on the line: cells are separated by tabs, not blanks, so " + name + " reads as 0"});
    else if (shape.tabs[r] == 1)
      out.push_back({row.line, &row,
                     "the line has two cells: the value goes in the third, after the second tab, so " + name +
                         " reads as 0"});
    else
      check_cell(row, table.cells.text[row_index(row)], out);
  }
  std::vector<Warning> values = value_warnings(table.values);
  out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) { return a.line < b.line; });
  return out;
}

std::string warning_text(const Warning& w) {
  if (w.line == 0) return w.text;
  std::string where = "line " + integer_text(w.line);
  if (w.field != nullptr) where += " (" + std::string(w.field->name) + ")";
  return where + ": " + w.text;
}

}  // namespace servosim
