/*
 * Turns the text of a parameter table and of a results table back into numbers and works out
 * settling, overshoot, hunting and current figures from them. The two parsers feed
 * metrics_from_rows, which first recovers the whole count behind each printed displacement by
 * checking which count reproduces the printed current. The figures then come from those counts and
 * recomputed currents, while times and final values keep their printed text. Rows that are empty,
 * non-finite or ambiguous end the work early, with the reason left in the result.
 */
#include "metrics_from_rows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace servosim::testing {
namespace {

// The third tab-separated cell of a line.
std::string third_cell(const std::string& line) {
  const std::size_t a = line.find('\t');
  if (a == std::string::npos) return {};
  const std::size_t b = line.find('\t', a + 1);
  if (b == std::string::npos) return {};
  const std::size_t c = line.find('\t', b + 1);
  return line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
}

// Nearest whole count, with halves going up: a ratio of 2.5 gives 3 and -2.5 gives -2.
double floor_count(double y, double res) { return std::floor(y / res + 0.5); }

}  // namespace

TableValues table_values(const std::string& table) {
  const std::vector<std::string> lines = lines_of(table + "\n");
  if (lines.size() < 15) throw std::runtime_error("a table of fewer than 15 lines");
  // Line numbers here count from 1. A missing third cell comes back empty and reads as 0.
  const auto real = [&](int line) { return std::strtod(third_cell(lines.at(line - 1)).c_str(), nullptr); };
  const auto integer = [&](int line) { return std::atoi(third_cell(lines.at(line - 1)).c_str()); };
  TableValues v;
  v.MODE = integer(2);
  v.OFS = real(3), v.KF = real(4), v.RES = real(5), v.MASS = real(6), v.FR = real(7), v.KP = real(8);
  v.KD = real(9), v.I0 = real(10), v.Y0 = real(11), v.Y1 = real(12), v.DT = real(13);
  v.NSTEP = integer(14), v.NOUT = integer(15);
  return v;
}

ResultsRows results_rows(const std::string& table) {
  ResultsRows rows;
  const std::vector<std::string> lines = crlf_lines(table);
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::array<std::string, 4> text;
    std::array<double, 4> value;
    std::size_t start = 0;
    for (int j = 0; j < 4; ++j) {
      const std::size_t tab = lines[k].find('\t', start);
      text[j] = lines[k].substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      value[j] = std::strtod(text[j].c_str(), nullptr);
      start = tab + 1;
    }
    rows.text.push_back(text);
    rows.value.push_back(value);
  }
  return rows;
}

std::string fixed6(double value) {
  // The longest finite double takes 317 characters in this format, so 400 hold it with the
  // terminator.
  char text[400];
  std::snprintf(text, sizeof text, "%f", value);
  return std::isnan(value) ? "nan" : text;
}

CountSpread count_spread(const std::vector<double>& counts, std::size_t first) {
  double lowest = counts[first], highest = counts[first];
  int direction = 0;
  CountSpread spread;
  for (std::size_t j = first + 1; j < counts.size(); ++j) {
    lowest = std::fmin(lowest, counts[j]);
    highest = std::fmax(highest, counts[j]);
    // A plateau keeps the last direction: 0, 2, 2, 1, 3 has two reversals and a spread of 3.
    if (counts[j] == counts[j - 1]) continue;
    const int d = counts[j] > counts[j - 1] ? 1 : -1;
    if (direction != 0 && d != direction) ++spread.reversals;
    direction = d;
  }
  spread.pp_counts = highest - lowest;
  return spread;
}

