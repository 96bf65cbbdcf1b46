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
  char text[kValueRows][kCellBytes];
};

// What the warnings about a table need to know of it beyond its value
// cells, gathered while the cells are read; the library itself uses none
// of it. Lines 1 to 16 are the title line, the fourteen value lines and the
// line after them (where a table shifted by one line puts its last value).
inline constexpr int kShapeLines = kFirstValueRow + kValueRows + 1;
inline constexpr int kLabelBytes = 48;  // label text kept, with the terminating zero
inline constexpr int kHeadBytes = 64;   // first bytes of the file kept

struct TableShape {
  unsigned char head[kHeadBytes];  // the file's first bytes,
  int head_size;                   // of which there are this many (fewer in a shorter file)
  // Lines in the file that hold a byte or end in a line feed, up to
  // kTableRows; -1 until the scanner gathers the shape (a ParamTable filled
  // otherwise has no shape to warn about).
  int lines = -1;
  // For lines 1 to 16, indexed from 0: the tabs on the line, counted up to
  // kTableCells (0 also for a line the file does not reach), and the line's
  // first cell, zero-terminated, cut to kLabelBytes - 1 bytes.
  int tabs[kShapeLines];
  char label[kShapeLines][kLabelBytes];
};

// Converts every value cell with its row's conversion, 0 where the cell
// holds no number, into the row's field of a block that is zero elsewhere.
SimState convert_cells(const ValueCells& cells);

// Stores the fourteen fields of `values` in `s`; touches no other field.
void store_params(SimState& s, const SimState& values);

// What a table holds: the text of its value cells and the values read.
struct ParamTable {
  ValueCells cells;
  SimState values;   // the fourteen fields as converted; every other field 0
  TableShape shape;  // the rest of the file, as far as the warnings need it
};

// A table in memory, read as read_table reads a file: its cells, values
// and shape.
ParamTable scan_table(const unsigned char* data, std::size_t size);

// Reads the table at `file` whole, in binary, so that every platform sees
// the same bytes, and converts its value cells.
Status read_table(const std::filesystem::path& file, ParamTable& table);

// Appends the bytes of the table at `file` to `bytes`, read whole (as a
// sweep holds its base table, and the Python module a Table), or says why
// not as read_table says it.
Status read_table_bytes(const std::filesystem::path& file, std::string& bytes);

// Reads the table at `file` and stores its fourteen values in `s`; `read`,
// when given, receives what was read. When the file cannot be opened or
// read, `s` is left untouched.
Status read_params(SimState& s, const std::filesystem::path& file, ParamTable* read = nullptr);

}  // namespace servosim
