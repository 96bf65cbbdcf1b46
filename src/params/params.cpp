#include "params/params.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/file_io.h"
#include "io/read_file.h"
#include "io/convert.h"
#include "params/table_scanner.h"

namespace servosim {

void TableScanner::select_cell() {
  keep_ = nullptr;
  keep_limit_ = 0;
  if (column_ == kValueCell && row_ >= kFirstValueRow && row_ < kFirstValueRow + kValueRows) {
    keep_ = cells_.text[row_ - kFirstValueRow];
    keep_limit_ = kCellBytes - 1;
  } else if (column_ == 0 && row_ < kShapeLines) {
    keep_ = shape_.label[row_];
    keep_limit_ = kLabelBytes - 1;
  }
}

void TableScanner::feed(const unsigned char* data, std::size_t size) {
  if (shape_.head_size < kHeadBytes) {
    const std::size_t n = std::min(size, static_cast<std::size_t>(kHeadBytes - shape_.head_size));
    if (n > 0) std::memcpy(shape_.head + shape_.head_size, data, n);
    shape_.head_size += static_cast<int>(n);
  }
  // The position and the kept cell in locals: a store through a char
  // pointer could otherwise change them, so they would be reloaded from
  // memory for every byte.
  int pos = pos_;
  char* keep = keep_;
  int keep_limit = keep_limit_;
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char c = data[k];
    if (c == '\n' || c == '\t') {
      if (c == '\n') {
        if (row_ < kShapeLines) shape_.tabs[row_] = column_;
        column_ = 0;
        if (row_ < kTableRows) ++row_;
      } else if (column_ < kTableCells) {
        ++column_;
      }
      pos = 0;
      select_cell();
      keep = keep_;
      keep_limit = keep_limit_;
    } else if (c != '\r') {
      // Cells are zero-filled, so a stored byte is always followed by the
      // terminating zero. Only the value cells are kept, and the labels.
      if (pos < keep_limit) keep[pos] = static_cast<char>(c);
      if (pos < kCellBytes) ++pos;
    }
  }
  pos_ = pos;
}

TableShape TableScanner::shape() const {
  TableShape shape = shape_;
  // The line being filled when the bytes end counts when it holds a byte.
  const bool open_line = column_ > 0 || pos_ > 0;
  shape.lines = row_ + (open_line && row_ < kTableRows ? 1 : 0);
  if (open_line && row_ < kShapeLines) shape.tabs[row_] = column_;
  return shape;
}

SimState convert_cells(const ValueCells& cells) {
  SimState v{};
  for (const ParamRow& row : kParamRows) {
    const char* cell = cells.text[row_index(row)];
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

namespace {

void take(const TableScanner& scanner, ParamTable& table) {
  table.cells = scanner.cells();
  table.values = convert_cells(table.cells);
  table.shape = scanner.shape();
}

}  // namespace

ParamTable scan_table(const unsigned char* data, std::size_t size) {
  TableScanner scanner;
  scanner.feed(data, size);
  ParamTable table;
  take(scanner, table);
  return table;
}

Status read_table(const std::filesystem::path& file, ParamTable& table) {
  // A FIFO or a device is no table: refused at once, never waited on.
  int error = 0;
  std::FILE* f1 = open_input(file, error);
  if (f1 == nullptr) {
    if (error == kNotAFile) return {Status::Code::input_not_file, file, 0};
    return {error == EISDIR ? Status::Code::input_read : Status::Code::input_open, file, error};
  }

  TableScanner scanner;
  unsigned char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f1)) > 0) scanner.feed(buffer, got);
  const int read_error = std::ferror(f1) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f1);
  if (read_error != 0) return {Status::Code::input_read, file, read_error};

  take(scanner, table);
  return {};
}

Status read_table_bytes(const std::filesystem::path& file, std::string& bytes) {
  // A FIFO or a device is no table: refused at once, never waited on.
  const FileRead read = read_file(file, bytes);
  if (read.error == kNotAFile) return {Status::Code::input_not_file, file, 0};
  if (!read)
    return {read.opened || read.error == EISDIR ? Status::Code::input_read : Status::Code::input_open, file,
            read.error};
  return {};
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
