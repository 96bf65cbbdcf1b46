// Runs batches of tasks 0 .. n-1 on a few threads that live as long as the
// pool, each task once, taken in order from a shared counter: for work
// whose results go to slots of their own, so that they are the same for
// any number of threads. The calling thread takes its share. The first
// exception of the lowest task is thrown again on the calling thread once
// the batch is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void run(std::int64_t n, const std::function<void(std::int64_t)>& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      busy_ = static_cast<int>(threads_.size());
      error_ = nullptr;
      error_task_ = n;
      ++batch_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    for (;;) {
      const std::int64_t k = next_.fetch_add(1, std::memory_order_relaxed);
      if (k >= n_) return;
      try {
        (*task_)(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (k < error_task_) {
          error_task_ = k;
          error_ = std::current_exception();
        }
      }
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || batch_ != seen; });
        if (closing_) return;
        seen = batch_;
      }
      work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
      }
      done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::int64_t)>* task_ = nullptr;
  std::int64_t n_ = 0;
  std::atomic<std::int64_t> next_{0};
  int busy_ = 0;
  std::uint64_t batch_ = 0;
  bool closing_ = false;
  std::exception_ptr error_;
  std::int64_t error_task_ = 0;
};

}  // namespace servosim
