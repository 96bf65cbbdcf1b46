#include "web_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sim_state.h"
#include "io/format.h"
#include "io/text.h"
#include "params/convert.h"
#include "params/diagnostics.h"
#include "params/params.h"
#include "params/table_scanner.h"
#include "run/cadence.h"
#include "run/period_loop.h"
#include "run/run.h"
#include "study/metrics.h"

namespace {

using namespace servosim;

// A growing array of plain values that reports when memory runs out
// instead of throwing (WebAssembly builds have no exceptions).
template <class T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }

  bool append(const T* values, std::size_t n) {
    if (n > capacity_ - size_ && !reserve(size_ + n)) return false;
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
    return true;
  }
  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity < n) capacity *= 2;
    void* data = std::realloc(data_, capacity * sizeof(T));
    if (data == nullptr) return false;
    data_ = static_cast<T*>(data);
    capacity_ = capacity;
    return true;
  }
  // Makes it n values long; new values are left unset.
  bool resize(std::size_t n) {
    if (!reserve(n)) return false;
    size_ = n;
    return true;
  }
  // Empties it and gives its memory back.
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

class BufferSink final : public ResultsSink {
 public:
  explicit BufferSink(Buffer<char>& out) : out_(out) {}
  bool write(const char* data, std::size_t size) override { return out_.append(data, size); }

 private:
  Buffer<char>& out_;
};

// The module's state: the kept block, zero-filled at load like the
// library's, and the last run's results and rows.
SimState g_kept;
Buffer<char> g_results;
Buffer<double> g_columns[4];
bool g_columns_ready = false;
double g_values[kValueRows];
std::vector<Warning> g_warnings;
std::vector<std::string> g_messages;
double g_metrics[kMetrics.size()];
std::string g_text;

// Forgets the last run's results, says whether the next ones are the
// columns alone, and puts the values of `table` into `s`.
void start_run(SimState& s, const unsigned char* table, std::size_t size, bool columns) {
  g_results.release();
  for (auto& column : g_columns) column.release();
  g_columns_ready = columns;
  TableScanner scanner;
  scanner.feed(table, size);
  store_params(s, convert_cells(scanner.cells()));
}

bool run_on(SimState& s, const unsigned char* table, std::size_t size) {
  start_run(s, table, size, false);
  // Room for up to 64 MiB of rows of a usual width at once rather than
  // growing step by step; more rows, or wider ones, find room as they come.
  constexpr std::uint64_t kUsualRowChars = 48, kMostAtOnce = std::uint64_t{1} << 26;
  (void)g_results.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(rows_for(s.NSTEP, s.NOUT)) * kUsualRowChars, kMostAtOnce)));
  BufferSink sink(g_results);
  if (simulate(s, sink)) return true;
  g_results.release();
  return false;
}

// The number of the results cell that starts at p, and in `next` where the
// cell ends (its tab, or the CR of its line): what parse_real reads there.
// Nearly every cell is "[-]D...D.DDDDDD" with at most 16 digits in all:
// the whole number N of millionths divided by 10^6. N is below 2^53, so
// that one division of two exact doubles rounds the exact decimal value to
// the nearest double, just as parse_real does. Every other cell goes to
// parse_real. The buffer ends with a row's CR LF, so the six decimals and
// the byte after them are read only when they are there.
double cell_value(const char* p, const char* end, const char*& next) {
  const char* q = p;
  const bool negative = q < end && *q == '-';
  q += negative ? 1 : 0;
  std::uint64_t millionths = 0;
  const char* const digits = q;
  while (q < end && static_cast<unsigned char>(*q - '0') < 10) millionths = millionths * 10 + static_cast<unsigned>(*q++ - '0');
  const auto whole_digits = q - digits;
  if (whole_digits >= 1 && whole_digits <= 10 && end - q >= 8 && *q == '.' && (q[7] == '\t' || q[7] == '\r')) {
    unsigned decimals = 0;
    bool all_digits = true;
    for (int k = 1; k <= 6; ++k) {
      const auto d = static_cast<unsigned char>(q[k] - '0');
      all_digits = all_digits && d < 10;
      decimals = decimals * 10 + d;
    }
    millionths = millionths * 1000000 + decimals;
    if (all_digits && millionths <= (std::uint64_t{1} << 53)) {
      next = q + 7;
      const double value = static_cast<double>(millionths) / 1e6;
      return negative ? -value : value;
    }
  }
  q = p;
  while (q < end && *q != '\t' && *q != '\r' && *q != '\n') ++q;
  next = q;
  // A number has at most kFixed6MaxChars characters; parse_real wants it
  // zero-terminated.
  char text[kFixed6MaxChars + 1];
  const auto n = std::min(static_cast<std::size_t>(q - p), kFixed6MaxChars);
  std::memcpy(text, p, n);
  text[n] = '\0';
  return parse_real(text);
}

