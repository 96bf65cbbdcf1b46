// Runs tasks 0 .. n-1 on a few threads, each task once, taken in order from
// a shared counter: for work whose results go to slots of their own, so
// that they are the same for any number of threads. The first exception
// of the lowest task is thrown again on the calling thread once every
// thread is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace servosim {

template <class Task>
void run_parallel(std::int64_t n, int jobs, Task&& task) {
  std::atomic<std::int64_t> next{0};
  std::mutex mutex;
  std::exception_ptr error;
  std::int64_t error_task = n;
  auto work = [&] {
    for (;;) {
      const std::int64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= n) return;
      try {
        task(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (k < error_task) {
          error_task = k;
          error = std::current_exception();
        }
      }
    }
  };
  const std::int64_t threads = std::min<std::int64_t>(std::max(1, jobs), n) - 1;
  std::vector<std::thread> pool;
  try {
    for (std::int64_t t = 0; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads: the ones started and this one do the work.
  }
  work();  // the calling thread takes its share
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace servosim
