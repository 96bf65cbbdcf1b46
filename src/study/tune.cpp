#include "study/tune.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "io/file_io.h"
#include "io/text.h"
#include "study/case_table.h"
#include "study/parallel.h"
#include "study/row_queue.h"
#include "study/sweep_case.h"

namespace servosim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string quote(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

// False for infinities and also for NaN, since a comparison with NaN is false.
bool finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// Leaves value untouched unless the text passes; the empty text is caught first, so that KP=:8 is
// reported as a missing bound and not as a bad number.
std::string read_bound(std::string_view text, double& value) {
  if (text.empty()) return "a bound is missing (expected LO:HI or LO:HI:log)";
  const std::optional<double> v = parse_number(text);
  if (!v) return quote(text) + " is not a number";
  if (!finite(*v)) return quote(text) + " is not a finite number";
  value = *v;
  return {};
}

std::string metric_names() {
  std::string names;
  for (const MetricInfo& m : kMetrics) names += (names.empty() ? "" : ", ") + std::string(m.name);
  return names;
}

}  // namespace

std::string parse_search_field(std::string_view text, SearchField& out) {
  // Reset before parsing, so nothing of an earlier field survives; on an error out may be left
  // partly filled, and only the returned message tells.
  out = SearchField{};
  out.text = std::string(text);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return "expected NAME=LO:HI or NAME=LO:HI:log, such as KP=0.5:8";
  const std::string_view name = text.substr(0, eq), range = text.substr(eq + 1);
  out.row = find_param(name);
  if (out.row == nullptr) {
    std::string names;
    for (const ParamRow& r : kParamRows) names += (names.empty() ? "" : ", ") + std::string(r.name);
    return "unknown field " + quote(name) + " (the fields: " + names + ")";
  }
  const std::vector<std::string_view> parts = split_text(range, ':');
  // The scale word is matched as log or LOG only; a third part of another spelling leaves log
  // false and fails the count test below.
  const bool log = parts.size() == 3 && (parts[2] == "log" || parts[2] == "LOG");
  if (parts.size() != 2 && !log) return "expected LO:HI or LO:HI:log";
  SearchAxis& a = out.axis;
  if (std::string e = read_bound(parts[0], a.lo); !e.empty()) return e;
  if (std::string e = read_bound(parts[1], a.hi); !e.empty()) return e;
  a.log = log;
  a.integer = out.row->is_integer();
  // Equal bounds pass, which pins the field to one value.
  if (!(a.lo <= a.hi)) return "the bounds are reversed: LO " + real_text(a.lo) + " is above HI " + real_text(a.hi);
  // Two finite bounds can still have an infinite distance: -1e308:1e308 spans 2e308, beyond the
  // largest double.
  if (!finite(a.hi - a.lo)) return "HI - LO is not a finite number";
  if (a.integer) {
    if (log) return std::string(out.row->name) + " takes whole numbers: no log scale";
    if (a.lo != std::floor(a.lo) || a.hi != std::floor(a.hi))
      return std::string(out.row->name) + " takes whole numbers: LO and HI must be whole";
    // Checked on the doubles, before a value of the field is written as a 32-bit integer; both end
    // values themselves are allowed.
    if (a.lo < -2147483648.0 || a.hi > 2147483647.0)
      return std::string(out.row->name) + " takes 32-bit whole numbers: the bounds are beyond their range";
  }
  // The logarithm of zero or of a negative LO does not exist; HI needs no test of its own, as it
  // is not below LO.
  if (log && !(a.lo > 0.0)) return "a log scale needs LO above 0";
  return {};
}

std::size_t find_metric(std::string_view name) {
  for (std::size_t k = 0; k < kMetrics.size(); ++k)
    if (kMetrics[k].name == name) return k;
  return kMetrics.size();
}

