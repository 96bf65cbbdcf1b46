// The doubles of a run as the plain period loop computes them, one period
// at a time: for the table given, a line per row (the start, then the end
// of every period), T, Y[0], IC and Y[1] as 16 hexadecimal digits of their
// bits. The Python tests hold the module's arrays against these.
#include <cinttypes>
#include <cstdio>

#include "core/bits.h"
#include "params/params.h"
#include "run/period_loop.h"

int main(int argc, char** argv) {
  using namespace servosim;
  if (argc != 2) {
    std::fprintf(stderr, "usage: run_bits IN_FM.txt\n");
    return 2;
  }
  ParamTable table;
  if (const Status status = read_table(argv[1], table); !status) {
    std::fprintf(stderr, "run_bits: %s\n", status.message().c_str());
    return 1;
  }
  SimState s{};
  store_params(s, table.values);
  s.T = 0.0;
  s.CNT0 = 0.0;
  const auto line = [&] {
    std::printf("%016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", bits_of(s.T), bits_of(s.Y[0]),
                bits_of(s.IC), bits_of(s.Y[1]));
  };
  line();
  for (std::int32_t i = 0; i < s.NSTEP; ++i) {
    period_loop_detail::plain_period(s);
    line();
  }
  return 0;
}
