// A line on stderr that says how far a long piece of work has come: only
// on a terminal, first once the work has taken a second, then rewritten in
// place at most five times a second, and cleared when the work is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace servosim::cli {

class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether a new line is due now: cheap enough to ask often.
  bool due();

  // Shows "servosim: <text>" in place of the last line.
  void show(const std::string& text);

  // Clears the line, if one was shown.
  void clear();

  // Seconds since the work began.
  double seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  bool on_terminal_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_{};
  std::size_t width_ = 0;
};

}  // namespace servosim::cli
