#include "run/run.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/file_io.h"
#include "core/rk4.h"
#include "params/params.h"
#include "run/cadence.h"
#include "run/format.h"

namespace servosim {
namespace {

// Number of state components the run advances: displacement and velocity.
constexpr int kComponents = 2;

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
  bool row(const SimState& s) {
    if (used_ + kMaxRowChars > sizeof buffer_ && !flush()) return false;
    char* p = buffer_ + used_;
    p = format_fixed6(s.T, p);
    *p++ = '\t';
    p = format_fixed6(s.Y[0], p);
    *p++ = '\t';
    p = format_fixed6(s.IC, p);
    *p++ = '\t';
    p = format_fixed6(s.Y[1], p);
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

// The period loop on `s`, which must be the run's own copy of the block.
bool run_periods(SimState& s, RowWriter& w, RunObserver* observer) {
  const std::int64_t row_every = periods_per_row(s.NOUT);
  std::int64_t until_row = 0;
  HeldCurrentModel model;
  for (std::int32_t i = 0; i < s.NSTEP; ++i) {
    if (until_row == 0) {
      if (!w.row(s)) return false;
      until_row = row_every;
    }
    --until_row;
    s.CNT = std::floor(s.Y[0] / s.RES + 0.5);
    model.hold(s);
    rk4_step(s, kComponents, model);
    s.CNT0 = s.CNT;
    if (observer != nullptr && (i + 1) % kProgressPeriods == 0) observer->periods_done(i + 1, s.NSTEP);
  }
  return w.row(s);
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
  const bool written = run_periods(local, w, observer);
  s = local;
  return written && w.flush();
}

Status run_in(SimState& s, const std::filesystem::path& dir, RunObserver* observer, ParamTable* read) {
  const std::filesystem::path table = dir / kParamFileName;
  Status status = read_params(s, table, read);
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