std::string parse_constraint(std::string_view text, Constraint& out) {
  out = Constraint{};
  out.text = std::string(text);
  // Both operators are two characters long, so at + 2 below starts the bound for either. In
  // "max_abs_A <= 3" at is 10: the name is the first ten characters less the trailing space, and
  // the bound is " 3" less the leading one.
  std::size_t at = text.find("<=");
  out.at_most = at != std::string_view::npos;
  if (!out.at_most) at = text.find(">=");
  if (at == std::string_view::npos) return "expected METRIC<=V or METRIC>=V, such as max_abs_A<=3";
  std::string_view name = text.substr(0, at);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  out.metric = find_metric(name);
  if (out.metric == kMetrics.size())
    return "no metric is called " + quote(name) + " (the metrics: " + metric_names() + ")";
  std::string_view bound = text.substr(at + 2);
  while (!bound.empty() && bound.front() == ' ') bound.remove_prefix(1);
  while (!bound.empty() && bound.back() == ' ') bound.remove_suffix(1);
  const std::optional<double> v = parse_number(bound);
  // An infinite bound is refused because evaluate divides by the size of the bound.
  if (!v || !finite(*v)) return "the bound " + quote(bound) + " is not a finite number";
  out.bound = *v;
  return {};
}

std::int64_t default_budget(const std::vector<SearchField>& fields, const SearchSettings& settings,
                            std::int64_t samples) {
  std::vector<SearchAxis> axes;
  for (const SearchField& f : fields) axes.push_back(f.axis);
  const Search search(axes, settings);
  const std::int64_t grid = search.grid_candidates();
  // With a coarse grid of 81 candidates, twice the grid is 162, so 2000 candidates are allowed; a
  // lattice of only 500 lowers that to 500, and 10 samples make it 5000 cases.
  return samples * std::min(search.lattice_candidates(), std::max(kDefaultCandidates, 2 * grid));
}

