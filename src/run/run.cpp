#include "run/run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/file_io.h"
#include "params/params.h"
#include "run/format.h"
#include "run/period_loop.h"

namespace servosim {
namespace {

// Longest results row: four numbers, three tabs and CR LF.
constexpr std::size_t kMaxRowChars = 4 * kFixed6MaxChars + 3 + 2;

// Collects rows in a fixed buffer and hands it to the sink when full, so a
// run of any length uses the same memory.
class RowWriter {
 public:
  explicit RowWriter(ResultsSink& sink) : sink_(sink) {}

  bool put(const char* data, std::size_t size) {
    if (used_ + size > sizeof buffer_ && !flush()) return false;
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
    return true;
  }

  // T, Y[0], IC and Y[1], tab-separated.
  bool row(const SimState& s) { return row(s.T, s.Y[0], s.IC, s.Y[1]); }
  bool row(double T, double Y0, double IC, double Y1) {
    if (used_ + kMaxRowChars > sizeof buffer_ && !flush()) return false;
    char* p = buffer_ + used_;
    p = format_fixed6(T, p);
    *p++ = '\t';
    p = format_fixed6(Y0, p);
    *p++ = '\t';
    p = format_fixed6(IC, p);
    *p++ = '\t';
    p = format_fixed6(Y1, p);
    *p++ = '\r';
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_);
    return true;
  }

  bool flush() {
    const bool ok = used_ == 0 || sink_.write(buffer_, used_);
    used_ = 0;
    return ok;
  }

 private:
  ResultsSink& sink_;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

static_assert(kMaxRowChars < (1 << 16));

class FileSink final : public ResultsSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  bool write(const char* data, std::size_t size) override {
    errno = 0;
    if (std::fwrite(data, 1, size, f_) == size) return true;
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  int error() const { return error_; }

 private:
  std::FILE* f_;
  int error_ = 0;
};

// Rows fall at the multiples of |NOUT|; with NOUT 0 (the only multiple of
// 0 is 0) just the first period's. Counted in 64 bits for NOUT = INT32_MIN.
std::int64_t periods_per_row(std::int32_t nout) {
  if (nout == 0) return INT64_MAX;
  return nout < 0 ? -std::int64_t{nout} : std::int64_t{nout};
}

// The periods of a run on `s`, which must be the run's own copy of the
// block, with their rows and progress reports. A row falls before period i
// when i is a multiple of |NOUT|, and after the last period; a report after
// every kProgressPeriods periods. The loop runs in stretches from one of
// them to the next, which are written between stretches: no call sits in
// the loop, whose values then stay in registers.
bool run_periods_with_rows(SimState& s, RowWriter& w, RunObserver* observer) {
  if (s.NSTEP <= 0) return w.row(s);
  if (!w.row(s)) return false;
  const std::int64_t nstep = s.NSTEP, row_every = periods_per_row(s.NOUT);
  std::int64_t next_row = row_every, next_report = observer != nullptr ? kProgressPeriods : INT64_MAX;
  PeriodLoop loop(s);
  bool written = true;
  while (written && loop.periods_done() < nstep) {
    loop.run(NoPeriodHook{}, static_cast<std::int32_t>(std::min({next_row, next_report, nstep})));
    const std::int64_t done = loop.periods_done();
    if (done == next_report) {
      observer->periods_done(static_cast<std::int32_t>(done), s.NSTEP);
      next_report += kProgressPeriods;
    }
    if (done == next_row) {
      if (done < nstep) written = w.row(loop.block());
      next_row = row_every > INT64_MAX - done ? INT64_MAX : done + row_every;
    }
  }
  s = loop.block();
  return written && w.row(s);
}

}  // namespace

bool simulate(SimState& s, ResultsSink& out, RunObserver* observer) {
  RowWriter w(out);
  s.T = 0.0;
  if (!w.put(kResultsHeader, kResultsHeaderSize)) return false;
  s.CNT0 = 0.0;
  // The periods run on a copy of the block that nothing else can reach, so
  // its values stay in registers from one period to the next instead of
  // going through memory; the copy goes back however the run ends.
  SimState local = s;
  const bool written = run_periods_with_rows(local, w, observer);
  s = local;
  return written && w.flush();
}

Status run_in(SimState& s, const std::filesystem::path& dir, RunObserver* observer) {
  const std::filesystem::path table = dir / kParamFileName;
  Status status = read_params(s, table);
  if (!status) return status;

  const std::filesystem::path results = dir / kResultsFileName;
  errno = 0;
  std::FILE* f1 = open_file(results, "wb");
  if (f1 == nullptr) return {Status::Code::output_create, results, errno};
  // Rows are collected in the writer's own buffer; the stream needs none.
  std::setvbuf(f1, nullptr, _IONBF, 0);

  FileSink sink(f1);
  const bool written = simulate(s, sink, observer);
  int error = sink.error();
  errno = 0;
  if (std::fclose(f1) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (!written || error != 0) {
    remove_file(results);
    return {Status::Code::output_write, results, error != 0 ? error : EIO};
  }
  return {};
}

}  // namespace servosim
