// The parts of the table's warnings (diagnostics.h) kept apart: what a
// value cell's text says that its value does not. Only diagnostics.cpp
// uses them.
#pragma once

#include <vector>

#include "params/diagnostics.h"
#include "params/param_rows.h"

namespace servosim {

// A letter of the ASCII alphabet.
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads one cell of `row` as the library does and adds a warning to `out`
// where the text is not wholly the number read.
void check_cell(const ParamRow& row, const char* cell, std::vector<Warning>& out);

}  // namespace servosim