namespace {

// Whether two fields of a request are the same, or a field is given twice.
std::string check_fields(const std::vector<SearchField>& fields) {
  if (fields.empty()) return "--vary: give at least one --vary NAME=LO:HI";
  // Rows are compared by address, so two spellings that find_param resolves to the same row would
  // count as one field. The message names the later of the two.
  for (std::size_t k = 0; k < fields.size(); ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (fields[j].row == fields[k].row)
        return "--vary " + fields[k].text + ": " + std::string(fields[k].row->name) + " is varied twice";
  return {};
}

// Needs samples of at least 1, which check_tune tests before calling, since the budget is divided
// by it here.
std::string check_search(const SearchSettings& s, const std::vector<SearchField>& fields, std::int64_t samples) {
  if (s.grid < 2 || s.grid > 65) return "--grid " + integer_text(s.grid) + ": must be from 2 to 65";
  if (s.refine < 0 || s.refine > 20) return "--refine " + integer_text(s.refine) + ": must be from 0 to 20";
  std::vector<SearchAxis> axes;
  for (const SearchField& f : fields) axes.push_back(f.axis);
  const Search search(axes, s);
  // The grid alone must fit in a 64-bit count of cases.
  std::int64_t grid = 1;
  for (std::size_t j = 0; j < axes.size(); ++j) {
    // An axis with fewer points than the grid asks for counts only its own.
    const std::int64_t n = std::min<std::int64_t>(search.size(j) + 1, s.grid);
    // Dividing the limit instead of multiplying first keeps the product from overflowing, and grid
    // stays at or below 2^40. With --grid 65 on wide axes, six fields give about 7.5e10 and pass;
    // a seventh would give about 4.9e12 and is refused.
    if (grid > (std::int64_t{1} << 40) / n) return "--vary: the coarse grid of these fields is too large";
    grid *= n;
  }
  grid = search.grid_candidates();
  // The budget is in cases while the limit is in candidates, hence the division.
  if (s.budget / samples > kMaxCandidates)
    return "--budget " + integer_text(s.budget) + ": at most " + integer_text(kMaxCandidates) +
           " candidates" + (samples > 1 ? " times " + integer_text(samples) + " samples" : std::string()) +
           " (the search keeps every candidate, some 100 bytes each)";
  // The coarse grid must fit whole: 25 grid candidates with 10 samples need a budget of at least
  // 250 cases.
  if (s.budget < grid * samples)
    return "--budget " + integer_text(s.budget) + ": the search needs at least " + integer_text(grid * samples) +
           " cases to start (its coarse grid of " + integer_text(grid) + " candidates" +
           (samples > 1 ? " times " + integer_text(samples) + " samples)" : ")");
  return {};
}

}  // namespace

std::string check_tune(const TuneRequest& r) {
  if (std::string e = check_fields(r.fields); !e.empty()) return e;
  for (std::size_t k = 0; k < r.robust.size(); ++k) {
    const Vary& v = r.robust[k];
    // A robust field must be random, because its draws are what the samples of a candidate differ
    // in.
    if (!v.random()) return "--robust " + v.text + ": expected NAME=uniform(a,b) or NAME=normal(m,sd)";
    for (const SearchField& f : r.fields)
      if (f.row == v.row)
        return "--robust " + v.text + ": " + std::string(v.row->name) + " is also tuned (--vary " + f.text + ")";
    for (std::size_t j = 0; j < k; ++j)
      if (r.robust[j].row == v.row) return "--robust " + v.text + ": " + std::string(v.row->name) + " is given twice";
  }
  // Without robust fields a candidate is a single case, and evaluate lays out its tasks by
  // samples, so any other number would ask for cases the plan does not have.
  if (r.robust.empty() && r.samples != 1)
    return "--samples " + integer_text(r.samples) + ": goes with --robust only";
  if (r.samples < 1) return "--samples " + integer_text(r.samples) + ": must be at least 1";
  // Written as a negated test so that a NaN quantile is refused too; with worst set the quantile
  // is not used and not checked.
  if (!r.worst && !(r.quantile > 0.0 && r.quantile <= 1.0))
    return "--quantile " + real_text(r.quantile) + ": must be above 0 and at most 1";
  if (r.objective >= kMetrics.size()) return "--minimize: no such metric (the metrics: " + metric_names() + ")";
  return check_search(r.search, r.fields, r.samples);
}

namespace {

// The rows and scores of one round of cases, written in order.
class CsvOut {
 public:
  explicit CsvOut(const std::filesystem::path& path) : path_(path) {}

  bool open(StudyOutcome& o) {
    const int writable = probe_writable(path_);
    int error = writable != 0 && writable != ENOENT ? writable : file_.open(path_);
    if (error != 0) return failed(o, "cannot create the results", error);
    return true;
  }
  bool write(const std::string& bytes, StudyOutcome& o) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.stream()) != bytes.size())
      return failed(o, "cannot write the results", errno != 0 ? errno : EIO);
    return true;
  }
  void begin_flush() { file_.begin_flush(); }
  bool commit(StudyOutcome& o) {
    if (const int error = file_.commit(); error != 0) return failed(o, "cannot write the results", error);
    return true;
  }

 private:
  // Returns false so that callers can record the failure and return in one statement.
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

// The varies of one candidate: each tuned field one value, then the
// robust fields.
std::vector<Vary> candidate_varies(const std::vector<SearchField>& fields, const std::vector<double>& values,
                                   const std::vector<Vary>& robust) {
  std::vector<Vary> vary;
  for (std::size_t j = 0; j < fields.size(); ++j) {
    Vary v;
    v.row = fields[j].row;
    // A list of one value, so that the tuned fields add no cases: a candidate's cases differ only
    // in their robust draws.
    v.kind = Vary::Kind::list;
    v.values = {values[j]};
    v.text = fields[j].text;
    vary.push_back(std::move(v));
  }
  vary.insert(vary.end(), robust.begin(), robust.end());
  return vary;
}

// The plan is declared before the cases built from it, so it is destroyed after them.
struct Candidate {
  SweepPlan plan;
  std::unique_ptr<SweepCases> cases;
};

