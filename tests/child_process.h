// Running a program in a child process, as a user at a shell would, and
// collecting its exit status and output.
#pragma once

#include <sys/resource.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace servosim::testing {

struct Outcome {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out, err;
  long peak_rss_kib = 0;  // the child's largest resident set
};

// What the child does before it starts the program.
struct ChildSetup {
  bool unprivileged = false;               // run as "nobody" when the tests run as root
  rlim_t file_size_limit = RLIM_INFINITY;  // bytes a file may grow to
  bool killed_at_file_size = false;        // the write past the limit kills (SIGXFSZ) instead of failing
  std::filesystem::path cwd = {};          // working folder; empty: this process's
  std::function<void(pid_t)> meanwhile = {};  // called with the child's pid while it runs
  bool stderr_terminal = false;  // stderr a terminal (a raw pseudo-terminal), as at a shell
  // Variables set (or, without a value, removed) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
};

// Under LeakSanitizer (the asan preset) a child that drew a picture ends its
// stderr with the list of leaks suppressed as third-party (tests/lsan.supp):
// not servosim's output, removed here.
inline Outcome without_leak_report(Outcome o) {
  const std::size_t at = o.err.find("-----------------------------------------------------\nSuppressions used:");
  if (at != std::string::npos) o.err.erase(at);
  return o;
}

// Runs `program` with `args`. Throws std::runtime_error when the child
// cannot be started or cannot set itself up as asked.
Outcome run_child(const std::string& program, const std::vector<std::string>& args,
                  const ChildSetup& setup = {});

}  // namespace servosim::testing