RowMetrics metrics_from_rows(const ResultsRows& rows, const TableValues& v, double band, double tail) {
  RowMetrics m;
  if (rows.value.empty()) {
    m.ok = false;
    m.why = "no rows";
    return m;
  }
  const std::size_t n = rows.value.size() - 1;  // periods
  for (std::size_t j = 0; j <= n; ++j) {
    for (double x : rows.value[j]) {
      if (!std::isfinite(x)) {
        m.finite = 0;
        m.nonfinite_s = rows.text[j][0];
        return m;
      }
    }
  }

  // The current of a period from its count and the count before.
  const auto current = [&](double c, double c0) {
    // With MODE set, a count of 0 falls on the negative side: for OFS 4, count 3 becomes 5 and
    // count 0 becomes -3. The result is matched as printed text, so regrouping the arithmetic
    // could change a last digit and lose the match.
    double count = c;
    if (v.MODE != 0) count = c > 0.0 ? (v.OFS / 2.0) + c : c - ((v.OFS / 2.0) + 1.0);
    const double proportional = (v.KP * count) * v.RES;
    const double derivative = (((c - c0) * v.KD) * v.RES) / v.DT;
    return (v.I0 - proportional) - derivative;
  };
  // The counts a printed displacement may stand for: half a nanometre of
  // printing, with a margin.
  const auto candidates = [&](double y) {
    // With RES 0.001, a printed 0.000500 may be count 0 or 1. Two candidates cover the window only
    // while RES is at least its width, 1.2e-6.
    return std::array<double, 2>{floor_count(y - 6e-7, v.RES), floor_count(y + 6e-7, v.RES)};
  };

  std::vector<double> counts(n + 1), currents(n);
  double c0 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [low, high] = candidates(rows.value[i][1]);
    // The current worked out from row i's displacement is printed in row i + 1.
    const std::string& printed = rows.text[i + 1][2];
    int matches = 0;
    for (double c : {low, high}) {
      // Equal candidates must count as one match, or a clear case would look ambiguous.
      if (matches > 0 && c == counts[i]) continue;
      if (fixed6(current(c, c0)) == printed) {
        counts[i] = c;
        ++matches;
      }
    }
    if (matches != 1) {
      m.ok = false;
      m.why = "period " + std::to_string(i) + ": " + std::to_string(matches) + " counts give the current " + printed;
      return m;
    }
    currents[i] = current(counts[i], c0);
    // The next period's derivative needs this count, so periods must be resolved in order.
    c0 = counts[i];
  }
  // No later row holds a current that could decide between two counts here.
  const auto [low, high] = candidates(rows.value[n][1]);
  if (low != high) {
    m.ok = false;
    m.why = "the last displacement lies on a count edge";
    return m;
  }
  counts[n] = low;

  m.final_mm = rows.text[n][1];
  m.final_mm_s = rows.text[n][3];
  m.final_count = counts[n];
  m.final_A = n > 0 ? currents[n - 1] : rows.value[0][2];

  // The stretch within the band, back from the end: settled when it holds
  // the whole tail (the last m period starts), or from the start without
  // periods.
  std::size_t from = n + 1;
  while (from > 0 && std::fabs(counts[from - 1]) <= band) --from;
  // For n = 20 and a tail of 0.25, the tail is 5 periods and starts at row 15.
  std::size_t tail_first = 0;
  if (n > 0) {
    double periods = std::floor(tail * static_cast<double>(n) + 0.5);
    if (periods < 1.0) periods = 1.0;
    if (periods > static_cast<double>(n)) periods = static_cast<double>(n);
    tail_first = n - static_cast<std::size_t>(periods);
  }
  m.settled = from <= n && from <= tail_first;
  if (m.settled) m.settle_s = rows.text[from][0];

  double overshoot = 0.0;
  for (std::size_t j = 1; j <= n; ++j) {
    const double y = rows.value[j][1];
    // Overshoot is travel past zero, away from the starting side; a start at zero gives none.
    if (v.Y0 > 0.0 && -y > overshoot) overshoot = -y;
    if (v.Y0 < 0.0 && y > overshoot) overshoot = y;
  }
  m.overshoot_mm = fixed6(overshoot);

  if (n > 0) {
    m.has_tail = true;
    double periods = std::floor(tail * static_cast<double>(n) + 0.5);
    if (periods < 1.0) periods = 1.0;
    if (periods > static_cast<double>(n)) periods = static_cast<double>(n);
    const std::size_t first = n - static_cast<std::size_t>(periods);
    const CountSpread spread = count_spread(counts, first);
    m.tail_pp_counts = spread.pp_counts;
    // Two reversals make one cycle: 8 reversals over 100 periods of 0.001 s give 40 Hz.
    m.hunt_hz = (static_cast<double>(spread.reversals) / 2.0) / (periods * v.DT);
    double sum = 0.0;
    for (double ic : currents) {
      m.max_abs_A = std::fmax(m.max_abs_A, std::fabs(ic));
      sum = sum + ic * ic;
    }
    // Peak and RMS current cover the whole run, not just the tail.
    m.rms_A = std::sqrt(sum / static_cast<double>(n));
  }
  return m;
}

}  // namespace servosim::testing
