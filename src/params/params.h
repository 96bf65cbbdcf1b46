// The parameter table "IN_FM.txt": tab-separated text whose third cell of
// lines 2 to 15 holds the fourteen run settings, parameters and initial
// state (the rows of param_rows.h). Everything else in the file is free
// text that is never read.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/sim_state.h"
#include "io/status.h"
#include "params/param_rows.h"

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

// The value cells of a table: the text of cell 2 of rows 1 to 14 (in
// kParamRows order), each zero-terminated. Cells that the file never
// reaches are empty.
struct ValueCells {
  char FIN[kValueRows][kCellBytes];
};

// Converts every value cell with its row's conversion, 0 where the cell
// holds no number, into the row's field of a block that is zero elsewhere.
SimState convert_cells(const ValueCells& cells);

// Stores the fourteen fields of `values` in `s`; touches no other field.
void store_params(SimState& s, const SimState& values);

// What a table holds: the text of its value cells and the values read.
struct ParamTable {
  ValueCells cells;
  SimState values;  // the fourteen fields as converted; every other field 0
};

// Reads the table at `file` whole, in binary, so that every platform sees
// the same bytes, and converts its value cells.
Status read_table(const std::filesystem::path& file, ParamTable& table);

// Reads a table from its bytes as read_table reads a file: the same cells,
// the same values.
void read_table_bytes(const unsigned char* data, std::size_t size, ParamTable& table);

// Reads the table at `file` and stores its fourteen values in `s`; `read`,
// when given, receives what was read. When the file cannot be opened or
// read, `s` is left untouched.
Status read_params(SimState& s, const std::filesystem::path& file, ParamTable* read = nullptr);

}  // namespace servosim
