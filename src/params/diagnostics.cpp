#include "params/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "io/text.h"
#include "params/cell_warnings.h"
#include "io/convert.h"

namespace servosim {
namespace {

std::string count_text(int n) { return n == 1 ? "one" : integer_text(n); }
std::string lines_text(int n) { return count_text(n) + (n == 1 ? " line" : " lines"); }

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

std::string strict_text(std::string_view file, std::size_t count) {
  return std::string(file) + ": " + integer_text(static_cast<std::int64_t>(count)) +
         (count == 1 ? " warning" : " warnings") + " (--strict)";
}

}  // namespace servosim
