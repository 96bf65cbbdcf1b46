/*
 * Turns the flag texts of tune and fit into requests, returning at the first problem a message
 * that names the flag. Both go through read_search_texts for the fields and search settings. A
 * budget of 0 stands for one not given and is replaced by default_budget as the last step, once
 * the fields, the grid and the samples it depends on are known; for fit that step is in
 * read_fit_trace, so read_fit_texts has to run before it.
 */
#include "study/tune_options.h"

#include <cstdint>

#include "io/text.h"
#include "params/params.h"
#include "study/study_options.h"

namespace servosim {

// Appends to fields and overwrites only the settings whose flags are given, apart from the budget.
// After an error the outputs may be partly filled.
std::string read_search_texts(const SearchTexts& texts, std::vector<SearchField>& fields, SearchSettings& settings,
                              int& jobs) {
  for (const std::string& text : texts.vary) {
    SearchField f;
    if (const std::string e = parse_search_field(text, f); !e.empty()) return vary_message(text, e);
    fields.push_back(std::move(f));
  }
  // An absent flag keeps the value already in out, which is how a caller's default survives. The
  // upper limits passed below are at most 1000, so the cast to int loses nothing.
  const auto small = [](const std::optional<std::string>& text, const char* flag, std::uint64_t low,
                        std::uint64_t high, int& out) -> std::string {
    if (!text) return {};
    const auto n = parse_whole(*text, low);
    if (!n || *n > high)
      return std::string(flag) + " " + *text + ": must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
    out = static_cast<int>(*n);
    return {};
  };
  if (std::string e = small(texts.grid, "--grid", 2, 65, settings.grid); !e.empty()) return e;
  if (std::string e = small(texts.refine, "--refine", 0, 20, settings.refine); !e.empty()) return e;
  if (std::string e = small(texts.starts, "--starts", 1, 1000, settings.starts); !e.empty()) return e;
  if (texts.jobs) {
    if (std::string e = read_jobs(*texts.jobs, jobs); !e.empty()) return e;
  }
  settings.budget = 0;
  if (texts.budget) {
    const auto n = parse_whole(*texts.budget, 1);
    // The limit of 2^50 also keeps the conversion to a signed 64-bit count exact.
    if (!n || *n > (std::uint64_t{1} << 50)) return "--budget " + *texts.budget + ": must be a whole number, 1 or more";
    settings.budget = static_cast<std::int64_t>(*n);
  }
  return {};
}

std::string read_tune_texts(const TuneTexts& texts, TuneRequest& r) {
  if (const std::string e = read_search_texts(texts.search, r.fields, r.search, r.jobs); !e.empty()) return e;
  r.objective = find_metric(texts.minimize);
  if (r.objective == kMetrics.size()) {
    std::string names;
    for (const MetricInfo& m : kMetrics) names += (names.empty() ? "" : ", ") + std::string(m.name);
    return "--minimize " + texts.minimize + ": no metric is called that (the metrics: " + names + ")";
  }
  for (const std::string& text : texts.subject_to) {
    Constraint c;
    if (const std::string e = parse_constraint(text, c); !e.empty()) return "--subject-to " + text + ": " + e;
    r.constraints.push_back(c);
  }
  for (const std::string& text : texts.robust) {
    Vary v;
    if (const std::string e = parse_vary(text, v); !e.empty()) return "--robust " + text + ": " + e;
    r.robust.push_back(std::move(v));
  }
  // Comes after the robust texts are read, because whether --samples is allowed or required
  // depends on them.
  if (texts.samples) {
    const auto n = parse_whole(*texts.samples, 1);
    if (!n || *n > 1000000) return "--samples " + *texts.samples + ": must be a whole number from 1 to 1000000";
    r.samples = static_cast<std::int64_t>(*n);
    if (r.robust.empty()) return "--samples " + *texts.samples + ": goes with --robust only";
  } else if (!r.robust.empty()) {
    return "--robust " + r.robust.front().text + ": give the number of draws with --samples N";
  }
  if (texts.seed) {
    std::uint64_t s = 0;
    if (const std::string e = read_seed(*texts.seed, s); !e.empty()) return e;
    if (r.robust.empty()) return "--seed " + *texts.seed + ": goes with --robust only";
    r.seed = s;
  }
  if (texts.quantile) {
    const std::optional<double> q = parse_number(*texts.quantile);
    // The negated range test also refuses NaN.
    if (!q || !(*q > 0.0 && *q <= 1.0)) return "--quantile " + *texts.quantile + ": must be above 0 and at most 1";
    if (r.robust.empty()) return "--quantile " + *texts.quantile + ": goes with --robust only";
    // Giving a quantile is what switches the judging away from the worst draw.
    r.worst = false;
    r.quantile = *q;
  }
  // With no fields the budget stays 0; check_tune reports the missing --vary before it looks at
  // the budget.
  if (r.search.budget == 0 && !r.fields.empty()) r.search.budget = default_budget(r.fields, r.search, r.samples);
  return {};
}

std::string constraints_text(const TuneRequest& r) {
  std::string text;
  for (const Constraint& c : r.constraints) {
    if (!text.empty()) text += " and ";
    text += std::string(kMetrics[c.metric].name) + (c.at_most ? "<=" : ">=") + real_text(c.bound);
  }
  // Without constraints the only way to be infeasible is an objective without a value, so that is
  // the condition named.
  if (text.empty()) text = std::string(kMetrics[r.objective].name) + " with a value";
  if (!r.robust.empty()) text += " in every draw";
  return text;
}

std::string read_fit_texts(const SearchTexts& texts, FitRequest& r) {
  // Set before the texts are read, so that --refine can still override it.
  r.search.refine = kFitRefine;
  return read_search_texts(texts, r.fields, r.search, r.jobs);
}

std::string read_fit_trace(std::string_view bytes, const std::string& shown, FitRequest& r) {
  // The time step and number of periods come from the base table, so r.base must be filled before
  // this call.
  const SimState base = scan_table(reinterpret_cast<const unsigned char*>(r.base.data()), r.base.size()).values;
  if (const std::string e = read_trace(bytes, base.DT, base.NSTEP, r.trace); !e.empty())
    return "--data " + shown + ": " + e;
  // One sample, as a fit has no random draws.
  if (r.search.budget == 0 && !r.fields.empty()) r.search.budget = default_budget(r.fields, r.search, 1);
  return {};
}

}  // namespace servosim
