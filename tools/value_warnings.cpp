/*
 * Tests five parameter values independently and appends a message to the list of each one's table
 * row, so one call can report several and earlier messages stay.
 */
#include "value_warnings.h"

#include "text.h"

namespace servosim::cli {

void check_values(const ParamValues& v, std::vector<std::string> (&warnings)[kValueRows]) {
  // An exact comparison: -0.0 is caught too, but a tiny nonzero value passes.
  if (v.RES == 0.0) warnings[3].push_back("RES of 0 makes every count infinite: the results are meaningless");
  if (v.MASS == 0.0) warnings[4].push_back("MASS of 0 makes the acceleration infinite: the results are meaningless");
  if (v.DT == 0.0)
    warnings[11].push_back("DT of 0 makes the derivative term infinite and stops the clock: the results are meaningless");
  // Negative counts are included, so NSTEP of -5 is reported with its own number.
  if (v.NSTEP <= 0)
    warnings[12].push_back("NSTEP of " + integer_text(v.NSTEP) +
                           " runs no period: the results table holds only the starting row");
  if (v.NOUT == 0)
    warnings[13].push_back("NOUT of 0 gives no output interval: only the first and the last rows are written");
}

}  // namespace servosim::cli
