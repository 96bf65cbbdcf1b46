// A straightforward port of the run, kept beside the library to measure it
// against: one global state block, the model called through memory for
// every stage, and each results row printed with snprintf("%f").
#pragma once

#include <filesystem>

#include "core/sim_state.h"

namespace reference {

// The global state block of the port.
extern servosim::SimState G;

// deriv and rk4_step as separate functions on G, as a direct port has them.
double deriv(int index, double t, const double* CY);
void rk4_step(int n);

// Runs NSTEP periods on the values in G and writes the results table to
// `file`. Returns false when the file cannot be opened.
bool run(const std::filesystem::path& file);

// The periods of run() alone, with no results table: T and CNT0 set to 0,
// then NSTEP periods on G.
void periods();

}  // namespace reference
