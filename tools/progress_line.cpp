#include "progress_line.h"

#include "platform.h"
#include "report.h"

namespace servosim::cli {

ProgressLine::ProgressLine() : on_terminal_(stderr_is_terminal()) {}

bool ProgressLine::due() {
  if (!on_terminal_) return false;
  const Clock::time_point now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return false;
  shown_ = now;
  return true;
}

void ProgressLine::show(const std::string& text) {
  std::string line(1, '\r');
  line += kProgram;
  line += ": ";
  line += text;
  // Blanks over what is left of a longer line before.
  const std::size_t length = line.size();
  if (length < width_) line.append(width_ - length, ' ');
  width_ = length;
  print_error(line);
}

void ProgressLine::clear() {
  if (width_ == 0) return;
  std::string blank(width_ + 1, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  print_error(blank);
  width_ = 0;
}

double ProgressLine::seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

}  // namespace servosim::cli
