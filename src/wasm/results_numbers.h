// The numbers that the results table's text reads as, for the browser
// module's rows: a cell's number read from its text quickly, and the number
// a value's "%f" text reads as without writing it where that is sure.
#pragma once

namespace servosim {

// The number of the results cell that starts at p (the text up to `end`),
// and in `next` where the cell ends (its tab, or the CR of its line): what
// parse_real reads there.
double cell_value(const char* p, const char* end, const char*& next);

// The number that the text format_fixed6 writes for `value` reads as.
double text_value(double value);

}  // namespace servosim
