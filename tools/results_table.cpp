#include "results_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine.h"
#include "platform.h"

namespace servosim::cli {
namespace {

// A cell in the form every row is written in ("%f": an optional minus,
// one to nine digits, a point, six digits), read without the general
// parser: its digits make one integer below 2^53, exact as a double, and
// one division by 10^6 rounds it correctly, to the same double as the
// decimal text's nearest. Returns false for any other form.
bool read_fixed6(std::string_view cell, double& value) {
  std::size_t k = 0;
  const bool negative = !cell.empty() && cell[0] == '-';
  if (negative) k = 1;
  if (cell.size() < k + 8 || cell.size() > k + 16) return false;
  const std::size_t point = cell.size() - 7;
  if (cell[point] != '.') return false;
  std::uint64_t n = 0;
  for (std::size_t i = k; i < cell.size(); ++i) {
    if (i == point) continue;
    const char c = cell[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const double v = static_cast<double>(n) / 1e6;
  value = negative ? -v : v;
  return true;
}

// Splits one line (without its line end) into the four cells of a row.
bool parse_row(std::string_view line, ResultsRow& row) {
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t tab = k < 3 ? line.find('\t', start) : line.size();
    if (tab == std::string_view::npos) return false;
    row.text[k] = line.substr(start, tab - start);
    start = tab + 1;
  }
  if (row.text[3].find('\t') != std::string_view::npos) return false;
  for (int k = 0; k < 4; ++k) {
    if (read_fixed6(row.text[k], row.value[k])) continue;
    // The cells are views into a line buffer that holds a zero after the
    // line; copy each cell out so that the parser sees only its text.
    char cell[400];
    if (row.text[k].empty() || row.text[k].size() >= sizeof cell) return false;
    std::memcpy(cell, row.text[k].data(), row.text[k].size());
    cell[row.text[k].size()] = '\0';
    const char* end = nullptr;
    row.value[k] = parse_real(cell, &end);
    if (end != cell + row.text[k].size() || cell[0] == ' ' || cell[0] == '\t') return false;
  }
  return true;
}

}  // namespace

std::string read_results(const std::filesystem::path& file,
                         const std::function<void(const ResultsRow&)>& visit) {
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) {
    const int error = errno != 0 ? errno : EIO;
    return display(file) + ": cannot open the results table: " + error_text(error);
  }

  std::string line;
  std::string problem;
  std::int64_t line_number = 0;
  const auto take_line = [&](std::string_view text) {
    ++line_number;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (line_number == 1) {
      const std::string_view header(kResultsHeader, kResultsHeaderSize - 2);
      if (text != header) problem = display(file) + ": not a results table: its first line is not the header";
      return;
    }
    ResultsRow row;
    if (!parse_row(text, row)) {
      problem = display(file) + ": line " + integer_text(line_number) + " is not a row of four numbers";
      return;
    }
    visit(row);
  };

  char buffer[1 << 16];
  std::size_t got;
  while (problem.empty() && (got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    std::size_t start = 0;
    while (problem.empty()) {
      const void* found = std::memchr(buffer + start, '\n', got - start);
      if (found == nullptr) break;
      const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(found) - buffer);
      if (line.empty()) {
        take_line(std::string_view(buffer + start, k - start));
      } else {
        line.append(buffer + start, k - start);
        take_line(line);
        line.clear();
      }
      start = k + 1;
    }
    if (problem.empty()) line.append(buffer + start, got - start);
  }
  const bool read_failed = std::ferror(f) != 0;
  const int error = errno != 0 ? errno : EIO;
  std::fclose(f);
  if (!problem.empty()) return problem;
  if (read_failed) return display(file) + ": cannot read the results table: " + error_text(error);
  // Every line of a results table ends in CR LF: a last line without one
  // is a row cut short, by a writer that did not finish.
  if (!line.empty())
    return display(file) + ": line " + integer_text(line_number + 1) +
           " ends part-way: the results table is incomplete";
  if (line_number == 0) return display(file) + ": not a results table: it is empty";
  return {};
}

std::string summarize_results(const std::filesystem::path& file, ResultsSummary& summary) {
  summary = ResultsSummary{};
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) {
    const int error = errno != 0 ? errno : EIO;
    return display(file) + ": cannot open the results table: " + error_text(error);
  }
  // The file is read in large blocks; only its first line and its last
  // bytes are kept, enough for the longest row and the line before it.
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kTail = 4096;
  static_assert(kTail > 2 * (4 * kFixed6MaxChars + 5));
  std::vector<char> block(kBlock);
  std::string first, tail;
  bool first_done = false;
  std::int64_t line_ends = 0, bytes = 0;
  std::size_t got;
  while ((got = std::fread(block.data(), 1, kBlock, f)) > 0) {
    const char* data = block.data();
    if (!first_done) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', got));
      first.append(data, lf != nullptr ? static_cast<std::size_t>(lf - data) : got);
      first_done = lf != nullptr || first.size() > kResultsHeaderSize;
    }
    // memchr, the C library's search, is far faster here than a loop.
    const char* const end = data + got;
    const char* p = data;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++line_ends;
      ++p;
    }
    bytes += static_cast<std::int64_t>(got);
    if (got >= kTail) {
      tail.assign(data + got - kTail, kTail);
    } else {
      tail.append(data, got);
      if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
    }
  }
  const bool read_failed = std::ferror(f) != 0;
  const int error = errno != 0 ? errno : EIO;
  std::fclose(f);
  if (read_failed) return display(file) + ": cannot read the results table: " + error_text(error);
  if (bytes == 0) return display(file) + ": not a results table: it is empty";
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first != std::string_view(kResultsHeader, kResultsHeaderSize - 2))
    return display(file) + ": not a results table: its first line is not the header";
  if (tail.back() != '\n')
    return display(file) + ": line " + integer_text(line_ends + 1) +
           " ends part-way: the results table is incomplete";
  summary.rows = line_ends - 1;
  if (summary.rows == 0) return {};

  // The last line: after the line end before the final one.
  std::string_view last(tail.data(), tail.size() - 1);
  const std::size_t lf = last.rfind('\n');
  const bool whole = lf != std::string_view::npos || bytes == static_cast<std::int64_t>(tail.size());
  last.remove_prefix(lf == std::string_view::npos ? 0 : lf + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  ResultsRow row;
  if (!whole || !parse_row(last, row))
    return display(file) + ": line " + integer_text(line_ends) + " is not a row of four numbers";
  for (int k = 0; k < 4; ++k) {
    summary.last[k].assign(row.text[k]);
    summary.finite = summary.finite && std::isfinite(row.value[k]);
  }
  return {};
}

std::string run_summary(std::int64_t rows, const std::filesystem::path& file, std::string_view time,
                        std::string_view displacement, std::string_view current,
                        std::string_view velocity) {
  std::string text = integer_text(rows) + (rows == 1 ? " row" : " rows") + " written to " + display(file);
  text += "; at t = ";
  text += time;
  text += " s: displacement ";
  text += displacement;
  text += " mm, current ";
  text += current;
  text += " A, velocity ";
  text += velocity;
  text += " mm/s";
  return text;
}

}  // namespace servosim::cli
