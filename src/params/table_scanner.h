// The reader's first stage: table bytes split into cells, of which only
// the value cells are kept.
#pragma once

#include <cstddef>

#include "params/params.h"

namespace servosim {

// Splits table bytes into cells. Feed the file's bytes in order: a line
// feed ends a cell and a row, a tab ends a cell, a carriage return is
// dropped, every other byte (zero and bytes above 0x7F included) is text.
class TableScanner {
 public:
  void feed(const unsigned char* data, std::size_t size);
  const ValueCells& cells() const { return cells_; }

 private:
  ValueCells cells_{};
  int column_ = 0;
  int row_ = 0;
  int pos_ = 0;
};

}  // namespace servosim
