// servosim under Node.js: the library's run in a folder of the real file
// system (NODERAWFS), for the cross-build comparison.
//
//   node servosim-node.js [DIR]
//     reads DIR/IN_FM.txt (DIR: the current folder when not given) and
//     writes DIR/OUT_M.xls, as main2_2 does. Exit status 0 when the
//     results table was written, 1 with the reason on stderr otherwise.
//
//   node servosim-node.js --calls TABLE...
//     like several calls of main2_2 in one process: for the k-th TABLE
//     (k from 1) copies it to IN_FM.txt in the current folder, runs, and
//     renames OUT_M.xls to OUT_M.k.xls. The state block lives on from one
//     call to the next. Exit status 1 when a call left no results table.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/sim_state.h"
#include "params/params.h"
#include "run/run.h"

namespace fs = std::filesystem;

namespace {

// Zero-filled at start, kept for the whole process, as the library's.
servosim::SimState g_state;

int usage() {
  std::fprintf(stderr, "usage: servosim-node.js [DIR]\n       servosim-node.js --calls TABLE...\n");
  return 2;
}

int run_folder(const fs::path& dir) {
  const servosim::Status status = servosim::run_in(g_state, dir);
  if (status) return 0;
  std::fprintf(stderr, "servosim-node: %s\n", status.message().c_str());
  return 1;
}

int run_calls(int count, char** tables) {
  int missing = 0;
  for (int k = 1; k <= count; ++k) {
    std::error_code error;
    fs::copy_file(tables[k - 1], servosim::kParamFileName, fs::copy_options::overwrite_existing, error);
    if (error) {
      std::fprintf(stderr, "servosim-node: cannot copy %s to %s: %s\n", tables[k - 1], servosim::kParamFileName,
                   error.message().c_str());
      return 2;
    }
    fs::remove(servosim::kResultsFileName, error);
    if (run_folder(fs::path{}) != 0) {
      missing = 1;
      continue;
    }
    const std::string name = "OUT_M." + std::to_string(k) + ".xls";
    fs::rename(servosim::kResultsFileName, name, error);
    if (error) {
      std::fprintf(stderr, "servosim-node: call %d: %s\n", k, error.message().c_str());
      missing = 1;
    }
  }
  return missing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--calls") == 0) return argc > 2 ? run_calls(argc - 2, argv + 2) : usage();
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) return usage();
  return run_folder(argc == 2 ? fs::path{argv[1]} : fs::path{});
}
