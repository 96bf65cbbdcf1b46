// libFuzzer target: arbitrary bytes as a parameter table, through the
// reader, the conversions and a bounded run into memory.
//
// Checked on every input:
// - the reader: its cells and its shape (labels, tabs per line, lines, first
//   bytes) are those of a plain byte-at-a-time reading, also when the bytes
//   come in two pieces, and every value cell is zero-terminated;
// - the conversions, on the whole input as text and on every value cell:
//   parse_real gives the bits and the end that strtod gives in the C locale
//   (for a NaN: a NaN of the same sign), parse_int the value and the end of
//   strtol clamped to the 32-bit range;
// - the run: the header first, every line ending CR LF, the number of rows
//   that the cadence gives, and every byte equal to a plain replay of the
//   loop whose rows are printed with the C library's "%f" (every NaN as
//   nan);
// - a sink that fails part-way: the run reports the failure, stops writing,
//   and what it wrote is a prefix of the whole table;
// - the warnings about the table (diagnose) on every input, each naming a
//   line of the table or the whole file and saying something.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/rk4.h"
#include "io/convert.h"
#include "params/diagnostics.h"
#include "params/params.h"
#include "params/table_scanner.h"
#include "run/run.h"

namespace {

using namespace servosim;

// A run is bounded to this many periods, so every input stays quick.
constexpr std::int32_t kMaxPeriods = 4000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_table: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// `text` is zero-terminated.
void check_conversions(const char* text) {
  char* want_end = nullptr;
  const double want = std::strtod(text, &want_end);
  const char* got_end = nullptr;
  const double got = parse_real(text, &got_end);
  check(got_end == want_end, "parse_real stops elsewhere than strtod");
  if (std::isnan(want))
    check(std::isnan(got) && std::signbit(got) == std::signbit(want), "parse_real: NaN differs from strtod");
  else
    check(bits(got) == bits(want), "parse_real: value differs from strtod");

  const long wide = std::strtol(text, &want_end, 10);
  const long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  const std::int32_t want_int = static_cast<std::int32_t>(wide < lo ? lo : wide > hi ? hi : wide);
  const std::int32_t got_int = parse_int(text, &got_end);
  check(got_end == want_end, "parse_int stops elsewhere than strtol");
  check(got_int == want_int, "parse_int differs from clamped strtol");
}

class MemorySink final : public ResultsSink {
 public:
  // Accepts `budget` bytes in all; a write that would pass it fails.
  explicit MemorySink(std::size_t budget = std::numeric_limits<std::size_t>::max()) : budget_(budget) {}
  bool write(const char* data, std::size_t size) override {
    check(!failed_, "the run wrote on after its sink failed");
    if (size > budget_ - bytes.size()) {
      failed_ = true;
      return false;
    }
    bytes.append(data, size);
    return true;
  }
  std::string bytes;

