// What is doubtful in a parameter table that the library reads without a
// word: cells whose text is not wholly the number read, and values that
// leave the results without meaning. The command-line host's check and run
// print these; the library itself stays silent.
#pragma once

#include <string>
#include <vector>

#include "core/sim_state.h"
#include "params/param_rows.h"
#include "params/params.h"

namespace servosim {

struct Warning {
  const ParamRow* row;  // the row it concerns
  std::string text;
};

// The warnings about the cell text of each row.
std::vector<Warning> cell_warnings(const ValueCells& cells);

// The warnings about values the library accepts but whose results mean
// nothing (a zero RES, MASS or DT, no periods, no output interval).
std::vector<Warning> value_warnings(const SimState& values);

// Both, in line order; within a line the cell's warnings come first.
std::vector<Warning> diagnose(const ParamTable& table);

// A cell's text in double quotes, every byte outside printable ASCII (and
// the quote and backslash) as \xNN.
std::string quoted(const char* text);

}  // namespace servosim
