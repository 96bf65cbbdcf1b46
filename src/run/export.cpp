// The library's face: the one exported function and the one state block.

#include "servosim.h"

#include "core/sim_state.h"
#include "run/run.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// Zero-filled at load, kept until unload; every run works on it.
servosim::SimState g_state;

}  // namespace

extern "C" SERVOSIM_API void main2_2(void) {
  // The function has no way to report: a failure shows as a missing
  // results table (run_in removes one of an earlier call, so a table the
  // host finds is this call's). Nothing may escape into the host.
  try {
    (void)servosim::run_in(g_state, std::filesystem::path{});
  } catch (...) {
  }
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
