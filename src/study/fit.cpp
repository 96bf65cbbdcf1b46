// servosim fit: the trace, its cost, the search for the least cost and the
// range of each fitted value.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "io/file_io.h"
#include "io/text.h"
#include "params/params.h"
#include "run/period_loop.h"
#include "study/case_table.h"
#include "study/parallel.h"
#include "study/sweep_case.h"
#include "study/tune.h"

namespace servosim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// False for NaN as well as for the infinities: a comparison with NaN fails, and an infinite
// magnitude is above the largest double.
bool finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// Strips spaces and double quotes from both ends in any mixture, so `" time "` gives `time`. The
// result is a view into the caller's bytes, and a cell of nothing but these characters comes back
// empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// The line `0.1,,3,` gives four cells, the second and the last of them empty: two separators in a
// row or one at the end still make a cell, so positions match the header's. An empty line gives
// one empty cell. The cells are views into the line.
std::vector<std::string_view> cells_of(std::string_view line, char separator) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(separator, start);
    cells.push_back(trimmed(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) return cells;
    start = at + 1;
  }
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts(const std::string& s, std::string_view word) { return s.rfind(word, 0) == 0; }

enum class Column { none, time, displacement, count };

// What a header cell names: time, t, time_s, time (s); displacement,
// displacement_mm, position, y[0], y0, x, mm; count, counts, cnt.
Column column_of(std::string_view cell) {
  // The prefix tests are loose (`time_ms` counts as a time), while `y0` must stand alone or be
  // followed by a space or an underscore, so that `y01` names nothing. No unit is read from the
  // name and no value is scaled by it.
  const std::string name = lowered(cell);
  if (name == "t" || starts(name, "time")) return Column::time;
  if (starts(name, "count") || starts(name, "cnt")) return Column::count;
  if (starts(name, "displacement") || starts(name, "position") || starts(name, "y[0]") || name == "y0" ||
      starts(name, "y0 ") || starts(name, "y0_") || name == "x" || name == "mm")
    return Column::displacement;
  return Column::none;
}

std::string quote(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

}  // namespace

