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

std::string wrapped(const std::string& text, std::size_t width, std::size_t indent) {
  std::string out;
  std::size_t start = 0, column = 0;  // the start of the line not yet written; the width of its indent
  while (text.size() - start + column > width) {
    // The last blank that can end this line, else the first after it.
    std::size_t cut = std::string::npos;
    for (std::size_t k = start + 1; k + 1 < text.size(); ++k) {
      if (text[k] != ' ' || text[k - 1] == ' ' || text[k + 1] == ' ') continue;
      if (k - start + column <= width || cut == std::string::npos) cut = k;
      if (k - start + column > width) break;
    }
    if (cut == std::string::npos) break;
    out += text.substr(start, cut - start) + "\n" + std::string(indent, ' ');
    start = cut + 1;
    column = indent;
  }
  return out + text.substr(start);
}

}  // namespace servosim::cli
