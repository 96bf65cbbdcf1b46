#include "plot_study.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine.h"
#include "interrupt.h"
#include "platform.h"
#include "plot_page.h"
#include "plot_scale.h"
#include "report.h"
#include "sweep_results.h"

namespace servosim::cli {
namespace {

constexpr Rgb kBlue{0, 84, 166}, kRed{215, 48, 39}, kGrey{170, 170, 170};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDot = 1.0;  // points

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// One candidate: its values, whether feasible, its objective or cost.
struct Candidate {
  std::vector<double> values;
  bool feasible = false;
  double objective = kNaN;
};

struct Study {
  bool fit = false;
  std::vector<std::string> fields;
  std::string objective;  // the metric minimised, or "cost"
  std::vector<Candidate> candidates;
};

double number(const std::string& text) {
  if (text.empty()) return kNaN;
  const std::optional<double> v = parse_number(text);
  return v ? *v : kNaN;
}

std::string read_study(const std::filesystem::path& file, Study& s) {
  std::string bytes;
  {
    errno = 0;
    std::FILE* f = open_file(file, "rb");
    if (f == nullptr) return display(file) + ": cannot open it: " + error_text(errno != 0 ? errno : ENOENT);
    char buffer[1 << 14];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
    std::fclose(f);
  }
  std::size_t at = 0;
  std::vector<std::string> header, cells;
  std::string problem;
  if (!csv_record(bytes, true, at, header, problem)) return display(file) + ": " + (problem.empty() ? "empty" : problem);
  s.fit = header.size() >= 4 && header[header.size() - 3] == "cost";
  // tune: case, fields, the metrics, round, candidate, feasible, objective.
  const std::size_t metrics = s.fit ? 0 : kMetrics.size();
  const std::size_t extra = s.fit ? 3 : 4;
  if (header.size() < 2 + metrics + extra) return display(file) + ": not the results of tune or fit";
  const std::size_t nfields = header.size() - 1 - metrics - extra;
  s.fields.assign(header.begin() + 1, header.begin() + 1 + static_cast<std::ptrdiff_t>(nfields));
  // fit: the cost; tune: the objective the candidate was judged by.
  const std::size_t objective_column = s.fit ? header.size() - 3 : header.size() - 1;
  s.objective = s.fit ? "cost" : "objective";
  const std::size_t candidate_column = s.fit ? header.size() - 1 : header.size() - 3;
  std::int64_t last = -1;
  std::size_t line = 1;
  while (at < bytes.size()) {
    ++line;
    if (!csv_record(bytes, true, at, cells, problem))
      return display(file) + ": line " + integer_text(static_cast<std::int64_t>(line)) + ": " + problem;
    if (cells.size() != header.size())
      return display(file) + ": line " + integer_text(static_cast<std::int64_t>(line)) + ": " +
             integer_text(static_cast<std::int64_t>(cells.size())) + " fields, not " +
             integer_text(static_cast<std::int64_t>(header.size()));
    const double candidate = number(cells[candidate_column]);
    if (candidate == static_cast<double>(last)) continue;  // a further draw of the same candidate
    if (!(candidate == static_cast<double>(last + 1)))
      return display(file) + ": line " + integer_text(static_cast<std::int64_t>(line)) +
             ": the candidates are not numbered in order";
    last = static_cast<std::int64_t>(candidate);
    Candidate c;
    for (std::size_t j = 0; j < nfields; ++j) c.values.push_back(number(cells[1 + j]));
    c.objective = number(cells[objective_column]);
    c.feasible = s.fit ? !std::isnan(c.objective) : cells[header.size() - 2] == "1";
    s.candidates.push_back(std::move(c));
  }
  if (s.candidates.empty()) return display(file) + ": no candidates";
  return {};
}

// fit's samples beside the fitted run (DIR/fitted/trace.csv): time, trace,
// model. False when there is no such file or it is not one.
bool read_overlay(const std::filesystem::path& file, std::vector<double>& t, std::vector<double>& trace,
                  std::vector<double>& model) {
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return false;
  std::string bytes;
  char buffer[1 << 14];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  std::fclose(f);
  std::size_t at = 0;
  std::vector<std::string> cells;
  std::string problem;
  if (!csv_record(bytes, true, at, cells, problem) || cells != std::vector<std::string>{"time (s)", "trace", "model"})
    return false;
  while (at < bytes.size()) {
    if (!csv_record(bytes, true, at, cells, problem) || cells.size() != 3) return false;
    t.push_back(number(cells[0]));
    trace.push_back(number(cells[1]));
    model.push_back(number(cells[2]));
  }
  return !t.empty();
}

Axis plain_axis(const Extent& e, double length_cm, double per_cm, const std::string& title, bool log) {
  Extent t;
  if (e.any) {
    t.add(log ? std::log10(e.low) : e.low);
    t.add(log ? std::log10(e.high) : e.high);
  }
  const Span s = shown_span(t, 0.06);
  const int most = std::max(2, static_cast<int>(length_cm / per_cm));
  Axis a{s.low, s.high, ticks_for(s.low, s.high, most), true, title, {}, {}, true, false};
  if (log)
    for (double v : log_ticks(std::pow(10.0, s.low), std::pow(10.0, s.high), most)) {
      a.marks.push_back(std::log10(v));
      a.mark_labels.push_back(real_text(v));
    }
  return a;
}

// A log scale for values all above 0 spanning two decades or more.
bool wants_log(const Extent& e) { return e.any && e.low > 0.0 && e.high >= 100.0 * e.low; }

}  // namespace

bool is_study_header(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line.rfind("case,", 0) == 0 &&
         (ends_with(line, ",round,candidate,feasible,objective") || ends_with(line, ",cost,round,candidate"));
}

int plot_study(const StudyPlot& o) {
  Study s;
  if (const std::string problem = read_study(o.results, s); !problem.empty()) return fail(problem);
  const std::size_t n = s.candidates.size();

  // The best so far, and the best of all.
  std::size_t best = n;
  std::vector<double> best_so_far(n, kNaN);
  for (std::size_t k = 0; k < n; ++k) {
    const Candidate& c = s.candidates[k];
    if (c.feasible && !std::isnan(c.objective) && (best == n || c.objective < s.candidates[best].objective)) best = k;
    if (best < n) best_so_far[k] = s.candidates[best].objective;
  }

  on_interrupt(std::string(kProgram) + ": " + display(o.picture) + ": the plot was interrupted: no picture written\n");
  cooperative(false);
  Page page(o.picture, o.format, o.size);
  if (const std::string problem = page.begin(); !problem.empty()) return fail(problem);
  double top = 0.3;
  if (!o.title.empty()) {
    page.text(page.width_cm() / 2, 0.5, 0.5, kTitlePoints, Ink::text, o.title);
    top = 1.1;
  }
  // fit: the samples and the fitted run, when DIR/fitted/trace.csv is
  // beside the CSV.
  std::vector<double> t, trace, model;
  const bool overlay = s.fit && read_overlay(o.results.parent_path() / "fitted" / "trace.csv", t, trace, model);
  const int panels = overlay ? 3 : 2;
  constexpr double kLeft = 2.0, kRight = 0.6, kGap = 1.7, kBottom = 1.5;
  const double height = (page.height_cm() - top - (panels - 1) * kGap - kBottom) / panels;
  const double width = page.width_cm() - kLeft - kRight;

  // Above: the objective of each candidate.
  Extent ey;
  for (const Candidate& c : s.candidates)
    if (!std::isnan(c.objective) && (!wants_log(ey) || c.objective > 0.0)) ey.add(c.objective);
  Extent ey_positive;
  for (const Candidate& c : s.candidates)
    if (c.objective > 0.0) ey_positive.add(c.objective);
  const bool log_y = s.fit && wants_log(ey_positive);
  if (log_y) ey = ey_positive;
  Extent ex;
  ex.add(0.0);
  ex.add(static_cast<double>(n - 1));
  const std::string objective_title = s.fit ? "cost" : "objective";
  const Frame upper = page.aligned({kLeft, top + 0.3, width, height});
  const Axis cost_axis = plain_axis(ey, upper.height, 0.8, objective_title, log_y);
  page.axes(upper, plain_axis(ex, upper.width, 1.6, "candidate", false), cost_axis);
  // On a log scale a cost of 0 is drawn at the foot of the frame.
  const auto ty = [&](double v) { return log_y ? (v > 0.0 ? std::log10(v) : cost_axis.low) : v; };
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t k = 0; k < n; ++k) {
      const Candidate& c = s.candidates[k];
      if (c.feasible != (pass == 1) || std::isnan(c.objective)) continue;
      page.line({{static_cast<double>(k), ty(c.objective)}}, c.feasible ? kBlue : kGrey, kDot);
    }
  std::vector<Point> line;
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(best_so_far[k])) line.push_back({static_cast<double>(k), ty(best_so_far[k])});
  if (!line.empty()) page.line(line, kRed, 1.2);
  page.text(upper.left + upper.width, upper.top - 0.25, 1.0, kNotePoints, Ink::grey,
            std::string("blue: feasible, grey: infeasible, red: the best so far") +
                (log_y && ey_positive.low > 0.0 && best < n && !(s.candidates[best].objective > 0.0)
                     ? "; a cost of 0 at the foot"
                     : ""));

  // Below: the candidates over two fields (or the field and the objective).
  const bool two = s.fields.size() >= 2;
  Extent fx, fy;
  for (const Candidate& c : s.candidates) {
    fx.add(c.values[0]);
    if (two) fy.add(c.values[1]);
    else if (!std::isnan(c.objective)) fy.add(c.objective);
  }
  const bool log_x = wants_log(fx), log_fy = two && wants_log(fy);
  const Frame lower = page.aligned({kLeft, upper.top + upper.height + kGap, width, height});
  page.axes(lower, plain_axis(fx, lower.width, 1.6, s.fields[0], log_x),
            plain_axis(fy, lower.height, 0.8, two ? s.fields[1] : objective_title, log_fy));
  const auto point_of = [&](const Candidate& c) {
    const double x = log_x ? std::log10(c.values[0]) : c.values[0];
    const double y = two ? (log_fy ? std::log10(c.values[1]) : c.values[1]) : c.objective;
    return Point{x, y};
  };
  for (int pass = 0; pass < 2; ++pass)
    for (const Candidate& c : s.candidates) {
      if (c.feasible != (pass == 1)) continue;
      const Point p = point_of(c);
      if (std::isnan(p.y)) continue;
      page.line({p}, c.feasible ? kBlue : kGrey, kDot);
    }
  if (best < n) {
    page.line({point_of(s.candidates[best])}, kRed, 2.5 * kDot);
  }
  page.text(lower.left + lower.width, lower.top - 0.25, 1.0, kNotePoints, Ink::grey,
            two ? "the candidates over " + s.fields[0] + " and " + s.fields[1] + "; red: the best"
                : "the candidates; red: the best");
  if (overlay) {
    Extent et, ev;
    for (std::size_t k = 0; k < t.size(); ++k) {
      et.add(t[k]);
      if (!std::isnan(trace[k])) ev.add(trace[k]);
      if (!std::isnan(model[k])) ev.add(model[k]);
    }
    const Frame f = page.aligned({kLeft, lower.top + lower.height + kGap, width, height});
    page.axes(f, plain_axis(et, f.width, 1.6, "time [s]", false), plain_axis(ev, f.height, 0.8, "trace, model", false));
    for (std::size_t k = 0; k < t.size(); ++k) page.line({{t[k], trace[k]}}, kGrey, kDot);
    std::vector<Point> run;
    for (std::size_t k = 0; k < t.size(); ++k) run.push_back({t[k], model[k]});
    page.line(run, kBlue, 0.9);
    page.text(f.left + f.width, f.top - 0.25, 1.0, kNotePoints, Ink::grey,
              "grey: the trace's samples, blue: the fitted run at them");
  }
  if (const std::string problem = page.finish(); !problem.empty()) return fail(problem);

  std::string summary = "plotted the search of " + display(o.results) + ", " + integer_text(static_cast<std::int64_t>(n)) +
                        " candidates";
  summary += best < n ? ", the best " + real_text(s.candidates[best].objective) + " at candidate " +
                            integer_text(static_cast<std::int64_t>(best))
                      : ", none feasible";
  if (overlay) summary += ", with the trace and the fitted run";
  print(summary + " into " + display(o.picture) + "\n");
  return 0;
}

}  // namespace servosim::cli
