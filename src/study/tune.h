// servosim tune and servosim fit without the command line: a request in,
// the search run on every core, every case's row written to a CSV file, the
// best case's table out. Each case is a sweep's case (sweep_case.h): the
// base table with its values written in, read as main2_2 reads it, run on a
// fresh block. docs/tune.md describes both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "study/metrics.h"
#include "study/search.h"
#include "study/sweep_plan.h"

namespace servosim {

// One `--vary NAME=LO:HI[:log]` of tune or fit.
struct SearchField {
  const ParamRow* row = nullptr;
  SearchAxis axis;
  std::string text;  // as given
};

// Reads `NAME=LO:HI` or `NAME=LO:HI:log`; the empty string, or what is wrong.
std::string parse_search_field(std::string_view text, SearchField& out);

// One `--subject-to 'METRIC<=V'` (or >=).
struct Constraint {
  std::size_t metric = 0;  // in kMetrics
  bool at_most = true;     // <=, else >=
  double bound = 0.0;
  std::string text;
};

// Reads `METRIC<=V` or `METRIC>=V`; the empty string, or what is wrong.
std::string parse_constraint(std::string_view text, Constraint& out);

// The metric called `name`, or kMetrics.size().
std::size_t find_metric(std::string_view name);

// The default budget in cases: samples x the least of the whole lattice
// and the larger of kDefaultCandidates and twice the coarse grid.
inline constexpr std::int64_t kDefaultCandidates = 2000;
// The most candidates a search may have.
inline constexpr std::int64_t kMaxCandidates = 10000000;
std::int64_t default_budget(const std::vector<SearchField>& fields, const SearchSettings& settings,
                            std::int64_t samples);

// Told after each round; returns false to stop.
class StudyObserver {
 public:
  // Cases run so far, of at most `budget`; the best candidate so far (-1
  // none), whether it is feasible and its objective or cost.
  virtual bool round_done(std::int64_t cases, std::int64_t budget, std::int64_t best, bool feasible,
                          double value) = 0;
  // Asked from the threads that run cases, every few tens of thousands of
  // periods: true stops the search at once (no results). Must be safe to
  // call from any thread.
  virtual bool stop_now() { return false; }

 protected:
  ~StudyObserver() = default;
};

struct TuneRequest {
  std::string base;  // the base table's bytes
  std::vector<SearchField> fields;
  std::vector<Vary> robust;  // random --vary: uniform(a,b) or normal(m,sd)
  std::int64_t samples = 1;  // draws of the robust fields for each candidate
  std::uint64_t seed = 0;
  bool worst = true;         // judge by the worst draw, else by the quantile
  double quantile = 0.5;
  std::size_t objective = 0;  // in kMetrics, minimised
  std::vector<Constraint> constraints;
  SearchSettings search;      // search.budget in cases
  int jobs = 1;
  MetricsSettings settings;
};

// What is wrong with a request (naming the flag), or the empty string.
std::string check_tune(const TuneRequest& request);

struct StudyOutcome {
  enum class End { complete, infeasible, stopped, failed };
  End end = End::complete;
  std::int64_t cases = 0, candidates = 0;
  int rounds = 0;
  bool budget_spent = false;   // the search stopped at its budget
  std::int64_t best = -1;      // the best candidate
  bool feasible = false;
  double value = 0.0;          // its objective (tune) or cost (fit)
  std::vector<double> values;  // its value of each field
  std::string table;           // the base table with those values
  // fit: for each field, the range of values whose cost stays within the
  // documented bound of the least (kFitFactor), the other fields fixed.
  std::vector<std::pair<double, double>> ranges;
  double bound = 0.0;          // fit: that bound
  std::vector<double> model;   // fit: the fitted run's value at each sample
  // When failed: the file concerned, what failed, the errno.
  std::filesystem::path file;
  std::string what;
  int error = 0;
};

// Runs the search and writes `csv` whole: every case run, in the order
// run. Infeasible still writes the CSV (and no table); stopped and failed
// write nothing.
StudyOutcome run_tune(const TuneRequest& request, const std::filesystem::path& csv, StudyObserver& observer);

// fit: a measured trace and the cost of a run against it.
struct Trace {
  bool counts = false;                 // samples in counts, else in mm
  std::vector<std::int32_t> period;    // each sample's time in periods of DT
  std::vector<double> value;
};

// Reads an OUT_M.xls or a CSV (time in s, then displacement in mm or count)
// whose times fall on period starts of `dt` (within dt / 1000), up to
// `nstep` periods. The empty string, or what is wrong (with the line).
std::string read_trace(std::string_view bytes, double dt, std::int32_t nstep, Trace& out);

// Cost within this factor of its least (plus one quantum squared: one
// sample one count off) bounds the ranges fit reports.
inline constexpr double kFitFactor = 2.0;

struct FitRequest {
  std::string base;
  std::vector<SearchField> fields;
  Trace trace;
  SearchSettings search;  // search.budget in cases
  int jobs = 1;
};

std::string check_fit(const FitRequest& request);

// The samples beside the fitted run's values, CSV: "time (s),trace,model"
// with CR LF, the values in the trace's unit (mm or counts), the time of
// each period start as period x DT.
std::string trace_csv(const Trace& trace, const std::vector<double>& model, double dt);

// The sum over the trace's samples of (model - trace)^2, in the trace's
// unit, of the run of `values` (one per field): NaN for a run that is not
// finite at a sample.
double trace_cost(const FitRequest& request, const std::vector<double>& values);

StudyOutcome run_fit(const FitRequest& request, const std::filesystem::path& csv, StudyObserver& observer);

}  // namespace servosim
