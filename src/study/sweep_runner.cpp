#include "study/sweep_runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bits.h"
#include "io/file_io.h"
#include "io/text.h"
#include "run/run.h"
#include "study/sha256.h"

namespace servosim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Rows the reorder buffer holds for each thread: a thread may run this far
// ahead of the oldest case not yet written.
constexpr std::int64_t kRowsPerJob = 16;
// The results go to the file in pieces of about this size.
constexpr std::size_t kWriteChunk = 1 << 16;
constexpr auto kTick = std::chrono::milliseconds(100);


int errno_of(const std::error_code& ec) {
  const int e = ec.default_error_condition().value();
  return e != 0 ? e : EIO;
}

const char* what_failed(Status::Code code) {
  switch (code) {
    case Status::Code::input_open: return "cannot open the parameter table";
    case Status::Code::input_read: return "cannot read the parameter table";
    case Status::Code::output_create: return "cannot create the results table";
    case Status::Code::output_write: return "cannot write the results table";
    default: return "the run failed";
  }
}

// Stops run_in when the sweep stops.
class StopObserver final : public RunObserver {
 public:
  explicit StopObserver(const std::atomic<bool>& stop) : stop_(stop) {}
  bool periods_done(std::int32_t, std::int32_t) override { return !stop_.load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>& stop_;
};

class Sweep {
 public:
  Sweep(const SweepCases& cases, const SweepOptions& options)
      : cases_(cases),
        options_(options),
        total_(options.shard ? shard_size(*options.shard, cases.plan().cases()) : cases.plan().cases()),
        window_(kRowsPerJob * (options.jobs > 0 ? options.jobs : 1)),
        rows_(static_cast<std::size_t>(window_)),
        ready_(static_cast<std::size_t>(window_), 0),
        not_finite_(static_cast<std::size_t>(window_), 0) {}

  SweepOutcome run(WholeFile& file, const fs::path& csv, SweepObserver& observer) {
    csv_ = csv;
    const int jobs = static_cast<int>(std::min<std::int64_t>(options_.jobs > 0 ? options_.jobs : 1, total_));
    std::vector<std::thread> threads;
    try {
      for (int k = 0; k < jobs; ++k) threads.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      fail({}, std::string("cannot start the threads: ") + e.what(), 0);
    }
    write_rows(file, observer);
    request_stop();
    for (std::thread& t : threads) t.join();

    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.rows = written_;
    if (outcome_.end == SweepOutcome::End::complete && written_ < total_) outcome_.end = SweepOutcome::End::stopped;
    return outcome_;
  }

 private:
  void request_stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    can_take_.notify_all();
    can_write_.notify_all();
  }

