// Runs the cases of a sweep on several threads and writes the results
// file: the cases are taken in order from a shared counter, each runs on a
// state block of its own, and a bounded reorder buffer puts the rows back
// in case order, so the file has the same bytes for any number of threads
// and the memory does not grow with the number of cases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "study/shard.h"
#include "study/sweep_case.h"

namespace servosim {

struct SweepOptions {
  int jobs = 1;                    // threads that run cases
  std::filesystem::path tables;    // empty, or where each case's folder goes
  bool keep_results = false;       // with tables: run_in writes OUT_M.xls there too
  // Only this shard's cases, into a shard file (shard.h) instead of the
  // results; `study` is the study's lines (study_lines) for its header.
  std::optional<Shard> shard;
  std::string study;
  // The partial file (partial_file_name): every row written to the results
  // goes there too, so that a sweep that does not end keeps its finished
  // cases; empty for none. `study` must then be the study's lines.
  std::filesystem::path partial;
  // With partial: continue it (read_partial_file gave `resume`) instead of
  // starting afresh: its rows are the results' first, copied, and its
  // file is extended.
  std::optional<PartialPiece> resume;
};

// Told how far the sweep has come, on the calling thread, a few times a
// second; returns false to stop the sweep.
class SweepObserver {
 public:
  virtual bool progress(std::int64_t done, std::int64_t total) = 0;

 protected:
  ~SweepObserver() = default;
};

struct SweepOutcome {
  enum class End { complete, stopped, failed };
  End end = End::complete;
  std::int64_t rows = 0;        // cases written to the results
  std::int64_t not_finite = 0;  // of those, runs that were not finite (the resumed ones not counted)
  // When failed: the file concerned (may be empty), what failed, the errno
  // of the failing call (0 if none).
  std::filesystem::path file;
  std::string what;
  int error = 0;
  std::int64_t resumed = 0;  // of the rows, those taken from the partial file
  // When stopped or failed: the rows the partial file keeps (0: it is
  // removed, nothing was finished).
  std::int64_t kept = 0;
};

// The folder of case `number` under `tables`: case-000123, with more digits
// where the sweep has more than a million cases.
std::filesystem::path case_dir(const std::filesystem::path& tables, std::int64_t number, std::int64_t cases);

// Runs every case of `cases` (or of the shard) and writes `csv` whole (a
// temporary file beside it renamed when complete): the header, then one
// row per case; for a shard, the shard file's header first and its last
// line at the end.
// When the sweep fails or is stopped, no results file is written; case
// folders written by then stay, each file in them whole, and the partial
// file keeps the rows of the first cases finished, with its last line.
// Once the results are complete the partial file is removed.
SweepOutcome run_sweep(const SweepCases& cases, const std::filesystem::path& csv, const SweepOptions& options,
                       SweepObserver& observer);

}  // namespace servosim
