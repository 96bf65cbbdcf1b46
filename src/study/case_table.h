// The parameter table of a case: the base table's bytes with new text in
// some value cells and every other byte as it was.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "params/param_rows.h"

namespace servosim {

// New text for the value cell of one row.
struct CellText {
  const ParamRow* row;
  std::string text;
};

class CaseTable {
 public:
  explicit CaseTable(std::string base);

  const std::string& base() const { return base_; }

  // The base table with the value cell (the third cell) of each row given
  // holding exactly its text. A cell's old text goes, up to the tab or the
  // line end that ends it; carriage returns at its end stay, as part of the
  // line end. A line with fewer than three cells gets the tabs it needs
  // before its line end; lines the base does not reach are added, empty but
  // for the cells given, with the base's line ends (CR LF unless its first
  // line ends in a lone LF). Rows must be distinct.
  std::string with(std::vector<CellText> cells) const;

 private:
  struct Cell {
    bool in_file = false;      // the line exists
    std::size_t begin = 0;     // where its text starts (or goes)
    std::size_t end = 0;       // where it ends
    int tabs_missing = 0;      // tabs to add before the text
  };
  std::string base_;
  std::array<Cell, kValueRows> cells_;
  std::string eol_;
  bool ends_with_line_feed_ = false;
};

}  // namespace servosim
