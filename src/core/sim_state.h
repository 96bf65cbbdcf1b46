// The simulation state block shared by the reader, the run, the stepper and
// the model.
#pragma once

#include <cstdint>

// Results must be the same bits on every platform: every double operation
// is rounded on its own, in the order written.
#if defined(__FAST_MATH__)
#error "servosim must not be built with -ffast-math or -Ofast"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "servosim needs double arithmetic in double precision (-msse2 -mfpmath=sse on 32-bit x86)"
#endif

namespace servosim {

// Number of state components the block and the stepper's arrays hold.
inline constexpr int kStateCapacity = 10;

// All fields are plain data: one zero-filled instance with static storage
// lives in the library for as long as it is loaded, and nothing in it is
// reset between runs except what each run sets.
struct SimState {
  double Y[kStateCapacity];  // Y[0] displacement (mm), Y[1] velocity (mm/s)
  double KF;                 // force per ampere of control current
  double RES;                // displacement per encoder count (mm/count)
  double MASS;               // moving mass: net force / MASS = mm/s^2
  double FR;                 // magnitude of the Coulomb friction force
  double KP;                 // proportional gain (A/mm)
  double KD;                 // derivative gain (A/(mm/s))
  double I0;                 // constant term of the control current (A)
  double T;                  // simulation time (s)
  double DT;                 // integration step = control period (s)
  double CNT;                // present count (a whole number)
  double CNT0;               // count of the previous period
  double IC;                 // control current (A)
  double OFS;                // offset width in counts (offset mode)
  std::int32_t MODE;         // 0: plain law, otherwise offset mode
  std::int32_t NSTEP;        // number of control periods in one run
  std::int32_t NOUT;         // one results row every NOUT periods
};

}  // namespace servosim