// Returns an empty string on success and the message otherwise. After an error `out` can hold the
// rows accepted before the bad one, so callers must look at the message first. On success
// `out.period` is strictly increasing and within 0 to nstep, which TraceHook relies on.
std::string read_trace(std::string_view bytes, double dt, std::int32_t nstep, Trace& out) {
  out = Trace{};
  // Written as a negated comparison so that a NaN step is refused too. The step divides the times
  // below.
  if (!(dt > 0.0) || !finite(dt)) return "the base table's DT is " + real_text(dt) + ": no period grid to place the times on";
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are kept in the list, so that an index plus one is the line number the messages
    // give.
    lines.push_back(line);
    start = end + 1;
  }
  std::size_t first = 0;
  while (first < lines.size() && trimmed(lines[first]).empty()) ++first;
  if (first == lines.size()) return "no usable rows (a time and a displacement or a count on each)";
  // The first line that is not blank decides for the whole text: a tab wins over a comma, and
  // without either it is a semicolon. A header `time (s)<tab>x, mm` is therefore split at its tab.
  const char separator = lines[first].find('\t') != std::string_view::npos ? '\t'
                         : lines[first].find(',') != std::string_view::npos ? ','
                                                                             : ';';
  // A first line that is not all numbers is a header: it names the
  // columns, or (as OUT_M.xls's) names none, and the first two are then the
  // time and the displacement.
  std::size_t time_at = 0, value_at = 1;
  std::size_t data = first;
  const std::vector<std::string_view> head = cells_of(lines[first], separator);
  if (!std::all_of(head.begin(), head.end(), [](std::string_view c) { return parse_number(c).has_value(); })) {
    data = first + 1;
    std::optional<std::size_t> time, displacement, count;
    // The first column of each kind wins; later ones of the same kind are ignored.
    for (std::size_t k = 0; k < head.size(); ++k) {
      const Column c = column_of(head[k]);
      if (c == Column::time && !time) time = k;
      if (c == Column::displacement && !displacement) displacement = k;
      if (c == Column::count && !count) count = k;
    }
    if (time && (displacement || count)) {
      time_at = *time;
      // With both kinds present the displacement is fitted and the count column is left out.
      // `counts` stays false too when the header names nothing or there is none, so the second
      // column is then read as a displacement.
      out.counts = !displacement;
      value_at = displacement ? *displacement : *count;
    } else if (time || displacement || count) {
      return "line " + integer_text(static_cast<std::int64_t>(first + 1)) +
             ": the header needs a time column and a displacement or count column";
    }
  }
  // One below the first valid period, so that a sample at period 0 passes the test for increasing
  // times.
  std::int32_t last = -1;
  for (std::size_t l = data; l < lines.size(); ++l) {
    if (trimmed(lines[l]).empty()) continue;
    const std::vector<std::string_view> cells = cells_of(lines[l], separator);
    const std::string where = "line " + integer_text(static_cast<std::int64_t>(l + 1)) + ": ";
    if (cells.size() <= std::max(time_at, value_at) || cells[time_at].empty() || cells[value_at].empty())
      continue;  // a row without a sample
    const std::optional<double> t = parse_number(cells[time_at]), v = parse_number(cells[value_at]);
    if (!t || !finite(*t)) return where + "the time " + quote(cells[time_at]) + " is not a finite number";
    if (!v || !finite(*v)) return where + quote(cells[value_at]) + " is not a finite number";
    // The nearest period start. With dt 0.0005 a time of 0.0015 gives period 3; a time of 0.0012
    // gives floor(2.4 + 0.5) = 2, whose start at 0.001 is 0.0002 away, far more than the 0.0000005
    // allowed below, and the row is refused.
    const double n = std::floor(*t / dt + 0.5);
    if (!(n >= 0.0) || n > static_cast<double>(nstep))
      return where + "the time " + real_text(*t) + " s is outside the run (0 to NSTEP " + integer_text(nstep) +
             " periods of DT " + real_text(dt) + " s)";
    if (!(std::fabs(*t - n * dt) <= dt / 1000.0))
      return where + "the time " + real_text(*t) + " s is off the period grid of DT " + real_text(dt) +
             " s (the nearest period start is " + real_text(n * dt) + " s; within DT/1000 is allowed)";
    // The range test above comes first so that this conversion cannot overflow: n is a whole
    // number from 0 to nstep here.
    const auto period = static_cast<std::int32_t>(n);
    // Compared as periods rather than times, so two rows that round to the same period are refused
    // as well.
    if (period <= last) return where + "the times must increase from row to row";
    if (out.counts && *v != std::floor(*v)) return where + "the count " + quote(cells[value_at]) + " is not whole";
    last = period;
    out.period.push_back(period);
    out.value.push_back(*v);
  }
  if (out.period.empty()) return "no usable rows (a time and a displacement or a count on each)";
  return {};
}

// Returns an empty string when the request can run. The fit's own rules come first, then
// check_tune's for the fields and the search settings. Refusing a row given twice also keeps
// CaseTable's rule that the rows passed to it are distinct.
std::string check_fit(const FitRequest& r) {
  if (r.fields.empty()) return "--vary: give at least one --vary NAME=LO:HI";
  for (std::size_t k = 0; k < r.fields.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j)
      if (r.fields[j].row == r.fields[k].row)
        return "--vary " + r.fields[k].text + ": " + std::string(r.fields[k].row->name) + " is varied twice";
    const std::string_view name = r.fields[k].row->name;
    if (name == "DT" || name == "NSTEP")
      return "--vary " + r.fields[k].text + ": the trace's times are placed on the base table's DT and NSTEP, "
             "which cannot be fitted";
  }
  // Counting is enough: a repeated row was refused above, so a count of 3 means that all three
  // names are present.
  int shape = 0;
  for (const SearchField& f : r.fields)
    if (f.row->name == "KF" || f.row->name == "MASS" || f.row->name == "FR") ++shape;
  if (shape == 3)
    return "--vary: KF, MASS and FR together: the motion depends on KF/MASS and FR/MASS only, so no trace tells "
           "the three apart; fix one of them (MASS, say) in the base table";
  if (r.trace.period.empty()) return "--data: no usable rows";
  if (r.trace.counts) {
    bool res_fitted = false;
    for (const SearchField& f : r.fields) res_fitted = res_fitted || f.row->name == "RES";
    // RES divides the displacement when the trace holds counts. The base table's value matters
    // only when RES is not varied, since a varied one replaces it in each case.
    SimState base = scan_table(reinterpret_cast<const unsigned char*>(r.base.data()), r.base.size()).values;
    if (!res_fitted && !(base.RES > 0.0))
      return "--data: a trace of counts needs RES above 0, and the base table's RES is " + real_text(base.RES);
  }
  TuneRequest t;
  t.fields = r.fields;
  t.search = r.search;
  t.objective = 0;
  return check_tune(t);
}