 private:
  std::size_t budget_;
  bool failed_ = false;
};

// The table read plainly, one byte at a time, every cell of the grid kept:
// what TableScanner must give.
struct PlainReading {
  ValueCells cells{};
  TableShape shape{};
};

void plain_reading(const std::uint8_t* data, std::size_t size, PlainReading& out) {
  static char grid[kTableCells + 1][kTableRows + 1][kCellBytes];
  std::memset(grid, 0, sizeof grid);
  int column = 0, row = 0, pos = 0;
  int tabs[kTableRows + 1] = {};
  bool open_line = false;
  for (std::size_t k = 0; k < size; ++k) {
    const std::uint8_t c = data[k];
    if (c == '\n') {
      column = 0;
      pos = 0;
      open_line = false;
      if (row < kTableRows) ++row;
    } else if (c == '\t') {
      pos = 0;
      if (column < kTableCells) {
        ++column;
        ++tabs[row];
      }
      open_line = true;
    } else if (c != '\r') {
      if (pos < kCellBytes - 1) grid[column][row][pos] = static_cast<char>(c);
      if (pos < kCellBytes) ++pos;
      open_line = true;
    }
  }
  for (int r = 0; r < kValueRows; ++r)
    std::memcpy(out.cells.text[r], grid[kValueCell][kFirstValueRow + r], kCellBytes);
  out.shape.head_size = static_cast<int>(size < kHeadBytes ? size : kHeadBytes);
  if (size > 0) std::memcpy(out.shape.head, data, static_cast<std::size_t>(out.shape.head_size));
  out.shape.lines = row + (open_line && row < kTableRows ? 1 : 0);
  for (int r = 0; r < kShapeLines; ++r) {
    out.shape.tabs[r] = tabs[r];
    std::memcpy(out.shape.label[r], grid[0][r], kLabelBytes - 1);
  }
}

bool same_shape(const TableShape& a, const TableShape& b) {
  return a.head_size == b.head_size && std::memcmp(a.head, b.head, sizeof a.head) == 0 && a.lines == b.lines &&
         std::memcmp(a.tabs, b.tabs, sizeof a.tabs) == 0 && std::memcmp(a.label, b.label, sizeof a.label) == 0;
}

// "%f", except that every NaN prints as nan: the sign of a NaN depends on
// the order in which the compiler hands operands to the processor.
void print_f(double v, std::string& out) {
  // The widest number has 317 characters.
  char text[320];
  std::snprintf(text, sizeof text, "%f", std::isnan(v) ? std::fabs(v) : v);
  out += text;
}

// The run as the loop reads plainly, each row printed with "%f".
std::string replay(SimState s) {
  std::string out(kResultsHeader, kResultsHeaderSize);
  const auto row = [&] {
    print_f(s.T, out);
    out += '\t';
    print_f(s.Y[0], out);
    out += '\t';
    print_f(s.IC, out);
    out += '\t';
    print_f(s.Y[1], out);
    out += "\r\n";
  };
  s.T = 0.0;
  s.CNT0 = 0.0;
  const std::int64_t k = std::llabs(std::int64_t{s.NOUT});
  for (std::int32_t i = 0; i < s.NSTEP; ++i) {
    if (k == 0 ? i == 0 : i % k == 0) row();
    s.CNT = std::floor(s.Y[0] / s.RES + 0.5);
    rk4_step(s, 2);
    s.CNT0 = s.CNT;
  }
  row();
  return out;
}

// Rows after 0, k, 2k, ... periods below NSTEP, k = |NOUT|, and one final
// row; with NOUT 0 only the first and the final.
std::int64_t expected_rows(std::int32_t nstep, std::int32_t nout) {
  if (nstep <= 0) return 1;
  const std::int64_t k = std::llabs(std::int64_t{nout});
  if (k == 0) return 2;
  return (nstep + k - 1) / k + 1;
}

void check_table(const std::string& out, std::int64_t rows) {
  check(out.compare(0, kResultsHeaderSize, kResultsHeader) == 0, "the table does not start with the header");
  std::int64_t lines = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] == '\r') check(k + 1 < out.size() && out[k + 1] == '\n', "a CR without LF");
    if (out[k] == '\n') {
      check(k > 0 && out[k - 1] == '\r', "a line that ends without CR LF");
      ++lines;
    }
  }
  check(!out.empty() && out.back() == '\n', "the last line has no line end");
  check(lines == rows + 1, "the number of rows breaks the cadence");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::string text(reinterpret_cast<const char*>(data), size);
    check_conversions(text.c_str());
  }

  TableScanner whole;
  whole.feed(data, size);
  TableScanner pieces;
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  pieces.feed(data, split);
  pieces.feed(data + split, size - split);
  check(std::memcmp(&whole.cells(), &pieces.cells(), sizeof(ValueCells)) == 0,
        "the cells depend on how the bytes are fed");
  check(same_shape(whole.shape(), pieces.shape()), "the shape depends on how the bytes are fed");
  static PlainReading plain;
  plain = PlainReading{};
  plain_reading(data, size, plain);
  check(std::memcmp(&whole.cells(), &plain.cells, sizeof(ValueCells)) == 0,
        "the cells differ from a plain byte-at-a-time reading");
  check(same_shape(whole.shape(), plain.shape), "the shape differs from a plain byte-at-a-time reading");

  const ValueCells& cells = whole.cells();
  for (const auto& cell : cells.text) {
    check(std::memchr(cell, 0, sizeof cell) != nullptr, "a value cell without its terminating zero");
    check_conversions(cell);
  }

  {
    static ParamTable table;
    std::memcpy(&table.cells, &cells, sizeof cells);
    table.values = convert_cells(cells);
    table.shape = whole.shape();
    for (const Warning& w : diagnose(table)) {
      check(w.line >= 0 && w.line <= kShapeLines, "a warning about a line beyond line 16");
      check(!w.text.empty() && !warning_text(w).empty(), "a warning without text");
    }
  }

  SimState s{};
  store_params(s, convert_cells(cells));
  if (s.NSTEP > kMaxPeriods) s.NSTEP %= kMaxPeriods + 1;

  const SimState start = s;
  MemorySink sink;
  check(simulate(s, sink), "the run failed on a sink that never fails");
  check_table(sink.bytes, expected_rows(s.NSTEP, s.NOUT));
  check(sink.bytes == replay(start), "the table differs from a plain replay with \"%f\"");

  // The same run into a sink that takes only part of the table.
  const std::size_t budget = sink.bytes.size() * (size == 0 ? 0 : data[size - 1]) / 256;
  SimState again = start;
  MemorySink partial(budget);
  check(!simulate(again, partial), "the run did not report a failing sink");
  check(sink.bytes.compare(0, partial.bytes.size(), partial.bytes) == 0,
        "a failed run wrote something other than the start of the table");
  return 0;
}