// The number that the text format_fixed6 writes for `value` reads as,
// without the text where that is quick and sure. The text is the whole
// number N nearest to value * 10^6 (ties to even), as millionths, read as
// the double nearest to N / 10^6: for |N| below 2^53 the one division of
// two exact doubles, as in cell_value. N comes from y = value * 1e6,
// rounded once, so within half an ulp of the exact product: while
// |y| < 2^40 that is at most 2^-13, and if y lies more than 2^-12 away
// from a half, the exact product rounds to the same integer as y. Values
// near a half, large or not finite take the text.
double text_value(double value) {
  const double y = value * 1e6;
  const double magnitude = std::fabs(y);
  if (magnitude < 0x1p40) {
    // The nearest integer, ties to even: adding 2^52 leaves no bits below
    // the units, and taking it away again is exact. The sign goes back on
    // after, so that -0.0000001 gives -0, as its text "-0.000000" reads.
    const double n = std::copysign((magnitude + 0x1p52) - 0x1p52, y);
    // Exact: y and n differ by at most 1/2 and are of one sign (Sterbenz).
    if (std::fabs(y - n) < 0.5 - 0x1p-12) return n / 1e6;
  }
  char text[kFixed6MaxChars + 1];
  *format_fixed6(value, text) = '\0';
  return parse_real(text);
}

// Appends a row's four numbers, each as its text reads, to the columns.
bool append_row(double t, double displacement, double current, double velocity) {
  const double values[4] = {t, displacement, current, velocity};
  for (int k = 0; k < 4; ++k) {
    const double v = text_value(values[k]);
    if (!g_columns[k].append(&v, 1)) return false;
  }
  return true;
}

// The rows of the run of `table` on `s`, as numbers, without their text:
// the period loop of period_loop.h, whose hook takes a row after every
// |NOUT|-th period, with the first row before the periods and the last
// after them, as the results table has them (cadence.h). For NSTEP <= 0
// the one row of the starting state.
bool run_rows_on(SimState& s, const unsigned char* table, std::size_t size) {
  start_run(s, table, size, true);
  // Room for all rows at once when they are few enough (16 MiB a column).
  const auto rows = static_cast<std::uint64_t>(rows_for(s.NSTEP, s.NOUT));
  for (auto& column : g_columns)
    (void)column.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rows, std::uint64_t{1} << 21)));
  s.T = 0.0;
  s.CNT0 = 0.0;
  bool ok = append_row(s.T, s.Y[0], s.IC, s.Y[1]);
  const std::int64_t every = periods_per_row(s.NOUT);
  const std::int64_t last = s.NSTEP;
  std::int64_t until_row = every;
  if (ok) {
    run_periods(s, [&](const PeriodEnd& e) {
      if (--until_row == 0) {
        until_row = every;
        if (e.index + 1 < last) ok = append_row(e.T, e.Y0, e.IC, e.Y1);
      }
      return ok;
    });
  }
  if (ok && last > 0) ok = append_row(s.T, s.Y[0], s.IC, s.Y[1]);
  if (ok) return true;
  for (auto& column : g_columns) column.release();
  return false;
}

// Reads the four numbers of every row after the header line.
bool split_rows() {
  if (g_results.size() < kResultsHeaderSize) return true;
  const char* p = g_results.data() + kResultsHeaderSize;
  const char* const end = g_results.data() + g_results.size();
  const auto rows = static_cast<std::size_t>(std::count(p, end, '\n'));
  double* columns[4];
  for (int k = 0; k < 4; ++k) {
    if (!g_columns[k].resize(rows)) return false;
    columns[k] = g_columns[k].data();
  }
  for (std::size_t row = 0; row < rows && p < end; ++row) {
    for (double* column : columns) {
      const char* next = p;
      column[row] = cell_value(p, end, next);
      p = next < end && *next == '\t' ? next + 1 : next;
    }
    while (p < end && *p != '\n') ++p;  // past the CR LF
    if (p < end) ++p;
  }
  return true;
}