  void fail(const fs::path& file, std::string what, int error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (outcome_.end != SweepOutcome::End::failed) {
        outcome_.end = SweepOutcome::End::failed;
        outcome_.file = file;
        outcome_.what = std::move(what);
        outcome_.error = error;
      }
    }
    request_stop();
  }

  // A thread: takes the next case while the buffer has room for its row.
  void work() {
    SweepCase c;
    for (;;) {
      std::int64_t number = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        can_take_.wait(lock, [&] { return stop_ || next_ >= total_ || next_ < written_ + window_; });
        if (stop_ || next_ >= total_) return;
        number = next_++;
      }
      std::string row;
      try {
        cases_.make(options_.shard ? shard_case(*options_.shard, number) : number, c);
        cases_.measure(c, [&] { return stop_.load(std::memory_order_relaxed); });
        if (c.stopped) return;
        if (!options_.tables.empty() && !write_tables(c)) return;
        row = cases_.csv_row(c);
      } catch (const std::exception& e) {
        fail({}, e.what(), 0);
        return;
      }
      const auto slot = static_cast<std::size_t>(number % window_);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_[slot].swap(row);
        ready_[slot] = 1;
        not_finite_[slot] = c.metrics.finite == 0.0 ? 1 : 0;
        // The writer wakes for half a buffer of rows at a time, not for
        // every case: when this row is half a buffer ahead of the oldest not
        // written, when it is the oldest and the threads have taken half
        // the buffer, and, once every case is taken, whenever it is the
        // oldest (the last cases to finish need not be the last in order,
        // and the writer must not sleep on them until its tick).
        const std::int64_t half = window_ / 2;
        wake = number + 1 - written_ >= half ||
               (number == written_ && (next_ - written_ >= half || next_ >= total_)) || number + 1 == total_;
      }
      if (wake) can_write_.notify_one();
    }
  }

  // The case's folder, its table and, with keep_results, the results table
  // of run_in, whose run must end where the measured run ended.
  bool write_tables(const SweepCase& c) {
    const fs::path dir = case_dir(options_.tables, c.number, cases_.plan().cases());
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) {
      fail(dir, "cannot create the case folder", errno_of(ec));
      return false;
    }
    // A case folder that is a link (to a folder elsewhere) is never written
    // through.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
      fail(dir, "cannot write the case folder: it is not a folder but a link or a file", 0);
      return false;
    }
    const fs::path table = dir / kParamFileName;
    // The case's table is the sweep's to recompute: whole, not synced.
    WholeFile f;
    int error = f.open(table, {Durability::atomic, false});
    if (error == 0) {
      errno = 0;
      if (std::fwrite(c.table.data(), 1, c.table.size(), f.stream()) != c.table.size())
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0) error = f.commit();
    if (error != 0) {
      fail(table, "cannot write the case's parameter table", error);
      return false;
    }
    if (!options_.keep_results) return true;

    SimState s{};
    StopObserver observer(stop_);
    const Status status = run_in(s, dir, &observer);
    if (status.code == Status::Code::interrupted) return false;
    if (!status) {
      fail(status.file, what_failed(status.code), status.error);
      return false;
    }
    if (c.metrics.finite == 1.0 &&
        !(same_bits(s.Y[0], c.end.Y[0]) && same_bits(s.Y[1], c.end.Y[1]) && same_bits(s.T, c.end.T) &&
          same_bits(s.IC, c.end.IC))) {
      fail(dir / kResultsFileName, "the run of the case's table ends elsewhere than the measured run", 0);
      return false;
    }
    return true;
  }

  // The calling thread: rows in case order into the file, progress.
  void write_rows(WholeFile& file, SweepObserver& observer) {
    std::string pending = cases_.csv_header();
    if (options_.shard) pending.insert(0, shard_header(options_.study, *options_.shard, total_));
    Clock::time_point told = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      can_write_.wait_for(lock, kTick, [&] {
        return stop_ || written_ == total_ || ready_[static_cast<std::size_t>(written_ % window_)] != 0;
      });
      bool took = false;
      while (written_ < total_ && ready_[static_cast<std::size_t>(written_ % window_)] != 0) {
        const auto slot = static_cast<std::size_t>(written_ % window_);
        pending += rows_[slot];
        rows_[slot].clear();
        ready_[slot] = 0;
        outcome_.not_finite += not_finite_[slot];
        ++written_;
        took = true;
      }
      const bool done = written_ == total_;
      const std::int64_t written = written_;
      if (stop_) return;
      lock.unlock();
      if (took) can_take_.notify_all();
      if (pending.size() >= kWriteChunk || (done && !pending.empty())) {
        if (!write(file, pending)) return;
      }
      if (done && options_.shard) {
        std::string last = shard_trailer(digest_.hex());
        if (!write(file, last, false)) return;
      }
      const Clock::time_point now = Clock::now();
      if (done || now - told >= kTick) {
        told = now;
        if (!observer.progress(written, total_)) {
          request_stop();
          return;
        }
      }
      if (done) return;
      lock.lock();
    }
  }

  // Writes `bytes` and clears them; a shard file's digest takes them in,
  // unless they are its last line.
  bool write(WholeFile& file, std::string& bytes, bool digested = true) {
    if (options_.shard && digested) digest_.add(bytes);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
      fail(csv_, "cannot write the sweep results", errno != 0 ? errno : EIO);
      return false;
    }
    bytes.clear();
    return true;
  }

  const SweepCases& cases_;
  const SweepOptions& options_;
  const std::int64_t total_;
  const std::int64_t window_;

  std::mutex mutex_;
  std::condition_variable can_take_, can_write_;
  std::atomic<bool> stop_{false};
  std::int64_t next_ = 0;     // the next case to take
  std::int64_t written_ = 0;  // cases written to the file
  std::vector<std::string> rows_;
  std::vector<char> ready_;
  std::vector<char> not_finite_;
  SweepOutcome outcome_;
  fs::path csv_;
  Sha256 digest_;  // of a shard file's bytes, for its last line
};

SweepOutcome failure(const fs::path& file, std::string what, int error) {
  SweepOutcome o;
  o.end = SweepOutcome::End::failed;
  o.file = file;
  o.what = std::move(what);
  o.error = error;
  return o;
}

}  // namespace

fs::path case_dir(const fs::path& tables, std::int64_t number, std::int64_t cases) {
  std::string digits = integer_text(number);
  const std::size_t width = std::max<std::size_t>(6, integer_text(cases > 0 ? cases - 1 : 0).size());
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return tables / ("case-" + digits);
}

SweepOutcome run_sweep(const SweepCases& cases, const fs::path& csv, const SweepOptions& options,
                       SweepObserver& observer) {
  const char* const cannot_create = "cannot create the sweep results";
  const int writable = probe_writable(csv);
  if (writable != 0 && writable != ENOENT) return failure(csv, cannot_create, writable);
  WholeFile file;
  if (const int error = file.open(csv, {Durability::durable, true}); error != 0)
    return failure(csv, cannot_create, error);
  if (!options.tables.empty()) {
    std::error_code ec;
    fs::create_directories(options.tables, ec);
    if (!ec && !fs::is_directory(options.tables, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return failure(options.tables, "cannot create the folder of the case tables", errno_of(ec));
  }

  Sweep sweep(cases, options);
  SweepOutcome outcome = sweep.run(file, csv, observer);
  if (outcome.end != SweepOutcome::End::complete) return outcome;  // the file is discarded
  if (const int error = file.commit(); error != 0) return failure(csv, "cannot write the sweep results", error);
  return outcome;
}

}  // namespace servosim