namespace {

// Adds (model - trace)^2 for each sample as the run passes its period.
struct TraceHook {
  // The trace is borrowed and must outlive the run. `next` is the index of the first sample not
  // yet compared; once it equals the number of samples, `sum` is the full cost.
  const Trace* trace;
  std::size_t next;
  double res;
  double sum;
  std::vector<double>* models;  // null, or where each sample's model value goes

  void add(double y0) {
    // The displacement is rounded to a count as the metrics do it. With res 0.5 and y0 1.3 the
    // count is floor(2.6 + 0.5) = 3; against a trace value of 5 that adds 4 to the sum. A trace of
    // displacements is compared unrounded.
    const double model = trace->counts ? std::floor(y0 / res + 0.5) : y0;
    if (models != nullptr) models->push_back(model);
    const double d = model - trace->value[next];
    sum = sum + d * d;
    ++next;
  }
  bool operator()(const PeriodEnd& p) {
    // The index counts from 0 and the state is that at the period's end, which is the start of the
    // next period: the end of period 0 is compared with a sample placed at 1.
    const std::int32_t period = p.index + 1;
    while (next < trace->period.size() && trace->period[next] == period) add(p.Y0);
    // False ends the run once the last sample is taken, so the periods after it cost no time.
    return next < trace->period.size();
  }
};

// One value per field, so the plan made from these holds a single case, the one make_case asks for
// as number 0. `values` must be in the order of `fields` and at least as long.
std::vector<Vary> single_values(const std::vector<SearchField>& fields, const std::vector<double>& values) {
  std::vector<Vary> vary;
  for (std::size_t j = 0; j < fields.size(); ++j) {
    Vary v;
    v.row = fields[j].row;
    v.values = {values[j]};
    v.text = fields[j].text;
    vary.push_back(std::move(v));
  }
  return vary;
}

// The case of `values`: its table read as main2_2 reads it.
void make_case(const FitRequest& r, const std::vector<double>& values, SweepCase& c) {
  SweepPlan plan;
  // A refused plan throws. FitEvaluator turns that into a failed outcome, whereas trace_cost and
  // the last run of run_fit let it through to their caller.
  if (std::string e = make_plan(single_values(r.fields, values), std::nullopt, std::nullopt, plan); !e.empty())
    throw std::logic_error(e);
  const SweepCases cases(plan, r.base, MetricsSettings{});
  cases.make(0, c);
}

// The cost in `cost` rather than as a result: on 32-bit x86 a double
// result comes back on the x87 stack, and the caller's store of it (fstl)
// is an x87 instruction the 32-bit build's check does not allow.
void cost_of(const FitRequest& r, const SweepCase& c, double& cost, std::vector<double>* models = nullptr) {
  SimState s{};
  store_params(s, c.read.values);
  // The same start as measure_run gives a run. It must come after store_params and before the hook
  // looks at the state.
  s.T = 0.0;
  s.CNT0 = 0.0;
  // Built after the parameters are stored, since it copies RES, which can itself be a fitted
  // value.
  TraceHook hook{&r.trace, 0, s.RES, 0.0, models};
  while (hook.next < r.trace.period.size() && r.trace.period[hook.next] == 0) hook.add(s.Y[0]);
  // The hook first sees the end of a period, so a sample at period 0 has to be taken from the
  // starting state above. If that was the only sample, no period is run.
  if (hook.next < r.trace.period.size()) run_periods(s, hook);
  // A run that ended before the last sample gets NaN, not its partial sum, which would be lower
  // for having fewer terms and could win the search.
  cost = hook.next < r.trace.period.size() ? std::numeric_limits<double>::quiet_NaN() : hook.sum;
}

class CsvFile {
 public:
  explicit CsvFile(const std::filesystem::path& path) : path_(path) {}
  bool open(StudyOutcome& o) {
    const int writable = probe_writable(path_);
    // ENOENT is let through because the results file need not exist yet; any other probe error is
    // reported without opening the file.
    const int error = writable != 0 && writable != ENOENT ? writable : file_.open(path_);
    return error == 0 || failed(o, "cannot create the results", error);
  }
  bool write(const std::string& bytes, StudyOutcome& o) {
    // Cleared first so that an old error is not reported for this write. If fwrite fails without
    // setting errno, EIO stands in.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.stream()) == bytes.size()) return true;
    return failed(o, "cannot write the results", errno != 0 ? errno : EIO);
  }
  bool commit(StudyOutcome& o) {
    const int error = file_.commit();
    return error == 0 || failed(o, "cannot write the results", error);
  }