// Drops the CR LF so that more columns can be appended; the row must hold at least these two
// characters.
std::string without_line_end(std::string row) {
  row.resize(row.size() - 2);
  return row;
}

// A number without a value gives an empty cell.
std::string value_cell(double v) { return has_value(v) ? real_text(v) : std::string(); }

// The table of the best candidate: the base with its values.
std::string table_with(const std::string& base, const std::vector<SearchField>& fields,
                       const std::vector<double>& values) {
  std::vector<CellText> cells;
  for (std::size_t j = 0; j < fields.size(); ++j) cells.push_back({fields[j].row, cell_text(*fields[j].row, values[j])});
  return CaseTable(base).with(std::move(cells));
}

// Tune's evaluators made so far, each given the next number.
std::atomic<std::uint64_t> g_evaluators{0};

class TuneEvaluator final : public SearchEvaluator {
  // Rounds of at most this many candidates make their cases on the
  // calling thread, in less time than a batch of the pool takes to start.
  static constexpr std::int64_t kMadeHere = 16;
  // Rounds of at least this many candidates a thread run a candidate's
  // cases together, as one task.
  static constexpr std::int64_t kCandidatesAThread = 8;
  // The system is asked to begin writing the rows to the disk after every
  // this many bytes of them, so that the flush at the end waits for less.
  static constexpr std::size_t kFlushAfter = std::size_t{1} << 20;

 public:
  TuneEvaluator(const TuneRequest& r, CsvOut& csv, StudyOutcome& outcome, StudyObserver& observer)
      : r_(r), csv_(csv), outcome_(outcome), observer_(observer), pool_(r.jobs),
        scratch_(static_cast<std::size_t>(pool_.threads()) + 1) {}

  // Writes every row still waiting; false when a write failed (the outcome
  // then says how).
  bool rows_written() { return write_rows([] { return true; }); }

