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


int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(offset), SEEK_SET);
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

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
    if (!start(file)) {
      close_partial(false);
      return outcome_;
    }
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
    if (outcome_.end != SweepOutcome::End::complete) close_partial(true);
    return outcome_;
  }

  // The partial file after the results are complete: removed while still
  // open and locked, so that a sweep beside this one never finds it
  // unlocked and takes it for a stopped sweep's; where an open file cannot
  // be removed (Windows), removed once closed.
  void remove_partial() {
    if (partial_ == nullptr) return;
    std::error_code ec;
    const bool removed = fs::remove(options_.partial, ec);
    std::fclose(partial_);
    partial_ = nullptr;
    if (!removed) fs::remove(options_.partial, ec);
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
      c.table.each([&](const char* data, std::size_t size) {
        if (error == 0 && std::fwrite(data, 1, size, f.stream()) != size) error = errno != 0 ? errno : EIO;
      });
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

  // The results' first bytes: the header, and when resuming the rows of
  // the partial file, copied; the partial file opened (a fresh one with
  // its header, or the one resumed cut after its last complete row).
  bool start(WholeFile& file) {
    std::string head = cases_.csv_header();
    if (options_.shard) head.insert(0, shard_header(options_.study, *options_.shard, total_));
    if (!write(file, head)) return false;
    if (options_.partial.empty()) return true;
    const char* const cannot = "cannot write the partial file";
    if (!options_.resume) {
      // Locked while written; one of another sweep that has just begun
      // beside this one is left to it, and this sweep keeps none.
      int created = 0;
      partial_ = create_locked(options_.partial, created);
      if (partial_ == nullptr) {
        if (created == EEXIST) return true;
        fail(options_.partial, cannot, created);
        return false;
      }
      std::string first = partial_header(options_.study, options_.shard ? &*options_.shard : nullptr) +
                          cases_.csv_header();
      return write_partial(first);
    }
    const PartialPiece& r = *options_.resume;
    // The rows kept, copied from the partial file in pieces.
    errno = 0;
    std::FILE* in = open_file(options_.partial, "rb");
    int error = in == nullptr ? (errno != 0 ? errno : EIO) : 0;
    if (error == 0 && seek_to(in, r.rows_begin) != 0) error = errno != 0 ? errno : EIO;
    std::string piece;
    for (std::uint64_t left = r.rows_end - r.rows_begin; error == 0 && left > 0;) {
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteChunk)));
      if (std::fread(piece.data(), 1, piece.size(), in) != piece.size()) {
        error = std::ferror(in) && errno != 0 ? errno : EIO;
        break;
      }
      left -= piece.size();
      if (!write(file, piece)) {
        std::fclose(in);
        return false;
      }
    }
    if (in != nullptr) std::fclose(in);
    if (error == 0) {
      std::error_code ec;
      fs::resize_file(options_.partial, r.rows_end, ec);
      if (ec) error = errno_of(ec);
    }
    if (error == 0) partial_ = append_locked(options_.partial, error);
    if (error != 0) {
      fail(options_.partial, "cannot continue the partial file", error);
      return false;
    }
    partial_digest_ = r.digest;
    next_ = written_ = outcome_.resumed = partial_rows_ = r.rows;
    return true;
  }

  // The calling thread: rows in case order into the file, progress.
  void write_rows(WholeFile& file, SweepObserver& observer) {
    Clock::time_point told = Clock::now();
    std::string pending;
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
      if (stop_) {
        unwritten_.swap(pending);  // for the partial file
        return;
      }
      lock.unlock();
      if (took) can_take_.notify_all();
      const Clock::time_point now = Clock::now();
      const bool tick = done || now - told >= kTick;
      // The rows go out in pieces of kWriteChunk, and at least every tick
      // when there is a partial file: what a kill leaves there is at most
      // a tick behind.
      if (pending.size() >= kWriteChunk || (done && !pending.empty()) ||
          (tick && partial_ != nullptr && !pending.empty())) {
        if (!write(file, pending, true, true)) return;
      }
      if (done && options_.shard) {
        std::string last = shard_trailer(digest_.hex());
        if (!write(file, last, false)) return;
      }
      if (tick) {
        told = now;
        if (partial_ != nullptr) std::fflush(partial_);
        if (!observer.progress(written, total_)) {
          request_stop();
          unwritten_.swap(pending);
          return;
        }
      }
      if (done) return;
      lock.lock();
    }
  }

  // Writes `bytes` and clears them; a shard file's digest takes them in,
  // unless they are its last line. Rows (`rows`) go to the partial file
  // too.
  bool write(WholeFile& file, std::string& bytes, bool digested = true, bool rows = false) {
    if (options_.shard && digested) digest_.add(bytes);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
      fail(csv_, "cannot write the sweep results", errno != 0 ? errno : EIO);
      return false;
    }
    if (rows && partial_ != nullptr && !write_partial(bytes, true)) return false;
    bytes.clear();
    return true;
  }

  // Bytes to the partial file; `rows` says they are rows, to be counted.
  bool write_partial(const std::string& bytes, bool rows = false) {
    partial_digest_.add(bytes);
    if (rows) partial_rows_ += std::count(bytes.begin(), bytes.end(), '\n');
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), partial_) != bytes.size()) {
      fail(options_.partial, "cannot write the partial file", errno != 0 ? errno : EIO);
      std::fclose(partial_);
      partial_ = nullptr;
      return false;
    }
    return true;
  }

  // A sweep that did not end: the rows written to the results but not yet
  // to the partial file, its last line, closed; removed when it keeps no
  // row. `ran` is false when the sweep failed before its first case.
 public:
  void close_partial(bool ran) {
    if (partial_ == nullptr) return;
    bool ok = true;
    if (ran && !unwritten_.empty()) ok = write_partial(unwritten_, true);
    if (ok && partial_rows_ > 0) {
      const std::string last = partial_trailer(partial_rows_, partial_digest_.hex());
      errno = 0;
      ok = std::fwrite(last.data(), 1, last.size(), partial_) == last.size();
    }
    if (partial_ != nullptr) ok = std::fclose(partial_) == 0 && ok;
    partial_ = nullptr;
    outcome_.kept = ok ? partial_rows_ : 0;
    if (partial_rows_ == 0) {
      std::error_code ec;
      fs::remove(options_.partial, ec);
    }
  }

  ~Sweep() {
    if (partial_ != nullptr) std::fclose(partial_);
  }

  std::int64_t kept() const { return outcome_.kept; }

 private:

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
  std::FILE* partial_ = nullptr;
  Sha256 partial_digest_;  // of the partial file's bytes
  std::int64_t partial_rows_ = 0;  // rows in the partial file
  std::string unwritten_;  // rows taken when the sweep stopped, not yet written
};

