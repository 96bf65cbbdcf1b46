// What is doubtful in a parameter table that the library reads without a
// word: mistakes of the whole file (UTF-16 text, no tabs, lines missing,
// labels one line off), cells whose text is not wholly the number read,
// values that leave the results without meaning, and results too large to
// open. The command-line host's check and run print these; the library
// itself stays silent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sim_state.h"
#include "params/param_rows.h"
#include "params/params.h"

namespace servosim {

struct Warning {
  int line;               // the line of the table it concerns; 0 for the file as a whole
  const ParamRow* field;  // the value row of that line; null for the file and for lines 1 and 16
  std::string text;
};

// Everything doubtful in a table: first what concerns the whole file, then
// by line, within a line the cell's text before its value. A mistake that
// leaves every value 0 (UTF-16 text, no tab on any value line, no value
// line at all) is said alone. A table whose shape was not gathered
// (shape.lines < 0) gets the warnings about its cells and values only.
std::vector<Warning> diagnose(const ParamTable& table);

// The warnings about values the library accepts but whose results mean
// nothing (a zero RES, MASS or DT, no periods, no output interval), and
// about results larger than a spreadsheet opens.
std::vector<Warning> value_warnings(const SimState& values);

// A warning as check and run print it: "line 8 (KP): <text>",
// "line 16: <text>", or the text alone for the whole file.
std::string warning_text(const Warning& w);

// The refusal of a table with `count` warnings under --strict, as check
// says it: "FILE: 1 warning (--strict)", "FILE: 2 warnings (--strict)".
std::string strict_text(std::string_view file, std::size_t count);

// The row of the field that a label in a table's first column names:
// find_param on the label's first word (blanks, a quote and a UTF-8
// byte-order mark before it skipped), also taking Y0 and Y1 for Y[0] and
// Y[1]. Null when the label names no field.
const ParamRow* labelled_field(const char* label);

// The most rows of results an Excel worksheet holds, the header line
// included, and the size in bytes above which a results table is called
// too large to handle.
inline constexpr std::int64_t kSpreadsheetRows = 1048576;
inline constexpr std::int64_t kLargeResultsBytes = 1000000000;

// An estimate of the size of the results table in bytes: rows x (three
// tabs, CR LF, the width of the final time, and 8.5 characters for each of
// the other three numbers: six decimals, the point, a digit, and a minus
// sign half the time). Within a few per cent for tables like the
// examples'.
std::int64_t results_bytes_estimate(const SimState& values);

// "about 950 MB", "about 1.2 GB" (decimal units).
std::string size_text(std::int64_t bytes);

// A cell's text in double quotes, a quote or backslash in it as \" and \\,
// every other byte outside printable ASCII as \xNN.
std::string quoted(std::string_view text);

}  // namespace servosim
