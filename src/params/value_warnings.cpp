// The warnings about a table's values as the library reads them, apart
// from how they are written: values that leave the results without
// meaning, and results larger than a spreadsheet opens.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cadence.h"
#include "io/text.h"
#include "params/diagnostics.h"

namespace servosim {
namespace {

// The number of characters "%f" gives for `x`.
std::int64_t fixed6_width(double x) {
  if (std::isnan(x)) return 3;
  if (std::isinf(x)) return x < 0 ? 4 : 3;
  const double m = std::fabs(x);
  std::int64_t digits = 1;
  for (double p = 10.0; p <= m && digits < 309; p *= 10.0) ++digits;
  return digits + 7 + (std::signbit(x) ? 1 : 0);
}

}  // namespace

std::int64_t results_bytes_estimate(const SimState& v) {
  const std::int64_t rows = rows_for(v.NSTEP, v.NOUT);
  const double end_time = v.NSTEP > 0 ? static_cast<double>(v.NSTEP) * v.DT : 0.0;
  // In half characters: 8.5 for each of the three other numbers.
  return rows * (2 * (5 + fixed6_width(end_time)) + 3 * 17) / 2;
}

std::string size_text(std::int64_t bytes) {
  if (bytes >= 1000000000) {
    const std::int64_t tenths = (bytes + 50000000) / 100000000;
    return "about " + integer_text(tenths / 10) + "." + integer_text(tenths % 10) + " GB";
  }
  if (bytes >= 1000000) return "about " + integer_text((bytes + 500000) / 1000000) + " MB";
  if (bytes >= 1000) return "about " + integer_text((bytes + 500) / 1000) + " kB";
  return integer_text(bytes) + " bytes";
}

std::vector<Warning> value_warnings(const SimState& v) {
  std::vector<Warning> out;
  const auto warn = [&](const ParamRow& row, std::string text) { out.push_back({row.line, &row, std::move(text)}); };
  if (v.RES == 0.0) warn(param("RES"), "RES of 0 makes every count infinite: the results are meaningless");
  if (v.MASS == 0.0) warn(param("MASS"), "MASS of 0 makes the acceleration infinite: the results are meaningless");
  if (v.DT == 0.0)
    warn(param("DT"), "DT of 0 makes the derivative term infinite and stops the clock: the results are meaningless");
  if (v.NSTEP <= 0)
    warn(param("NSTEP"),
         "NSTEP of " + integer_text(v.NSTEP) + " runs no period: the results table holds only the starting row");
  if (v.NOUT == 0)
    warn(param("NOUT"), "NOUT of 0 gives no output interval: only the first and the last rows are written");

  const std::int64_t rows = rows_for(v.NSTEP, v.NOUT);
  const std::int64_t bytes = results_bytes_estimate(v);
  if (rows + 1 > kSpreadsheetRows || bytes > kLargeResultsBytes) {
    std::string text = "the results table will hold " + integer_text(rows) + " rows, " + size_text(bytes);
    if (rows + 1 > kSpreadsheetRows) {
      // The smallest NOUT whose rows, with the header, fit a worksheet.
      const std::int64_t fit = (std::int64_t{v.NSTEP} - 1) / (kSpreadsheetRows - 2) + 1;
      text += ": more than the " + integer_text(kSpreadsheetRows) + " lines an Excel worksheet holds (a NOUT of " +
              integer_text(fit) + " gives " + integer_text(rows_for(v.NSTEP, static_cast<std::int32_t>(fit))) +
              " rows)";
    } else {
      text += ": a large file to open or plot";
    }
    warn(param("NOUT"), std::move(text));
  }
  return out;
}

}  // namespace servosim
