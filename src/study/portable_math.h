// The natural logarithm and the exponential in code of the project's own:
// + - * / on doubles, each rounded on its own in the written order, and
// exact bit operations, so that every compiler and C runtime gives the
// same bits (the C library's log and exp differ in the last bit between
// runtimes). Accurate to about one unit in the last place.
#pragma once

namespace servosim {

// ln x: NaN for NaN and x < 0, -inf for 0 (of either sign), inf for inf.
double portable_log(double x);

// e^x: NaN for NaN, inf above about 709.78, 0 below about -745.13.
double portable_exp(double x);

}  // namespace servosim
