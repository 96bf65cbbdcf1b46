// A sweep's results read back for a picture: the CSV `servosim sweep`
// writes (RFC 4180: a header line naming the columns, comma-separated
// fields, quoted fields allowed, CR LF or LF line ends), checked to be a
// sweep's: `case`, the varied fields, then the loop metrics in their order.
// Numbers are read without the locale; an empty field is a metric without
// value. Only the columns asked for are kept, so a large study takes a few
// numbers a case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace servosim::cli {

struct SweepColumn {
  enum class Kind { case_number, field, metric };
  std::string name;  // as the header spells it
  Kind kind = Kind::metric;
  std::string unit;               // empty: none
  const ParamRow* row = nullptr;  // a field's row
};

// The column's title on a picture: its name, and its unit in brackets.
std::string column_title(const SweepColumn& column);

class SweepResults {
 public:
  // Reads and checks the header line. Returns an empty string, or the
  // failure as "<file>: <reason>".
  std::string open(const std::filesystem::path& file);

  const std::vector<SweepColumn>& columns() const { return columns_; }
  // The column a user names: a field as the parameter rows spell it, or any
  // column's name, without regard to case ("kp", "y[0]", "Settle_s");
  // -1 for none.
  int find(std::string_view name) const;
  // The columns' names, for a message: "case, OFS, KD, final_mm, ...".
  std::string names() const;

  // Reads the rows, keeping the columns `keep` (indexes into columns()).
  // Returns an empty string or the failure, "<file>: line N: <reason>".
  std::string read(const std::vector<int>& keep);

  std::size_t rows() const { return rows_; }
  // The values of a kept column, one per row in the file's order; NaN for an
  // empty field (a metric without value).
  const std::vector<double>& values(int column) const { return values_[static_cast<std::size_t>(column)]; }

 private:
  std::filesystem::path file_;
  std::vector<SweepColumn> columns_;
  std::vector<std::vector<double>> values_;
  std::size_t rows_ = 0;
};

// The fields of one CSV record of `text` from `at`: RFC 4180's quoting ("a
// ""b"", c" is one field); the record ends at CR LF or LF, or at the end
// of the text when `final` (a line end inside quotes belongs to the
// field). Returns true with `at` past the record's line end, or false:
// with `problem` empty when the record runs past the end of a text that is
// not `final` (more is needed), else what is wrong with it.
bool csv_record(std::string_view text, bool final, std::size_t& at, std::vector<std::string>& fields,
                std::string& problem);

}  // namespace servosim::cli
