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
#include "io/convert.h"
#include "params/diagnostics.h"
#include "params/params.h"
#include "params/table_scanner.h"
#include "core/cadence.h"
#include "run/period_loop.h"
#include "run/run_stretches.h"
#include "run/run.h"
#include "study/metrics.h"
#include "results_numbers.h"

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

// Appends a row's four numbers, each as its text reads, to the columns.
bool append_row(double t, double displacement, double current, double velocity) {
  const double values[4] = {t, displacement, current, velocity};
  for (int k = 0; k < 4; ++k) {
    const double v = text_value(values[k]);
    if (!g_columns[k].append(&v, 1)) return false;
  }
  return true;
}

// The rows of the run of `table` on `s`, as numbers, without their text,
// where the results table has them (run/run_stretches.h). For NSTEP <= 0
// the one row of the starting state.
bool run_rows_on(SimState& s, const unsigned char* table, std::size_t size) {
  start_run(s, table, size, true);
  // Room for all rows at once when they are few enough (16 MiB a column).
  const auto rows = static_cast<std::uint64_t>(rows_for(s.NSTEP, s.NOUT));
  for (auto& column : g_columns)
    (void)column.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rows, std::uint64_t{1} << 21)));
  s.T = 0.0;
  s.CNT0 = 0.0;
  const bool ok = run_stretches(
      s, INT64_MAX, [](const SimState& row) { return append_row(row.T, row.Y[0], row.IC, row.Y[1]); },
      [](std::int64_t, const SimState&) { return true; });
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
int servosim_parameter_count(void) { return kValueRows; }

int servosim_row_line(int row) { return valid_row(row) ? kParamRows[row].line : 0; }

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
