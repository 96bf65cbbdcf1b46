#include "run/run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/bits.h"
#include "io/file_io.h"
#include "io/format.h"
#include "io/format_short.h"
#include "params/params.h"
#include "core/cadence.h"
#include "run/period_loop.h"
#include "run/run_stretches.h"

namespace servosim {
namespace {

// Longest results row: four numbers, three tabs and CR LF.
constexpr std::size_t kMaxRowChars = 4 * kFixed6MaxChars + 3 + 2;

// format_fixed6, with its short way inline: most numbers of a table take it.
[[gnu::always_inline]] inline char* put_fixed6(double value, char* out) {
  if (char* end = fixed6::write_short_number(value, out)) return end;
  return format_fixed6(value, out);
}

// The texts of numbers that come again, found by their bits. In a loop
// that settles, hunts or cycles, the current and the velocity of the rows
// take a few hundred values, period after period (the memo replays them),
// and a row then copies their texts instead of converting them. Texts of
// up to 16 characters are kept (the longest of numbers below 10^8), one
// per slot; every slot starts as +0.0's, once a table has had its first
// kFirstNumbers numbers (a short table writes too few to pay for the slots).
class NumberTexts {
 public:
  // Writes value's text at out, which has room for kFixed6MaxChars bytes
  // (16 of them may be written after a shorter text); returns its end.
  char* put(double value, char* out) {
    if (numbers_ < kFirstNumbers) {
      if (++numbers_ == kFirstNumbers) start();
      return format_fixed6(value, out);
    }
    const std::uint64_t bits = bits_of(value);
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
    if (slot.bits == bits) {
      std::memcpy(out, slot.text, sizeof slot.text);
      return out + slot.size;
    }
    char* end = format_fixed6(value, out);
    const auto size = static_cast<std::size_t>(end - out);
    if (size <= sizeof slot.text) {
      slot.bits = bits;
      std::memcpy(slot.text, out, sizeof slot.text);
      slot.size = static_cast<std::uint8_t>(size);
    }
    return end;
  }

 private:
  static constexpr int kSlotBits = 10;
  static constexpr int kFirstNumbers = 256;
  struct Slot {
    std::uint64_t bits;
    char text[16];
    std::uint8_t size;
  };

  void start() {
    char zero[kFixed6MaxChars];
    const auto size = static_cast<std::uint8_t>(format_fixed6(0.0, zero) - zero);
    for (Slot& slot : slots_) {
      slot.bits = 0;
      std::memcpy(slot.text, zero, sizeof slot.text);
      slot.size = size;
    }
  }

  int numbers_ = 0;
  Slot slots_[std::size_t{1} << kSlotBits];
};

// Collects rows in a fixed buffer and hands it to the sink when full, so a
// run of any length uses the same memory.
class RowWriter {
 public:
  RowWriter(ResultsSink& sink, char* buffer, std::size_t capacity)
      : sink_(sink), buffer_(buffer), capacity_(capacity) {}

  bool put(const char* data, std::size_t size) {
    if (used_ + size > capacity_ && !flush()) return false;
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
    return true;
  }

