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

// A case's table without a copy of the base: piece after piece, the
// base's bytes [begin, end) and then `text`. The pieces point into the
// base of the CaseTable that made them, which must outlive them.
struct CaseText {
  struct Piece {
    std::size_t begin = 0, end = 0;
    std::string text;
  };
  const std::string* base = nullptr;
  std::vector<Piece> pieces;
  std::size_t used = 0;  // pieces in use (the others keep their memory for the next case)

  std::size_t size() const;
  // Calls out(data, size) for each run of bytes, in order.
  template <class Out>
  void each(Out&& out) const {
    for (std::size_t k = 0; k < used; ++k) {
      const Piece& p = pieces[k];
      if (p.end > p.begin) out(base->data() + p.begin, p.end - p.begin);
      if (!p.text.empty()) out(p.text.data(), p.text.size());
    }
  }
  // The whole table, for tests and benchmarks.
  std::string bytes() const;
};

class CaseTable {
 public:
  explicit CaseTable(std::string base);

  const std::string& base() const { return base_; }
  // Where reading the base can stop: after its kTableRows-th line feed,
  // beyond which no byte changes what the reader gets (the end of the
  // base when it has fewer lines).
  std::size_t read_end() const { return read_end_; }

  // The base table with the value cell (the third cell) of each row given
  // holding exactly its text. A cell's old text goes, up to the tab or the
  // line end that ends it; carriage returns at its end stay, as part of the
  // line end. A line with fewer than three cells gets the tabs it needs
  // before its line end; lines the base does not reach are added, empty but
  // for the cells given, with the base's line ends (CR LF unless its first
  // line ends in a lone LF). Rows must be distinct.
  std::string with(std::vector<CellText> cells) const;
  // The same table as pieces into the base, reusing the memory of `out`.
  void write(std::vector<CellText> cells, CaseText& out) const;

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
  std::size_t read_end_ = 0;
};

}  // namespace servosim
