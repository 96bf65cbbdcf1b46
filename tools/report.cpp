#include "report.h"

#include <cstdio>

namespace servosim::cli {
namespace {

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int fail(const std::string& text) {
  print_error(std::string(kProgram) + ": " + text + "\n");
  return 1;
}

void print(const std::string& text) { write_to(stdout, text); }

void print_error(const std::string& text) { write_to(stderr, text); }

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace servosim::cli
