// The reader's first stage: table bytes split into cells, of which the
// value cells are kept, and what the warnings need of the rest (TableShape).
#pragma once

#include <cstddef>

#include "params/params.h"

namespace servosim {

// Splits table bytes into cells. Feed the file's bytes in order: a line
// feed ends a cell and a row, a tab ends a cell, a carriage return is
// dropped, every other byte (zero and bytes above 0x7F included) is text.
class TableScanner {
 public:
  TableScanner() { select_cell(); }
  // It points into itself, so it is not copied.
  TableScanner(const TableScanner&) = delete;
  TableScanner& operator=(const TableScanner&) = delete;

  void feed(const unsigned char* data, std::size_t size);
  const ValueCells& cells() const { return cells_; }
  // The shape of the bytes fed so far, as if they were the whole file.
  TableShape shape() const;

 private:
  ValueCells cells_{};
  TableShape shape_{};
  int column_ = 0;
  int row_ = 0;
  int pos_ = 0;
  // Where the bytes of the present cell go, and how many of them are kept
  // (0 for a cell that is not kept): chosen once per cell, not per byte.
  char* keep_ = nullptr;
  int keep_limit_ = 0;

  void select_cell();
};

}  // namespace servosim