  // A round on the pool. A round of many candidates runs each candidate as
  // one task: its cases made, run and scored, and its rows made, on one
  // thread, whose cache then holds them. A round of few (a compass
  // round's) makes its candidates first, then runs every case as a task of
  // its own, the last case of a candidate to end scoring it. The rows are
  // written, in order, while this round and the next run.
  bool evaluate(int round, std::int64_t first, const std::vector<std::vector<double>>& values,
                std::vector<Score>& scores) override {
    const auto n = static_cast<std::int64_t>(values.size());
    const std::int64_t samples = r_.samples;
    std::vector<Candidate> candidates(values.size());
    if (header_.empty()) {
      make_candidate(values[0], candidates[0]);
      header_ = without_line_end(candidates[0].cases->csv_header()) + ",round,candidate,feasible,objective\r\n";
      if (!csv_.write(header_, outcome_)) return false;
    }
    const std::int64_t tasks = n * samples;
    const bool by_candidate = samples > 1 && n >= kCandidatesAThread * std::max(1, r_.jobs);
    std::vector<double> judged(values.size());
    // This round's rows join the queue now: a candidate's may be written
    // as soon as they are made.
    RowQueue::Round& now = rows_.open(values.size());
    const std::int64_t first_case = outcome_.cases;
    std::atomic<bool> stopped{false};
    bool written = true;
    const auto make = [&](std::int64_t k) {
      Candidate& candidate = candidates[static_cast<std::size_t>(k)];
      if (!candidate.cases) make_candidate(values[static_cast<std::size_t>(k)], candidate);
    };
    const auto drop = [&](std::int64_t k) {
      // Freed on the thread that scored it, not the caller's after the round.
      Candidate& candidate = candidates[static_cast<std::size_t>(k)];
      candidate.cases.reset();
      candidate.plan = SweepPlan{};
    };
    try {
      std::function<void(std::int64_t)> task;
      std::unique_ptr<std::atomic<std::int64_t>[]> ended;
      if (by_candidate) {
        task = [&](std::int64_t k) {
          make(k);
          // One candidate's draws at a time on a thread: their rows and
          // metrics, in the thread's own buffers.
          Scratch& own = scratch();
          std::vector<std::string>& rows = own.rows;
          std::vector<Metrics>& metrics = own.metrics;
          rows.resize(static_cast<std::size_t>(samples));
          metrics.resize(static_cast<std::size_t>(samples));
          const SweepCases& cases = *candidates[static_cast<std::size_t>(k)].cases;
          for (std::int64_t s = 0; s < samples; ++s)
            if (run_draw(cases, s, first_case + k * samples + s, rows[static_cast<std::size_t>(s)],
                         metrics[static_cast<std::size_t>(s)]))
              stopped = true;
          const auto at = static_cast<std::size_t>(k);
          score(round, first, k, metrics.data(), rows.data(), scores[at], judged[at], now.chunk(at));
          now.mark_ready(at);
          drop(k);
        };
      } else {
        // The candidates' cases first, all at once (a compass round's few
        // on this thread): made by the first of a candidate's tasks, they
        // would hold up every thread that took one of its others meanwhile.
        if (n <= kMadeHere) {
          for (std::int64_t k = 0; k < n; ++k) make(k);
        } else {
          pool_.run(n, make);
        }
        // Each case's row and metrics in a slot of its own, kept from round
        // to round and never shrunk: no slot (nor its row's buffer) is made
        // again, nor freed by the rounds between.
        if (slot_rows_.size() < static_cast<std::size_t>(tasks)) slot_rows_.resize(static_cast<std::size_t>(tasks));
        if (slot_metrics_.size() < static_cast<std::size_t>(tasks))
          slot_metrics_.resize(static_cast<std::size_t>(tasks));
        ended.reset(new std::atomic<std::int64_t>[values.size()]);
        for (std::size_t k = 0; k < values.size(); ++k) ended[k].store(0, std::memory_order_relaxed);
        task = [&](std::int64_t t) {
          const auto k = static_cast<std::size_t>(t / samples);
          if (run_draw(*candidates[k].cases, t % samples, first_case + t, slot_rows_[static_cast<std::size_t>(t)],
                       slot_metrics_[static_cast<std::size_t>(t)]))
            stopped = true;
          if (ended[k].fetch_add(1, std::memory_order_acq_rel) == samples - 1) {
            const std::size_t from = k * static_cast<std::size_t>(samples);
            score(round, first, static_cast<std::int64_t>(k), slot_metrics_.data() + from, slot_rows_.data() + from,
                  scores[k], judged[k], now.chunk(k));
            now.mark_ready(k);
            drop(static_cast<std::int64_t>(k));
          }
        };
      }
      // The rows made so far (earlier rounds', then this one's) are
      // written while the round runs, for as long as the pool's threads
      // have work (all of them when there are none); between writes this
      // thread takes its share of the tasks, one at a time.
      pool_.start(by_candidate ? n : tasks, task);
      const bool alone = pool_.threads() == 0;
      const auto more = [&] { return alone || pool_.busy(); };
      do {
        written = write_rows(more);
      } while (written && pool_.run_one());
      pool_.finish();
    } catch (const std::exception& e) {
      rows_.drop();
      outcome_.end = StudyOutcome::End::failed;
      outcome_.what = e.what();
      return false;
    }
    if (stopped || !written) {
      rows_.drop();
      return false;
    }
    rows_.end();

    for (std::int64_t k = 0; k < n; ++k) {
      if (outcome_.best < 0 || better(scores[static_cast<std::size_t>(k)], best_)) {
        outcome_.best = first + k;
        best_ = scores[static_cast<std::size_t>(k)];
        best_objective_ = judged[static_cast<std::size_t>(k)];
      }
    }
    outcome_.cases += tasks;
    return observer_.round_done(outcome_.cases, r_.search.budget * samples, outcome_.best, best_.feasible,
                                best_objective_);
  }

