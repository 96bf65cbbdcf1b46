// One case of a sweep: its parameter table, the values the library reads
// from it, the run without rows, the metrics, its row of the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sim_state.h"
#include "params/diagnostics.h"
#include "params/params.h"
#include "study/case_table.h"
#include "study/metrics.h"
#include "study/sweep_plan.h"

namespace servosim {

struct SweepCase {
  std::int64_t number = 0;
  std::vector<double> values;  // of each --vary, as the plan gives them
  CaseText table;              // the case's IN_FM.txt, as pieces of the base table
  ParamTable read{};           // what the library reads from it
  SimState end{};              // the block after the run
  Metrics metrics{};
  bool stopped = false;        // the run was stopped before its end
};

// A sweep's refusal under --strict of a base table with `count` warnings:
// "FILE: 2 warnings (--strict): no results written".
std::string sweep_strict_text(std::string_view file, std::size_t count);

class SweepCases {
 public:
  // `base` is the base table's bytes.
  SweepCases(const SweepPlan& plan, std::string base, const MetricsSettings& settings);

  const SweepPlan& plan() const { return plan_; }
  const MetricsSettings& settings() const { return settings_; }
  // The base table's bytes.
  const std::string& base() const { return table_.base(); }
  // What the library reads from the base table.
  const ParamTable& base_read() const { return base_read_; }
  // The base table's warnings as a sweep gives them: diagnose's, but for
  // the value cells of the fields varied, which no case reads.
  std::vector<Warning> base_warnings() const;

  // The case's table, read back as main2_2 reads it. Throws
  // std::logic_error if a value read is not the value meant, or a field
  // not varied does not read as in the base table.
  void make(std::int64_t number, SweepCase& out) const;

  // Runs the case's values on a zero-filled block, as in a freshly loaded
  // library, and measures the run; `stop` as for measure_run.
  template <class Stop>
  void measure(SweepCase& c, Stop&& stop) const {
    c.end = SimState{};
    store_params(c.end, c.read.values);
    c.metrics = measure_run(c.end, settings_, stop, c.stopped);
  }

  // The results' first line: case, the fields varied, the metrics.
  std::string csv_header() const;
  // The case's line: its number, the values read, the metrics; CR LF.
  std::string csv_row(const SweepCase& c) const;

 private:
  const SweepPlan& plan_;
  CaseTable table_;
  MetricsSettings settings_;
  ParamTable base_read_{};
};

}  // namespace servosim
