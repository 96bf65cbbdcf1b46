// The natural logarithm and the exponential in code of the project's own:
// + - * / on doubles, each rounded on its own in the written order, and
// exact bit operations, so that every compiler and C runtime gives the
// same bits (the C library's log and exp differ in the last bit between
// runtimes). Accurate to about one unit in the last place.
#pragma once

namespace servosim {

// ln x: NaN for NaN and x < 0, -inf for 0 (of either sign), inf for inf.
double portable_log(double x);

// ln x in two parts for a positive finite x: returns the low part and sets
// `high` to k times the high part of ln 2 (exact, and the difference of two
// such exact too); high + low is portable_log(x), and the parts together
// carry ln x to within about 1e-16 however large it is.
double portable_log_parts(double x, double& high);

// e^x: NaN for NaN, inf above about 709.78, 0 below about -745.13.
double portable_exp(double x);

// a e^x for a finite a, without the overflow or underflow of e^x alone:
// x = k ln 2 + r as portable_exp reduces it, a e^r, then times 2^k in
// exact steps, so that the one rounding beyond portable_exp's is that of
// a e^r (and of the result where it is subnormal). Inf only where the
// value is beyond the largest double.
double portable_scaled_exp(double a, double x);

}  // namespace servosim