// The folders named case-<digits> in `tables` that are no case of a study
// of `cases` cases (a number beyond them, or other digits than its
// names have): how many, and the first name found.
std::int64_t foreign_cases(const fs::path& tables, std::int64_t cases, std::string& first, std::error_code& ec) {
  const std::string own = case_dir({}, cases > 0 ? cases - 1 : 0, cases).filename().string();
  std::int64_t found = 0;
  for (fs::directory_iterator it(tables, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "case-") != 0) continue;
    std::int64_t number = 0;
    bool digits = true;
    for (std::size_t k = 5; k < name.size() && digits; ++k) {
      digits = name[k] >= '0' && name[k] <= '9';
      if (digits && number < cases && number <= (INT64_MAX - 9) / 10) number = number * 10 + (name[k] - '0');
    }
    if (!digits) continue;
    if (name.size() == own.size() && number < cases) continue;
    if (found++ == 0 || name < first) first = name;
  }
  return found;
}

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
    // Case folders of an earlier, larger study would stand beside this
    // one's as if they were its own: refused, nothing written.
    std::string first;
    const std::int64_t foreign = foreign_cases(options.tables, cases.plan().cases(), first, ec);
    if (ec) return failure(options.tables, "cannot read the folder of the case tables", errno_of(ec));
    if (foreign > 0)
      return failure(options.tables,
                     "holds " + (foreign == 1 ? first : first + " and " + integer_text(foreign - 1) + " more") +
                         ", not of this study's " + integer_text(cases.plan().cases()) +
                         (cases.plan().cases() == 1 ? " case" : " cases") +
                         " (an earlier study's?): remove them or give another --tables folder",
                     0);
  }

  Sweep sweep(cases, options);
  SweepOutcome outcome = sweep.run(file, csv, observer);
  if (outcome.end != SweepOutcome::End::complete) return outcome;  // the file is discarded
  if (const int error = file.commit(); error != 0) {
    SweepOutcome failed = failure(csv, "cannot write the sweep results", error);
    sweep.close_partial(true);  // every row kept there, with its last line
    failed.kept = sweep.kept();
    return failed;
  }
  sweep.remove_partial();
  return outcome;
}

}  // namespace servosim