bool valid_row(int row) { return row >= 0 && row < kValueRows; }

bool valid_metric(int k) { return k >= 0 && static_cast<std::size_t>(k) < kMetrics.size(); }

bool valid_warning(int k) { return k >= 0 && static_cast<std::size_t>(k) < g_warnings.size(); }

}  // namespace

extern "C" {

int servosim_run(const unsigned char* table, size_t size) {
  SimState fresh{};
  return run_on(fresh, table, size) ? 1 : 0;
}

int servosim_run_kept(const unsigned char* table, size_t size) { return run_on(g_kept, table, size) ? 1 : 0; }

int servosim_run_rows(const unsigned char* table, size_t size) {
  SimState fresh{};
  return run_rows_on(fresh, table, size) ? 1 : 0;
}

int servosim_run_rows_kept(const unsigned char* table, size_t size) {
  return run_rows_on(g_kept, table, size) ? 1 : 0;
}

void servosim_reset(void) { g_kept = SimState{}; }

const char* servosim_results(void) { return g_results.data(); }

size_t servosim_results_size(void) { return g_results.size(); }

size_t servosim_row_count(void) {
  if (!g_columns_ready) {
    g_columns_ready = true;
    if (!split_rows())
      for (auto& column : g_columns) column.release();
  }
  return g_columns[0].size();
}

const double* servosim_column(int column) {
  if (column < 0 || column > 3) return nullptr;
  servosim_row_count();
  return g_columns[column].data();
}

const double* servosim_values(const unsigned char* table, size_t size) {
  SimState v = scan_table(table, size).values;
  for (const ParamRow& row : kParamRows)
    g_values[row_index(row)] = row.is_integer() ? double(row.integer(v)) : row.real(v);
  return g_values;
}

// The rows' texts are string literals: each view's data ends in a NUL.
const char* servosim_row_field(int row) { return valid_row(row) ? kParamRows[row].name.data() : nullptr; }

int servosim_row_integer(int row) { return valid_row(row) && kParamRows[row].is_integer() ? 1 : 0; }

const char* servosim_row_meaning(int row) { return valid_row(row) ? kParamRows[row].meaning.data() : nullptr; }

const char* servosim_row_unit(int row) { return valid_row(row) ? kParamRows[row].unit.data() : nullptr; }

int servosim_warnings(const unsigned char* table, size_t size) {
  g_warnings = diagnose(scan_table(table, size));
  g_messages.clear();
  for (const Warning& w : g_warnings) g_messages.push_back(warning_text(w));
  return static_cast<int>(g_warnings.size());
}

int servosim_warning_line(int k) { return valid_warning(k) ? g_warnings[static_cast<std::size_t>(k)].line : 0; }

const char* servosim_warning_text(int k) {
  return valid_warning(k) ? g_warnings[static_cast<std::size_t>(k)].text.c_str() : nullptr;
}

const char* servosim_warning_message(int k) {
  return valid_warning(k) ? g_messages[static_cast<std::size_t>(k)].c_str() : nullptr;
}

const double* servosim_metrics(const unsigned char* table, size_t size) {
  SimState s{};
  store_params(s, scan_table(table, size).values);
  const Metrics m = measure_run(s, MetricsSettings{});
  for (std::size_t k = 0; k < kMetrics.size(); ++k) g_metrics[k] = m.*kMetrics[k].value;
  return g_metrics;
}

int servosim_metric_count(void) { return static_cast<int>(kMetrics.size()); }

// The metrics' texts are string literals: each view's data ends in a NUL.
const char* servosim_metric_name(int k) {
  return valid_metric(k) ? kMetrics[static_cast<std::size_t>(k)].name.data() : nullptr;
}

const char* servosim_metric_unit(int k) {
  return valid_metric(k) ? kMetrics[static_cast<std::size_t>(k)].unit.data() : nullptr;
}

const char* servosim_metric_meaning(int k) {
  return valid_metric(k) ? kMetrics[static_cast<std::size_t>(k)].meaning.data() : nullptr;
}

double servosim_metrics_band(void) { return MetricsSettings{}.band; }

double servosim_metrics_tail(void) { return MetricsSettings{}.tail; }

const char* servosim_real_text(double value) {
  g_text = real_text(value);
  return g_text.c_str();
}

const char* servosim_people_text(double value) {
  g_text = people_text(value);
  return g_text.c_str();
}

}  // extern "C"