 private:
  // Returns false so that callers can record the failure and return in one expression.
  bool failed(StudyOutcome& o, const char* what, int error) {
    o.end = StudyOutcome::End::failed;
    o.file = path_;
    o.what = what;
    o.error = error;
    return false;
  }
  std::filesystem::path path_;
  WholeFile file_;
};

class FitEvaluator final : public SearchEvaluator {
 public:
  // Keeps references only: the request, the file, the outcome and the observer must outlive the
  // evaluator.
  FitEvaluator(const FitRequest& r, CsvFile& csv, StudyOutcome& outcome, StudyObserver& observer)
      : r_(r), csv_(csv), outcome_(outcome), observer_(observer), pool_(r.jobs) {}

  // Runs one batch of candidates, fills `scores` (which must already have an element per
  // candidate) and writes their rows. False ends the search, either for a failure, already
  // recorded in the outcome, or because the observer asked to stop.
  bool evaluate(int round, std::int64_t first, const std::vector<std::vector<double>>& values,
                std::vector<Score>& scores) override {
    if (!header_written_) {
      std::string header = "case";
      for (const SearchField& f : r_.fields) {
        header += ',';
        header += f.row->name;
      }
      header += ",cost,round,candidate\r\n";
      if (!csv_.write(header, outcome_)) return false;
      header_written_ = true;
    }
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<std::string> rows(values.size());
    try {
      // Each task writes only its own element of `scores` and `rows`, so the tasks need no lock.
      // The file and the best case are left until all are done, which keeps the rows in case order
      // whatever order the tasks finish in.
      pool_.run(n, [&](std::int64_t k) {
        SweepCase c;
        make_case(r_, values[static_cast<std::size_t>(k)], c);
        double cost = 0.0;
        cost_of(r_, c, cost);
        // NaN or an infinite cost makes the candidate infeasible; its cost cell below stays empty.
        scores[static_cast<std::size_t>(k)] = has_value(cost) ? Score{true, cost} : Score{false, kInf};
        std::string row = integer_text(first + k);
        for (const SearchField& f : r_.fields) {
          // The row shows the values read back from the case's table, the ones the run used,
          // rather than the candidate's own doubles.
          SimState v = c.read.values;
          row += ',';
          row += f.row->is_integer() ? integer_text(f.row->integer(v)) : real_text(f.row->real(v));
        }
        row += ',';
        if (has_value(cost)) row += real_text(cost);
        row += ',';
        row += integer_text(round);
        row += ',';
        row += integer_text(first + k);
        row += "\r\n";
        rows[static_cast<std::size_t>(k)] = std::move(row);
      });
    } catch (const std::exception& e) {
      // An exception drops the whole batch: none of its rows is written and the best case is
      // unchanged.
      outcome_.end = StudyOutcome::End::failed;
      outcome_.what = e.what();
      return false;
    }
    std::string bytes;
    for (std::int64_t k = 0; k < n; ++k) {
      bytes += rows[static_cast<std::size_t>(k)];
      // A negative `best` means no case has been taken yet, so the first one is accepted even when
      // infeasible.
      if (outcome_.best < 0 || better(scores[static_cast<std::size_t>(k)], best_)) {
        outcome_.best = first + k;
        best_ = scores[static_cast<std::size_t>(k)];
      }
    }
    if (!csv_.write(bytes, outcome_)) return false;
    outcome_.cases += n;
    return observer_.round_done(outcome_.cases, r_.search.budget, outcome_.best, best_.feasible, best_.value);
  }