  // T, Y[0], IC and Y[1], tab-separated.
  bool row(const SimState& s) { return row(s.T, s.Y[0], s.IC, s.Y[1]); }
  bool row(double T, double Y0, double IC, double Y1) {
    if (used_ + kMaxRowChars > capacity_ && !flush()) return false;
    char* p = buffer_ + used_;
    p = put_fixed6(T, p);
    *p++ = '\t';
    p = put_fixed6(Y0, p);
    *p++ = '\t';
    p = texts_.put(IC, p);
    *p++ = '\t';
    p = texts_.put(Y1, p);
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
  char* const buffer_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
  // The time and the displacement seldom come again; the current and the
  // velocity do (NumberTexts).
  NumberTexts texts_;
};

// The buffer of a table's rows: on the stack, or for a table that fills
// it several times over, one on the heap (results_piece_size).
constexpr std::size_t kSmallBuffer = std::size_t{1} << 16;
constexpr std::size_t kLargeBuffer = std::size_t{1} << 19;
// The shortest row: four numbers of 8 characters, three tabs and CR LF.
constexpr std::int64_t kMinRowChars = 4 * 8 + 3 + 2;

static_assert(kMaxRowChars < kSmallBuffer);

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

// A row after every period but the last (which the final row shows),
// written from the period loop's hook: where every period has a row, a
// stretch of one period at a time costs more than the row's call in the
// loop. Plain data, so that memo mode holds it by value.
struct RowEveryPeriod {
  RowWriter* w;
  std::int32_t last;  // NSTEP - 1
  bool operator()(const PeriodEnd& p) { return p.index == last || w->row(p.T, p.Y0, p.IC, p.Y1); }
};

// A run with a row after every period (NSTEP > 0): the rows come from the
// loop's hook, the reports between stretches of kProgressPeriods, as
// run_stretches places both.
bool rows_every_period(SimState& s, RowWriter& w, RunObserver* observer) {
  if (!w.row(s)) return false;
  const std::int64_t nstep = s.NSTEP;
  std::int64_t next_report = observer != nullptr ? kProgressPeriods : INT64_MAX;
  PeriodLoop loop(s);
  RowEveryPeriod hook{&w, s.NSTEP - 1};
  bool written = true;
  while (written && loop.periods_done() < nstep) {
    written = loop.run(hook, static_cast<std::int32_t>(std::min(next_report, nstep)));
    const std::int64_t done = loop.periods_done();
    if (written && done == next_report) {
      if (!observer->periods_done(static_cast<std::int32_t>(done), s.NSTEP)) {
        s = loop.block();
        return false;
      }
      next_report += kProgressPeriods;
    }
  }
  s = loop.block();
  return written && w.row(s);
}

// The periods of a run on `s`, which must be the run's own copy of the
// block, with their rows and progress reports. A row falls before period i
// when i is a multiple of |NOUT|, and after the last period; a report after
// every kProgressPeriods periods. The loop runs in stretches from one of
// them to the next, which are written between stretches: no call sits in
// the loop, whose values then stay in registers; with a row every period
// the rows come from the loop's hook instead (rows_every_period).
bool run_periods_with_rows(SimState& s, RowWriter& w, RunObserver* observer) {
  const std::int32_t nstep = s.NSTEP;
  if (nstep > 0 && periods_per_row(s.NOUT) == 1) return rows_every_period(s, w, observer);
  return run_stretches(
      s, observer != nullptr ? kProgressPeriods : INT64_MAX, [&](const SimState& block) { return w.row(block); },
      [&](std::int64_t done, const SimState&) { return observer->periods_done(static_cast<std::int32_t>(done), nstep); });
}

}  // namespace

namespace {

bool simulate_into(SimState& s, RowWriter& w, RunObserver* observer) {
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

}  // namespace

std::size_t results_piece_size(std::int32_t nstep, std::int32_t nout) {
  return rows_for(nstep, nout) * kMinRowChars >= static_cast<std::int64_t>(kLargeBuffer) ? kLargeBuffer
                                                                                         : kSmallBuffer;
}

bool simulate(SimState& s, ResultsSink& out, RunObserver* observer) {
  if (results_piece_size(s.NSTEP, s.NOUT) == kLargeBuffer) {
    // Without the memory for it, the stack's buffer does the same.
    const std::unique_ptr<char[]> large(new (std::nothrow) char[kLargeBuffer]);
    if (large != nullptr) {
      RowWriter w(out, large.get(), kLargeBuffer);
      return simulate_into(s, w, observer);
    }
  }
  char small[kSmallBuffer];
  RowWriter w(out, small, sizeof small);
  return simulate_into(s, w, observer);
}

// Removes the results table of an earlier call, before anything else
// (a call killed during its read leaves none behind). A device or FIFO of
// that name stays: it is written to as it is. One that may not be written
// stays as it is, and the call fails; one that may be written but not
// removed (a sticky folder such as /tmp, a folder that may not be written)
// is emptied, so that no host takes it for this call's, and the call fails.
Status remove_earlier_results(const std::filesystem::path& results) {
  if (is_device_or_fifo(results)) return {};
  const int writable = probe_writable(results);
  if (writable == ENOENT) return {};
  if (writable != 0) return {Status::Code::output_create, results, writable};
  const int removed = remove_file(results);
  if (removed == 0 || removed == ENOENT) return {};
  empty_file(results);
  return {Status::Code::output_replace, results, removed};
}

Status run_in(SimState& s, const std::filesystem::path& dir, RunObserver* observer, ParamTable* read) {
  const std::filesystem::path table = dir / kParamFileName;
  const std::filesystem::path results = dir / kResultsFileName;
  // When a call returns, a results table is there if and only if that call
  // wrote it, whole (unless one beside it in the folder wrote one since):
  // one of an earlier call goes before anything is read, and the new one
  // is written under a temporary name of this call's own that takes the
  // table's name only when complete.
  const Status earlier = remove_earlier_results(results);
  ParamTable own;
  ParamTable* const into = read != nullptr ? read : observer != nullptr ? &own : nullptr;
  const Status status = read_params(s, table, into);
  if (!status || !earlier) {
    // What killed writers left goes too, as it would have when writing.
    remove_leftovers(results);
    return !status ? status : earlier;
  }
  if (observer != nullptr && !observer->table_read(*into)) {
    remove_leftovers(results);
    return {Status::Code::declined, table, 0};
  }

  // Derived data, which the next call recomputes: whole or absent after a
  // kill, without waiting for the disk.
  WholeFile f1;
  if (const int error = f1.open(results, {Durability::atomic, false}); error != 0)
    return {Status::Code::output_create, results, error};
  FileSink sink(f1.stream());
  if (!simulate(s, sink, observer)) {
    f1.discard();
    if (sink.error() != 0) return {Status::Code::output_write, results, sink.error()};
    return {Status::Code::interrupted, results, 0};
  }
  if (observer != nullptr && !observer->finishing()) {
    f1.discard();
    return {Status::Code::interrupted, results, 0};
  }
  if (const int error = f1.commit(); error != 0) return {Status::Code::output_write, results, error};
  return {};
}

}  // namespace servosim