 private:
  // What a thread reuses from case to case: its case block, and a
  // candidate's rows and metrics. Each thread that runs a task (the pool's
  // and the caller) has one of its own, found through a number kept in
  // the thread (plain data: a thread-local object with a destructor is
  // destroyed in no sure order at a thread's end on some systems, the
  // 32-bit Windows build's among them, after the storage it lives in).
  struct alignas(64) Scratch {
    SweepCase c;
    std::vector<std::string> rows;
    std::vector<Metrics> metrics;
  };
  Scratch& scratch() {
    struct Mine {
      std::uint64_t evaluator;
      std::size_t slot;
    };
    static_assert(std::is_trivially_destructible_v<Mine>);
    thread_local Mine mine{0, 0};
    if (mine.evaluator != id_) {
      const std::size_t slot = next_slot_.fetch_add(1, std::memory_order_relaxed);
      if (slot >= scratch_.size()) throw std::logic_error("tune: more threads than the pool has");
      mine = {id_, slot};
    }
    return scratch_[mine.slot];
  }

  // Draw `draw` of a candidate, as case `number`: its row (without the
  // line end) and metrics. True when the run was stopped.
  bool run_draw(const SweepCases& cases, std::int64_t draw, std::int64_t number, std::string& row,
                Metrics& metrics) {
    // One case block a thread, whose table pieces and buffers the next
    // case takes over (as the sweep's workers do).
    SweepCase& c = scratch().c;
    cases.make(draw, c);
    cases.measure(c, [&] { return observer_.stop_now(); });
    c.number = number;
    // Into the row's own buffer, kept from case to case.
    const std::string line = cases.csv_row(c);
    row.assign(line, 0, line.size() - 2);
    metrics = c.metrics;
    return c.stopped;
  }

  // The waiting rows written for as long as `more` says. Throws nothing:
  // it runs while the pool works on a batch that refers to the caller's
  // frame.
  template <class More>
  bool write_rows(const More& more) noexcept {
    try {
      return rows_.write(more, [&](const std::string& piece) {
        if (!csv_.write(piece, outcome_)) return false;
        unflushed_ += piece.size();
        if (unflushed_ >= kFlushAfter) {
          csv_.begin_flush();
          unflushed_ = 0;
        }
        return true;
      });
    } catch (const std::exception& e) {
      outcome_.end = StudyOutcome::End::failed;
      outcome_.what = e.what();
      return false;
    }
  }

  void make_candidate(const std::vector<double>& values, Candidate& candidate) const {
    const std::string e =
        make_plan(candidate_varies(r_.fields, values, r_.robust),
                  r_.robust.empty() ? std::nullopt : std::optional<std::int64_t>(r_.samples),
                  r_.robust.empty() ? std::nullopt : std::optional<std::uint64_t>(r_.seed), candidate.plan);
    if (!e.empty()) throw std::logic_error(e);
    candidate.cases = std::make_unique<SweepCases>(candidate.plan, r_.base, r_.settings);
  }

