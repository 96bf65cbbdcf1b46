#include "params/params.h"

#include <cerrno>
#include <cstdio>

#include "io/file_io.h"
#include "params/convert.h"
#include "params/table_scanner.h"

namespace servosim {

void TableScanner::feed(const unsigned char* data, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char c = data[k];
    if (c == '\n') {
      column_ = 0;
      pos_ = 0;
      if (row_ < kTableRows) ++row_;
    } else if (c == '\t') {
      pos_ = 0;
      if (column_ < kTableCells) ++column_;
    } else if (c != '\r') {
      // Cells are zero-filled, so a stored byte is always followed by the
      // terminating zero. Only the value cells are kept.
      if (column_ == kValueCell && row_ >= kFirstValueRow &&
          row_ < kFirstValueRow + kValueRows && pos_ < kCellBytes - 1)
        cells_.FIN[row_ - kFirstValueRow][pos_] = static_cast<char>(c);
      if (pos_ < kCellBytes) ++pos_;
    }
  }
}

SimState convert_cells(const ValueCells& cells) {
  SimState v{};
  for (const ParamRow& row : kParamRows) {
    const char* cell = cells.FIN[row_index(row)];
    if (row.is_integer())
      row.integer(v) = parse_int(cell);
    else
      row.real(v) = parse_real(cell);
  }
  return v;
}

void store_params(SimState& s, const SimState& values) {
  SimState from = values;  // the accessors take a block they may write
  for (const ParamRow& row : kParamRows) {
    if (row.is_integer())
      row.integer(s) = row.integer(from);
    else
      row.real(s) = row.real(from);
  }
}

Status read_table(const std::filesystem::path& file, ParamTable& table) {
  errno = 0;
  std::FILE* f1 = open_file(file, "rb");
  if (f1 == nullptr) return {Status::Code::input_open, file, errno};

  TableScanner scanner;
  unsigned char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f1)) > 0) scanner.feed(buffer, got);
  const int read_error = std::ferror(f1) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f1);
  if (read_error != 0) return {Status::Code::input_read, file, read_error};

  table.cells = scanner.cells();
  table.values = convert_cells(table.cells);
  return {};
}

void read_table_bytes(const unsigned char* data, std::size_t size, ParamTable& table) {
  TableScanner scanner;
  scanner.feed(data, size);
  table.cells = scanner.cells();
  table.values = convert_cells(table.cells);
}

Status read_params(SimState& s, const std::filesystem::path& file, ParamTable* read) {
  ParamTable table;
  Status status = read_table(file, table);
  if (!status) return status;
  store_params(s, table.values);
  if (read != nullptr) *read = table;
  return status;
}

}  // namespace servosim
