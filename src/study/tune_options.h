// The options of tune and fit as their user types them, read into the
// request, with the one line said when one is wrong (naming the flag) and
// the defaults. The command line and the Python module both read them
// here, so that both say the same.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "study/tune.h"

namespace servosim {

// The search's options: --vary (one per field), --budget, --grid,
// --refine, --starts, --jobs; absent ones keep their defaults.
struct SearchTexts {
  std::vector<std::string> vary;
  std::optional<std::string> budget, grid, refine, starts, jobs;
};

// Reads `texts` into `fields`, `settings` and `jobs` (left as they are when
// not given; the budget is left 0 when not given). The empty string or the
// message.
std::string read_search_texts(const SearchTexts& texts, std::vector<SearchField>& fields, SearchSettings& settings,
                              int& jobs);

// tune's own options beside the search's.
struct TuneTexts {
  SearchTexts search;
  std::string minimize;
  std::vector<std::string> subject_to, robust;
  std::optional<std::string> samples, seed, quantile;
};

// Reads every option of tune into `r` (r.jobs as it is unless --jobs is
// given), in the command line's order, and the default budget when none is
// given. The empty string or the message.
std::string read_tune_texts(const TuneTexts& texts, TuneRequest& r);

// What the constraints say, for the message of an infeasible problem:
// "max_abs_A<=3 and settle_s<=0.5 in every draw".
std::string constraints_text(const TuneRequest& r);

// A trace tells values apart more finely than a loop metric: fit's finer
// lattice by default (1/4096 of a range with the grid of 5).
inline constexpr int kFitRefine = 10;

// Reads fit's search options into `r` (the refinement kFitRefine unless
// --refine is given). The empty string or the message.
std::string read_fit_texts(const SearchTexts& texts, FitRequest& r);

// Reads the trace's bytes into r.trace against the base table r.base, the
// message naming `shown` (the file as the user gave it):
// "--data FILE: what is wrong", and gives the default budget when none is
// given. The empty string or the message.
std::string read_fit_trace(std::string_view bytes, const std::string& shown, FitRequest& r);

}  // namespace servosim
