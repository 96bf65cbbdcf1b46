#include "params/params.h"

#include <cerrno>
#include <cstdio>

#include "params/convert.h"
#include "core/file_io.h"

namespace servosim {

const ParamRow kParamRows[kValueRows] = {
    {1, "MODE", true, "offset-mode switch: 0 plain law, otherwise offset mode", ""},
    {2, "OFS", false, "offset width in offset mode", "counts"},
    {3, "KF", false, "force per ampere of control current", ""},
    {4, "RES", false, "displacement per encoder count", "mm/count"},
    {5, "MASS", false, "moving mass (net force / MASS = acceleration)", ""},
    {6, "FR", false, "Coulomb friction force", ""},
    {7, "KP", false, "proportional gain", "A/mm"},
    {8, "KD", false, "derivative gain", "A/(mm/s)"},
    {9, "I0", false, "constant term of the control current", "A"},
    {10, "Y[0]", false, "initial displacement", "mm"},
    {11, "Y[1]", false, "initial velocity", "mm/s"},
    {12, "DT", false, "integration step = control period", "s"},
    {13, "NSTEP", true, "number of control periods", "periods"},
    {14, "NOUT", true, "output interval: a row every NOUT periods", "periods"},
};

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

ParamValues convert_cells(const ValueCells& c) {
  ParamValues v{};
  v.MODE = parse_int(c.FIN[0]);
  v.OFS = parse_real(c.FIN[1]);
  v.KF = parse_real(c.FIN[2]);
  v.RES = parse_real(c.FIN[3]);
  v.MASS = parse_real(c.FIN[4]);
  v.FR = parse_real(c.FIN[5]);
  v.KP = parse_real(c.FIN[6]);
  v.KD = parse_real(c.FIN[7]);
  v.I0 = parse_real(c.FIN[8]);
  v.Y0 = parse_real(c.FIN[9]);
  v.Y1 = parse_real(c.FIN[10]);
  v.DT = parse_real(c.FIN[11]);
  v.NSTEP = parse_int(c.FIN[12]);
  v.NOUT = parse_int(c.FIN[13]);
  return v;
}

void store_params(SimState& s, const ParamValues& v) {
  s.MODE = v.MODE;
  s.OFS = v.OFS;
  s.KF = v.KF;
  s.RES = v.RES;
  s.MASS = v.MASS;
  s.FR = v.FR;
  s.KP = v.KP;
  s.KD = v.KD;
  s.I0 = v.I0;
  s.Y[0] = v.Y0;
  s.Y[1] = v.Y1;
  s.DT = v.DT;
  s.NSTEP = v.NSTEP;
  s.NOUT = v.NOUT;
}

Status read_cells(const std::filesystem::path& file, ValueCells& cells) {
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

  cells = scanner.cells();
  return {};
}

Status read_params(SimState& s, const std::filesystem::path& file) {
  ValueCells cells;
  Status status = read_cells(file, cells);
  if (status) store_params(s, convert_cells(cells));
  return status;
}

}  // namespace servosim
