// What both benchmark programs need: whole files, wall-clock timing, and
// the peak memory of work done in a fresh process.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/read_file.h"

extern char** environ;

namespace servosim::bench {

namespace fs = std::filesystem;

inline void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& file) {
  std::string bytes;
  servosim::read_file(file, bytes);
  return bytes;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The child's side of peak_kib_of_child: this process's high-water mark
// (VmHWM: the peak of this program image only, unlike getrusage, which
// also counts the parent's pages before exec), left in dir/peak-kib.
// Exit status for the child: 0 once written.
inline int report_peak(const fs::path& dir) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      write_file(dir / "peak-kib", std::to_string(std::atol(line.c_str() + 6)));
      return 0;
    }
  }
  return 1;
}

// Runs `self` with `args` in a fresh process that ends with report_peak(dir)
// and returns the peak it left, in KiB; -1 when the child failed.
inline long peak_kib_of_child(const char* self, std::vector<std::string> args, const fs::path& dir) {
  std::vector<char*> argv{const_cast<char*>(self)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int status = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::atol(read_file(dir / "peak-kib").c_str());
}

}  // namespace servosim::bench
