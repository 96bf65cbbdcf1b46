// The in-memory run of web_api.h timed natively, for bench/wasm_node.sh to
// set beside the same run of the browser module under Node.js
// (bench/web_api_time.mjs).
//
//   web_api_time REPEATS TABLE...
//
// For every TABLE (an IN_FM.txt) prints one line: the table, the fastest
// of REPEATS runs (servosim_run: the results table in memory), the
// fastest reading of its rows as numbers (servosim_row_count) and the
// fastest run of the rows alone (servosim_run_rows), in ms, then the
// results' bytes and rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/read_file.h"
#include "web_api.h"

int main(int argc, char** argv) {
  const int repeats = argc > 2 ? std::atoi(argv[1]) : 0;
  if (repeats <= 0) {
    std::fprintf(stderr, "usage: web_api_time REPEATS TABLE...\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int k = 2; k < argc; ++k) {
    std::string table;
    if (!servosim::read_file(argv[k], table)) {
      std::fprintf(stderr, "web_api_time: cannot read %s\n", argv[k]);
      return 2;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(table.data());
    double run = 1e300, rows = 1e300, rows_alone = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = clock::now();
      if (servosim_run(bytes, table.size()) != 1) return 1;
      const auto t1 = clock::now();
      servosim_row_count();
      const auto t2 = clock::now();
      run = std::min(run, ms(t1 - t0));
      rows = std::min(rows, ms(t2 - t1));
    }
    const std::size_t size = servosim_results_size(), count = servosim_row_count();
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = clock::now();
      if (servosim_run_rows(bytes, table.size()) != 1 || servosim_row_count() != count) return 1;
      rows_alone = std::min(rows_alone, ms(clock::now() - t0));
    }
    std::printf("%s\t%.3f\t%.3f\t%.3f\t%zu\t%zu\n", argv[k], run, rows, rows_alone, size, count);
  }
  return 0;
}
