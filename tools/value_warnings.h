// Parameter values that the library accepts but that leave its results
// without meaning, for check and run to point out.
#pragma once

#include <string>
#include <vector>

#include "params/params.h"

namespace servosim::cli {

// Appends to warnings[k] what is wrong with the value of parameter row k
// (kParamRows order).
void check_values(const ParamValues& v, std::vector<std::string> (&warnings)[kValueRows]);

}  // namespace servosim::cli
