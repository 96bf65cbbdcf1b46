// The loop metrics on the command line: the --band and --tail settings that
// `run --metrics` and `sweep` share, and the metrics of one run as text.
#pragma once

#include <memory>
#include <string>

#include "engine.h"

namespace CLI {
class App;
}

namespace servosim::cli {

// What `run --metrics` asks for.
struct MetricsRequest {
  bool wanted = false;
  MetricsSettings settings;
};

// Adds --band and --tail (checked when the command line is read) to
// `command`, filling `settings`.
void add_metrics_settings(CLI::App& command, MetricsSettings& settings);

// Adds --metrics (not with --lib), --band and --tail to the run command.
std::shared_ptr<MetricsRequest> add_metrics_options(CLI::App& run);

// After a run with the built-in core that left `end`: runs the table's
// values again on a zero-filled block without rows, measures the periods
// and prints the metrics. Returns the exit status: 0, or 1 after one line
// when the two runs do not end alike. Ctrl-C ends the program as
// interrupted, the results table staying complete.
int print_metrics(const MetricsRequest& request, const std::filesystem::path& results, const ParamTable& table,
                  const SimState& end);

// The metrics as lines "name  value  unit  meaning", "never" for a
// settling time without value and "none" for any other.
std::string metrics_text(const Metrics& metrics, const MetricsSettings& settings);

}  // namespace servosim::cli