 private:
  const FitRequest& r_;
  CsvFile& csv_;
  StudyOutcome& outcome_;
  StudyObserver& observer_;
  TaskPool pool_;
  bool header_written_ = false;
  Score best_;
};

}  // namespace

std::string trace_csv(const Trace& trace, const std::vector<double>& model, double dt) {
  std::string text = "time (s),trace,model\r\n";
  // `model[k]` belongs to sample k. Should the two differ in length, the extra samples or model
  // values are left out.
  for (std::size_t k = 0; k < trace.period.size() && k < model.size(); ++k) {
    // The time is rebuilt from the period, so it can differ from the time read by up to DT/1000.
    text += real_text(static_cast<double>(trace.period[k]) * dt);
    text += ',';
    text += real_text(trace.value[k]);
    text += ',';
    text += real_text(model[k]);
    text += "\r\n";
  }
  return text;
}

// The cost of one set of values, given in the order of the request's fields, without any file. NaN
// when the run does not reach the last sample.
double trace_cost(const FitRequest& request, const std::vector<double>& values) {
  SweepCase c;
  make_case(request, values, c);
  double cost = 0.0;
  cost_of(request, c, cost);
  return cost;
}

StudyOutcome run_fit(const FitRequest& request, const std::filesystem::path& csv, StudyObserver& observer) {
  StudyOutcome outcome;
  CsvFile out(csv);
  // Opened before the search, so that a path that cannot be written is reported before any case is
  // run.
  if (!out.open(outcome)) return outcome;
  std::vector<SearchAxis> axes;
  for (const SearchField& f : request.fields) axes.push_back(f.axis);
  Search search(axes, request.search);
  FitEvaluator evaluator(request, out, outcome, observer);
  SearchResult result = search.run(evaluator);
  const auto ended = [&] {
    // Failure is tested first: evaluate returns false for a failure and for a stop alike, and a
    // recorded failure must not be overwritten as a stop.
    if (outcome.end == StudyOutcome::End::failed) return true;
    if (result.end == SearchResult::End::stopped) {
      outcome.end = StudyOutcome::End::stopped;
      return true;
    }
    return false;
  };
  if (ended()) return outcome;
  if (!result.best_score.feasible) {  // no run reached every sample
    outcome.candidates = result.candidates;
    outcome.rounds = result.rounds;
    outcome.best = result.best;
    // The rows are still kept when no candidate is feasible. If the commit fails, the outcome
    // stays failed.
    if (out.commit(outcome)) outcome.end = StudyOutcome::End::infeasible;
    return outcome;
  }
  // The fit is the search's best; the ranges are measured around it.
  const SearchResult fitted = result;

  // The range of each value: from the least cost found, along each field
  // alone, out in doubling steps of the lattice while the cost stays within
  // the bound, then halving between the last within and the first beyond.
  SimState base_values = scan_table(reinterpret_cast<const unsigned char*>(request.base.data()), request.base.size()).values;
  // One encoder step in the trace's own unit: 1 for counts, RES for a displacement, and the fitted
  // RES when it is varied. Its square keeps the bound above 0 for a perfect fit: with counts and a
  // least cost of 0 the bound is 1, so a single sample off by one count is still within.
  double quantum = request.trace.counts ? 1.0 : base_values.RES;
  for (std::size_t j = 0; j < request.fields.size(); ++j)
    if (!request.trace.counts && request.fields[j].row->name == "RES") quantum = result.best_values[j];
  const double least = result.best_score.value;
  outcome.bound = kFitFactor * least + quantum * quantum;
  const Search::Point best = result.best_point;
  for (std::size_t j = 0; j < axes.size(); ++j) {
    std::int64_t ends[2] = {best[j], best[j]};
    for (int side = 0; side < 2; ++side) {
      const std::int64_t dir = side == 0 ? -1 : 1;
      std::int64_t inside = best[j], step = 1;
      std::optional<std::int64_t> beyond;
      const auto within = [&](std::int64_t index, bool& in) {
        Search::Point p = best;
        p[j] = index;
        Score s;
        if (!search.probe(p, evaluator, result, s)) return false;
        in = s.feasible && s.value <= outcome.bound;
        return true;
      };
      for (;;) {
        // The step is measured from the best point, not from the last one tried: from 10 upward
        // the indices are 11, 12, 14, 18.
        const std::int64_t at = std::clamp<std::int64_t>(best[j] + dir * step, 0, search.size(j));
        // The clamp gave the same index again, so the end of the lattice is within the bound.
        // `beyond` stays empty and the halving is skipped.
        if (at == inside) break;
        bool in = false;
        if (!within(at, in)) {
          // Called for its effect: it marks the outcome stopped unless a failure is already
          // recorded. The results file is not committed on this path.
          ended();
          return outcome;
        }
        if (!in) {
          beyond = at;
          break;
        }
        inside = at;
        step *= 2;
      }
      while (beyond && (*beyond - inside > 1 || inside - *beyond > 1)) {
        // Works in both directions, as the difference is negative on the lower side: inside 6 and
        // beyond 2 give 6 + (-4) / 2 = 4. The loop runs only while the two are more than 1 apart,
        // so the middle lies strictly between them and the gap shrinks.
        const std::int64_t mid = inside + (*beyond - inside) / 2;
        bool in = false;
        if (!within(mid, in)) {
          ended();
          return outcome;
        }
        (in ? inside : *beyond) = mid;
      }
      ends[side] = inside;
    }
    // Widened to every case run within the bound, whatever its other
    // values: a valley across the fields shows in the range.
    for (std::size_t c = 0; c < search.points().size(); ++c) {
      const Score& s = search.scores()[c];
      if (!(s.feasible && s.value <= outcome.bound)) continue;
      ends[0] = std::min(ends[0], search.points()[c][j]);
      ends[1] = std::max(ends[1], search.points()[c][j]);
    }
    outcome.ranges.emplace_back(search.value_of(j, ends[0]), search.value_of(j, ends[1]));
  }

  // The totals come from `result`, which the probes for the ranges were given too. The fit itself
  // and whether the budget ended the search come from `fitted`, the copy taken before the probes.
  outcome.candidates = result.candidates;
  outcome.cases = result.candidates;
  outcome.rounds = result.rounds;
  outcome.budget_spent = fitted.end == SearchResult::End::budget;
  outcome.best = fitted.best;
  outcome.feasible = true;
  outcome.value = fitted.best_score.value;
  outcome.values = fitted.best_values;
  // The results must be in place before the table is made: after a failed commit the outcome has
  // neither a table nor model values.
  if (!out.commit(outcome)) return outcome;
  std::vector<CellText> cells;
  for (std::size_t j = 0; j < request.fields.size(); ++j)
    cells.push_back({request.fields[j].row, cell_text(*request.fields[j].row, outcome.values[j])});
  outcome.table = CaseTable(request.base).with(std::move(cells));
  SweepCase fitted_case;
  make_case(request, outcome.values, fitted_case);
  double cost = 0.0;
  // The best case is run once more, this time to collect the model's value at each sample; the
  // cost it gives is not used.
  cost_of(request, fitted_case, cost, &outcome.model);
  return outcome;
}

}  // namespace servosim
