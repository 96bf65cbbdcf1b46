// The parameter table "IN_FM.txt": tab-separated text whose third cell of
// lines 2 to 15 holds the fourteen run settings, parameters and initial
// state. Everything else in the file is free text that is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/sim_state.h"
#include "core/status.h"

namespace servosim {

inline constexpr const char* kParamFileName = "IN_FM.txt";

// Capacity of the table: rows (lines), cells per row, bytes per cell with
// the terminating zero. Text beyond it is ignored.
inline constexpr int kTableRows = 100;
inline constexpr int kTableCells = 10;
inline constexpr int kCellBytes = 200;

// Rows 1 to 14 (lines 2 to 15) carry values, in their cell 2.
inline constexpr int kValueCell = 2;
inline constexpr int kFirstValueRow = 1;
inline constexpr int kValueRows = 14;

struct ParamRow {
  int row;              // row number from 0 (the file's line is row + 1)
  const char* field;    // field of SimState it sets
  bool integer;         // integer row (atoi syntax) or real row (atof syntax)
  const char* meaning;
  const char* unit;     // empty where the unit follows from other fields
};

// The value rows, in row order.
extern const ParamRow kParamRows[kValueRows];

// The value cells of a table: the text of cell 2 of rows 1 to 14, each
// zero-terminated. Cells that the file never reaches are empty.
struct ValueCells {
  char FIN[kValueRows][kCellBytes];
};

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

// The fourteen values of a table, as converted.
struct ParamValues {
  std::int32_t MODE;
  double OFS, KF, RES, MASS, FR, KP, KD, I0, Y0, Y1, DT;
  std::int32_t NSTEP, NOUT;
};

// Converts every value cell with its row's conversion: 0 where the cell
// holds no number.
ParamValues convert_cells(const ValueCells& cells);

// Stores the fourteen values in their fields; touches no other field.
void store_params(SimState& s, const ParamValues& v);

// Reads the value cells of the table at `file`, which is read whole, in
// binary, so that every platform sees the same bytes.
Status read_cells(const std::filesystem::path& file, ValueCells& cells);

// Reads the table at `file` and stores its fourteen values in `s`. When
// the file cannot be opened or read, `s` is left untouched.
Status read_params(SimState& s, const std::filesystem::path& file);

}  // namespace servosim