  // Candidate k of the round, once its draws have run (their metrics and
  // rows from `metrics` and `rows`): its score, the objective judged over
  // its draws, and its rows with the search's columns.
  void score(int round, std::int64_t first, std::int64_t k, const Metrics* metrics, const std::string* rows,
             Score& score, double& judged, std::string& chunk) const {
    const std::int64_t samples = r_.samples;
    const auto draws = static_cast<std::size_t>(samples);
    // Each constraint's excess over its bound, in units of the bound (of
    // 1 for a bound of 0): the violation is the sum of a case's excesses,
    // the slack the least margin left, both the worst over the draws.
    bool feasible = true;
    double violation = 0.0, slack = kInf;
    std::vector<double> objective;
    for (std::size_t s = 0; s < draws; ++s) {
      const Metrics& m = metrics[s];
      const double o = m.*kMetrics[r_.objective].value;
      double excess = has_value(o) ? 0.0 : kInf;
      for (const Constraint& c : r_.constraints) {
        const double v = m.*kMetrics[c.metric].value;
        if (!has_value(v)) {
          excess = kInf;
          continue;
        }
        const double over = (c.at_most ? v - c.bound : c.bound - v) / (c.bound != 0.0 ? std::fabs(c.bound) : 1.0);
        if (over > 0.0) excess = excess + over;
        slack = std::min(slack, 0.0 - over);
      }
      if (!(excess == 0.0)) feasible = false;
      violation = std::max(violation, excess);
      objective.push_back(o);
    }
    if (r_.constraints.empty()) slack = 0.0;
    judged = std::numeric_limits<double>::quiet_NaN();
    if (std::all_of(objective.begin(), objective.end(), [](double o) { return has_value(o); })) {
      std::sort(objective.begin(), objective.end());
      std::size_t at = objective.size() - 1;
      if (!r_.worst) {
        // The nearest rank: the ceil(Q N)-th smallest value.
        const double rank = std::ceil(r_.quantile * static_cast<double>(samples));
        at = static_cast<std::size_t>(std::clamp<double>(rank, 1.0, static_cast<double>(samples))) - 1;
      }
      judged = objective[at];
    }
    score = feasible ? Score{true, judged, slack} : Score{false, violation};
    std::string tail(1, ',');
    tail += integer_text(round);
    tail += ',';
    tail += integer_text(first + k);
    tail += feasible ? ",1," : ",0,";
    tail += value_cell(judged);
    tail += "\r\n";
    std::size_t size = 0;
    for (std::size_t s = 0; s < draws; ++s) size += rows[s].size() + tail.size();
    chunk.reserve(size);
    for (std::size_t s = 0; s < draws; ++s) {
      chunk += rows[s];
      chunk += tail;
    }
  }

  const TuneRequest& r_;
  CsvOut& csv_;
  StudyOutcome& outcome_;
  StudyObserver& observer_;
  TaskPool pool_;
  // The threads' scratch, one each for the pool's threads and the caller;
  // this evaluator's number (never 0, never another's) and the next slot.
  std::vector<Scratch> scratch_;
  const std::uint64_t id_ = g_evaluators.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic<std::size_t> next_slot_{0};
  // Rounds' rows on their way to the file, and how much was written since
  // the disk was last asked to begin.
  RowQueue rows_;
  std::size_t unflushed_ = 0;
  // The slots of a round whose every case runs on its own.
  std::vector<std::string> slot_rows_;
  std::vector<Metrics> slot_metrics_;
  std::string header_;
  Score best_;
  double best_objective_ = 0.0;
};

// Replaces the evaluator's running best with the search's own result; the value is left to
// run_tune.
void finish(const SearchResult& result, StudyOutcome& o) {
  o.candidates = result.candidates;
  o.rounds = result.rounds;
  o.budget_spent = result.end == SearchResult::End::budget;
  o.best = result.best;
  o.feasible = result.best_score.feasible;
  o.values = result.best_values;
}

}  // namespace

StudyOutcome run_tune(const TuneRequest& request, const std::filesystem::path& csv, StudyObserver& observer) {
  StudyOutcome outcome;
  CsvOut out(csv);
  if (!out.open(outcome)) return outcome;
  std::vector<SearchAxis> axes;
  for (const SearchField& f : request.fields) axes.push_back(f.axis);
  SearchSettings settings = request.search;
  settings.budget = request.search.budget / request.samples;  // in candidates
  Search search(axes, settings);
  TuneEvaluator evaluator(request, out, outcome, observer);
  const SearchResult result = search.run(evaluator);
  if (!evaluator.rows_written() || outcome.end == StudyOutcome::End::failed) return outcome;
  if (result.end == SearchResult::End::stopped) {
    outcome.end = StudyOutcome::End::stopped;
    return outcome;
  }
  finish(result, outcome);
  outcome.value = result.best_score.value;
  if (!out.commit(outcome)) return outcome;
  if (!outcome.feasible) {
    outcome.end = StudyOutcome::End::infeasible;
    return outcome;
  }
  outcome.table = table_with(request.base, request.fields, outcome.values);
  return outcome;
}

}  // namespace servosim
