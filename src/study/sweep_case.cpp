/*
 * Makes a sweep's cases from one base table and turns measured ones into CSV lines. The base is
 * scanned once, on construction, and make compares the fields left alone with that reading. make
 * fills in the case's number, values, table and read but leaves its metrics as they were, so a
 * case has to be measured between make and csv_row.
 */
#include "study/sweep_case.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/bits.h"
#include "io/text.h"
#include "params/table_scanner.h"

namespace servosim {
namespace {


// Whether the field of `row` holds the same bits in both blocks.
bool same_field(const ParamRow& row, const SimState& a, const SimState& b) {
  SimState x = a, y = b;  // the accessors take blocks they may write
  if (row.is_integer()) return row.integer(x) == row.integer(y);
  // By bits, 0.0 and -0.0 differ, which == would not show.
  return same_bits(row.real(x), row.real(y));
}

double field_value(const ParamRow& row, const SimState& s) {
  SimState x = s;
  return row.is_integer() ? static_cast<double>(row.integer(x)) : row.real(x);
}

}  // namespace

std::string sweep_strict_text(std::string_view file, std::size_t count) {
  return strict_text(file, count) + ": no results written";
}

std::vector<Warning> SweepCases::base_warnings() const {
  std::vector<Warning> out;
  for (Warning& w : diagnose(base_read_)) {
    bool varied = false;
    for (const Vary& v : plan_.vary()) varied = varied || v.row == w.field;
    if (!varied) out.push_back(std::move(w));
  }
  return out;
}

// The plan is kept by reference and has to outlive this object.
SweepCases::SweepCases(const SweepPlan& plan, std::string base, const MetricsSettings& settings)
    : plan_(plan), table_(std::move(base)), settings_(settings) {
  // The argument has been moved into table_ by now, so the bytes are taken from there.
  const std::string& bytes = table_.base();
  base_read_ = scan_table(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void SweepCases::make(std::int64_t number, SweepCase& out) const {
  out.number = number;
  // values[k] belongs to vary()[k]; the loops below rely on that order.
  plan_.values_of(number, out.values);
  std::vector<CellText> cells;
  cells.reserve(out.values.size());
  for (std::size_t k = 0; k < out.values.size(); ++k) {
    const ParamRow& row = *plan_.vary()[k].row;
    cells.push_back({&row, cell_text(row, out.values[k])});
  }
  table_.write(std::move(cells), out.table);
  // Read as read_table reads the file, from the pieces, up to where the
  // base's bytes stop mattering: no copy of the base, however large.
  TableScanner scanner;
  const std::size_t stop = table_.read_end();
  for (std::size_t k = 0; k < out.table.used; ++k) {
    const CaseText::Piece& p = out.table.pieces[k];
    // A piece is a run of base bytes followed by its own text. With stop at 100, a piece over 80
    // to 150 feeds bytes 80 to 99 and ends the scan without its text; one that ends at 100 exactly
    // still feeds its text.
    const std::size_t end = std::min(p.end, stop);
    if (end > p.begin) scanner.feed(reinterpret_cast<const unsigned char*>(table_.base().data() + p.begin), end - p.begin);
    if (p.end > stop) break;
    scanner.feed(reinterpret_cast<const unsigned char*>(p.text.data()), p.text.size());
  }
  out.read.cells = scanner.cells();
  out.read.values = convert_cells(out.read.cells);
  out.read.shape = scanner.shape();

  // The table must read as meant: the values given, and the base's values
  // everywhere else.
  for (const ParamRow& row : kParamRows) {
    bool varied = false;
    for (std::size_t k = 0; k < out.values.size(); ++k) {
      if (plan_.vary()[k].row != &row) continue;
      varied = true;
      const double read = field_value(row, out.read.values);
      // Integers are compared by value because -0 given for an integer field is written and read
      // as 0, which equals -0.0 but has other bits.
      const bool same = row.is_integer() ? read == out.values[k] : same_bits(read, out.values[k]);
      if (!same)
        throw std::logic_error("case " + integer_text(number) + ": " + std::string(row.name) + " reads as " +
                               real_text(read) + ", not " + real_text(out.values[k]));
    }
    if (!varied && !same_field(row, out.read.values, base_read_.values))
      throw std::logic_error("case " + integer_text(number) + ": " + std::string(row.name) +
                             " does not read as in the base table");
  }
}

std::string SweepCases::csv_header() const {
  std::string line = "case";
  for (const Vary& v : plan_.vary()) {
    line += ',';
    line += v.row->name;
  }
  for (const MetricInfo& m : kMetrics) {
    line += ',';
    line += m.name;
  }
  return line + "\r\n";
}

// The columns follow the same two loops as csv_header, so a change to one needs the same change in
// the other.
std::string SweepCases::csv_row(const SweepCase& c) const {
  std::string line = integer_text(c.number);
  for (const Vary& v : plan_.vary()) {
    line += ',';
    SimState values = c.read.values;
    line += v.row->is_integer() ? integer_text(v.row->integer(values)) : real_text(v.row->real(values));
  }
  for (const MetricInfo& m : kMetrics) {
    line += ',';
    const double value = c.metrics.*m.value;
    // A metric without a value leaves its cell empty; the comma is already there, so later columns
    // stay in place.
    if (has_value(value)) line += real_text(value);
  }
  return line + "\r\n";
}

}  // namespace servosim
