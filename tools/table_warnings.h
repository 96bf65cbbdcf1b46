// The warnings about a parameter table as the commands that run one print
// them (run, sweep): before the work, on stderr, one line each or past
// three one line with their number; and the one-line refusal of --strict.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine.h"

namespace servosim::cli {

// At most this many warnings about the table are printed; past that, a
// count and where to see them.
inline constexpr std::size_t kWarningsShown = 3;

// Prints the warnings about `dir`/IN_FM.txt, as `check` says them.
void print_table_warnings(const std::filesystem::path& dir, const std::vector<Warning>& warnings);

// The failure of --strict on a table with `count` warnings: "servosim:
// D/IN_FM.txt: 2 warnings (--strict): <nothing>" and exit status 1.
int strict_failure(const std::filesystem::path& dir, std::size_t count, const std::string& nothing);

}  // namespace servosim::cli
