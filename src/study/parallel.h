// Runs batches of tasks 0 .. n-1 on a few threads that live as long as the
// pool, each task once, taken in order from a shared counter: for work
// whose results go to slots of their own, so that they are the same for
// any number of threads. The calling thread takes its share. The first
// exception of the lowest task is thrown again on the calling thread once
// the batch is done.
//
// Batches come in quick succession (a search's rounds are a few hundred
// microseconds of work apart), and on a virtual machine waking a sleeping
// thread takes tens of microseconds: so a thread that has finished its
// share watches for the next batch (and the caller for the batch's end)
// for a while (kWatch) before it sleeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace servosim {

class TaskPool {
 public:
  explicit TaskPool(int jobs) {
    try {
      for (int t = 1; t < std::max(1, jobs); ++t) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // Fewer threads: the ones started and the caller do the work.
    }
  }
  ~TaskPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void run(std::int64_t n, const std::function<void(std::int64_t)>& task) {
    start(n, task);
    finish();
  }

  // run in two parts, so that the caller may do something else before it
  // takes its share: start hands the batch to the threads, finish works on
  // it and waits for its end. `task` must live until finish returns.
  void start(std::int64_t n, const std::function<void(std::int64_t)>& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      busy_.store(static_cast<int>(threads_.size()), std::memory_order_relaxed);
      error_ = nullptr;
      error_task_ = n;
      batch_.store(batch_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    wake_.notify_all();
  }

  // The pool's own threads, beside the caller.
  int threads() const { return static_cast<int>(threads_.size()); }
  // Between start and finish: true while one of the pool's threads still
  // works on the batch (false once they are all done with it, and always
  // for a pool of no threads of its own).
  bool busy() const { return busy_.load(std::memory_order_acquire) != 0; }

  // Between start and finish: runs the batch's next task on the calling
  // thread; false when none is left.
  bool run_one() { return take_one(); }

  void finish() {
    work();
    if (!watch([&] { return busy_.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return busy_.load(std::memory_order_acquire) == 0; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::chrono::microseconds kWatch{200};

  // Polls `ready` for up to kWatch; true once it holds.
  template <class Ready>
  static bool watch(const Ready& ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (;;) {
      for (int k = 0; k < 64; ++k) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
      }
      if (std::chrono::steady_clock::now() >= until) return ready();
    }
  }

  bool take_one() {
    const std::int64_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= n_) return false;
    try {
      (*task_)(k);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (k < error_task_) {
        error_task_ = k;
        error_ = std::current_exception();
      }
    }
    return true;
  }

  void work() {
    while (take_one()) {
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      const auto next = [&] {
        return closing_.load(std::memory_order_relaxed) || batch_.load(std::memory_order_acquire) != seen;
      };
      if (!watch(next)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, next);
      }
      // The batch's task and count were set before its number was stored
      // (release), and stay until every thread is done with it: no lock,
      // which 15 threads would otherwise queue on at every batch.
      if (closing_.load(std::memory_order_acquire)) return;
      seen = batch_.load(std::memory_order_acquire);
      work();
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The last one: the caller may be asleep, or about to be.
        { std::lock_guard<std::mutex> lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::int64_t)>* task_ = nullptr;
  std::int64_t n_ = 0;
  std::atomic<std::int64_t> next_{0};
  std::atomic<int> busy_{0};
  std::atomic<std::uint64_t> batch_{0};
  std::atomic<bool> closing_{false};
  std::exception_ptr error_;
  std::int64_t error_task_ = 0;
};

}  // namespace servosim
