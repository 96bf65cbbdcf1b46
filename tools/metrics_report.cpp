#include "metrics_report.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>

#include "interrupt.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {

namespace fs = std::filesystem;

void add_metrics_settings(CLI::App& command, MetricsSettings& settings) {
  MetricsSettings* s = &settings;
  command
      .add_option_function<std::string>(
          "--band",
          [s](const std::string& text) {
            if (const std::string e = read_band(text, s->band); !e.empty()) throw CLI::ValidationError(e);
          },
          "Settled: the count within this many counts of 0 (default 1)")
      ->type_name("COUNTS");
  command
      .add_option_function<std::string>(
          "--tail",
          [s](const std::string& text) {
            if (const std::string e = read_tail(text, s->tail); !e.empty()) throw CLI::ValidationError(e);
          },
          "The tail: this fraction of the periods, at the end of the run (default 0.2)")
      ->type_name("FRACTION");
}

std::shared_ptr<MetricsRequest> add_metrics_options(CLI::App& run) {
  auto request = std::make_shared<MetricsRequest>();
  CLI::Option* metrics = run.add_flag("--metrics", request->wanted,
                                      "Also print the loop metrics of the run (built-in core; see --band, --tail)");
  if (CLI::Option* lib = run.get_option_no_throw("--lib"); lib != nullptr) metrics->excludes(lib);
  add_metrics_settings(run, request->settings);
  for (const char* setting : {"--band", "--tail"}) run.get_option(setting)->needs(metrics);
  return request;
}

std::string metrics_text(const Metrics& m, const MetricsSettings& settings) {
  std::size_t name_width = 0, value_width = 0, unit_width = 0;
  std::string values[kMetrics.size()];
  for (std::size_t k = 0; k < kMetrics.size(); ++k) {
    const MetricInfo& info = kMetrics[k];
    const double v = m.*info.value;
    // Six significant digits for people; the CSV and the browser module's
    // values keep every bit.
    values[k] = has_value(v) ? people_text(v) : info.name == "settle_s" ? "never" : "none";
    name_width = std::max(name_width, info.name.size());
    value_width = std::max(value_width, values[k].size());
    unit_width = std::max(unit_width, info.unit.size());
  }
  std::string out = "loop metrics (--band " + real_text(settings.band) + " counts, --tail " +
                    real_text(settings.tail) + " of the periods):\n";
  for (std::size_t k = 0; k < kMetrics.size(); ++k) {
    const MetricInfo& info = kMetrics[k];
    out += "  " + padded(std::string(info.name), name_width) + "  " + padded(values[k], value_width) + "  " +
           padded(std::string(info.unit), unit_width) + "  " + std::string(info.meaning) + "\n";
  }
  return out;
}

int print_metrics(const MetricsRequest& request, const fs::path& results, const ParamTable& table,
                  const SimState& end) {
  if (!request.wanted) return 0;
  // The results table is complete by now: a Ctrl-C leaves it.
  on_interrupt(std::string(kProgram) + ": the metrics were interrupted; " + display(results) +
               " is complete\n");
  SimState s{};
  store_params(s, table.values);
  bool stopped = false;
  const Metrics m = measure_run_with_stop(s, request.settings, interrupted, stopped);
  if (stopped) end_interrupted();
  if (m.finite == 1.0 && !(same_bits(s.Y[0], end.Y[0]) && same_bits(s.Y[1], end.Y[1]) &&
                           same_bits(s.T, end.T) && same_bits(s.IC, end.IC)))
    return fail(display(results) + ": the measured run ends elsewhere than the run that wrote it");
  print(metrics_text(m, request.settings));
  return 0;
}

}  // namespace servosim::cli
