/*
 * Turns a sweep's results and a request into the data of a picture: a heat map when a z column is
 * named, otherwise lines or points. make_view() runs a Viewer, which resolves the column names,
 * reads the needed columns, keeps the rows that --where allows and notes which fields still vary
 * among them. The heat map needs exactly one case for each cell; the line plot falls back to
 * points when the cases form no grid. Row numbers index all the columns alike, and a NaN marks an
 * empty metric. Failures come back as text, empty for success.
 */
#include "sweep_view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "plot_scale.h"

namespace servosim::cli {
namespace {

using Kind = SweepColumn::Kind;

// The distinct numbers of `values` at `rows`, NaN left out, increasing.
std::vector<double> distinct(const std::vector<double>& values, const std::vector<std::size_t>& rows) {
  // NaN has to be left out before the sort, because it has no place in the ordering that sort and
  // unique rely on.
  std::vector<double> out;
  out.reserve(rows.size());
  for (std::size_t r : rows)
    if (!std::isnan(values[r])) out.push_back(values[r]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t index_of(const std::vector<double>& sorted, double v) {
  // `v` must be one of the values in `sorted`; for any other the result is only the place where it
  // would go, which may be past the end.
  return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
}

// Whether increasing values are in geometric steps: three or more, above
// 0, each ratio within rounding of the others (log spacing rounds its
// values to 15 digits).
bool geometric(const std::vector<double>& v) {
  // 1, 10, 100 pass with the ratio 10, while 1, 2, 3 fail because 3 / 2 isn't 2. Two values always
  // have a single ratio, which proves nothing, so they don't count.
  if (v.size() < 3 || !(v.front() > 0.0)) return false;
  const double ratio = v[1] / v[0];
  if (!(ratio > 1.0 + 1e-9)) return false;
  for (std::size_t k = 2; k < v.size(); ++k)
    if (std::fabs(v[k] / v[k - 1] - ratio) > ratio * 1e-9) return false;
  return true;
}

// Whether increasing values are in even steps, within rounding.
bool even_steps(const std::vector<double>& v) {
  // Fewer than three values have at most one step, so there is nothing to differ. The tolerance is
  // relative to the first step: with a step of 10, the others may be off by 0.00001.
  if (v.size() < 3) return true;
  const double step = v[1] - v[0];
  for (std::size_t k = 2; k < v.size(); ++k)
    if (std::fabs((v[k] - v[k - 1]) - step) > step * 1e-6) return false;
  return true;
}

// Some of `values`, for a message: "0.005, 0.0158, 0.05" or the first ones
// and their number.
std::string values_text(const std::vector<double>& values) {
  constexpr std::size_t kShown = 8;
  const std::vector<std::string> labels =
      value_labels({values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(kShown, values.size()))});
  std::string text;
  for (std::size_t k = 0; k < labels.size(); ++k) text += (k == 0 ? "" : ", ") + labels[k];
  if (values.size() > kShown) text += ", ... (" + integer_text(static_cast<std::int64_t>(values.size())) + " values)";
  return text;
}

std::string cases_text(std::size_t n) {
  return integer_text(static_cast<std::int64_t>(n)) + (n == 1 ? " case" : " cases");
}

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k)
    text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  return text;
}

// The significant digits of a number as typed: "0.0158" 3, "4000" 4,
// "1.50e-3" 3.
int significant_digits(const std::string& text) {
  int digits = 0;
  bool leading = true;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    // Zeros before the first other digit only place the decimal point, while later ones count:
    // "0.050" has 2 digits. A plain "0" counts none and is raised to 1 at the end.
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  return std::max(digits, 1);
}

// Good for one run: `rows_` and `varying_` are appended to and never cleared. The results, the
// file's name, the request and the view are held by reference and must outlive it.
class Viewer {
 public:
  Viewer(SweepResults& results, const std::string& file, const SweepRequest& request, SweepView& view)
      : results_(results), file_(file), request_(request), view_(view) {}

  std::string run() {
    const auto column = [&](const std::string& name, const char* option, int& out) -> std::string {
      out = results_.find(name);
      if (out < 0) return "no column \"" + name + "\" (" + option + "): the columns are " + results_.names();
      return {};
    };
    int x = -1, y = -1, z = -1;
    if (std::string e = column(request_.x, "--x", x); !e.empty()) return failed(e);
    if (!request_.y.empty())
      if (std::string e = column(request_.y, "--y", y); !e.empty()) return failed(e);
    if (!request_.z.empty())
      if (std::string e = column(request_.z, "--z", z); !e.empty()) return failed(e);
    std::vector<int> where_columns;
    for (const SweepRequest::Where& w : request_.where) {
      int c = -1;
      if (std::string e = column(w.name, "--where", c); !e.empty()) return failed(e);
      where_columns.push_back(c);
    }
    const auto& columns = results_.columns();
    const auto name = [&](int c) { return columns[static_cast<std::size_t>(c)].name; };
    // These checks need only the header, so a request that makes no sense is refused before the
    // rows of a large study are read.
    if (y >= 0 && y == x) return failed("--x and --y both name " + name(x));
    if (z >= 0 && (z == x || z == y)) return failed("--z names " + name(z) + ", which is also on an axis");
    if (z < 0 && y >= 0 && columns[static_cast<std::size_t>(y)].kind == Kind::field)
      return failed("--y " + name(y) + " without --z: a heat map over " + name(x) + " and " + name(y) +
                    " takes the metric to colour by as --z (--z settle_s); a metric against " + name(x) +
                    " is --y METRIC");

    finite_ = results_.find("finite");
    // Besides the columns drawn, column 0 is kept for the case numbers in messages and `finite_`
    // for why(). The fields are all kept, drawn or not, because the search for varying ones below
    // looks at each of them.
    std::vector<int> keep{0, x, finite_};
    for (int c : {y, z})
      if (c >= 0) keep.push_back(c);
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c].kind == Kind::field) keep.push_back(static_cast<int>(c));
    keep.insert(keep.end(), where_columns.begin(), where_columns.end());
    // Returned as it is: read() already starts its message with the file's name, which failed()
    // would put there again.
    if (std::string e = results_.read(keep); !e.empty()) return e;
    view_.cases = static_cast<std::int64_t>(results_.rows());
    if (view_.cases == 0) return failed("no cases: the sweep's results hold the header line alone");

    // Has to come before the search for varying fields, which looks only at the rows chosen here.
    // A field that --where holds to one value then no longer varies and can't stand in the way of
    // a grid.
    if (std::string e = choose(where_columns); !e.empty()) return failed(e);
    view_.chosen = static_cast<std::int64_t>(rows_.size());
    // The fields that vary among the chosen cases.
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c].kind == Kind::field && distinct(results_.values(static_cast<int>(c)), rows_).size() > 1)
        varying_.push_back(static_cast<int>(c));

    std::string e = z >= 0 ? heat_map(x, y, z) : line_plot(x, y);
    return e.empty() ? e : failed(e);
  }

 private:
  std::string failed(const std::string& reason) const { return file_ + ": " + reason; }

  const SweepColumn& col(int c) const { return results_.columns()[static_cast<std::size_t>(c)]; }
  const std::vector<double>& values(int c) const { return results_.values(c); }

  // The order decides the reason: a value that is there wins, then a case whose `finite` is 0, and
  // only after that does an empty settle_s mean never. Other metrics without a value give none.
  NoValue why(int c, std::size_t row) const {
    if (!std::isnan(values(c)[row])) return NoValue::has_value;
    if (values(finite_)[row] == 0.0) return NoValue::not_finite;
    return col(c).name == "settle_s" ? NoValue::never : NoValue::none;
  }

  // The rows --where leaves, into rows_.
  std::string choose(const std::vector<int>& where_columns) {
    std::vector<std::vector<double>> allowed;
    std::vector<std::string> said;
    for (std::size_t w = 0; w < request_.where.size(); ++w) {
      const SweepRequest::Where& where = request_.where[w];
      const int c = where_columns[w];
      // The values a column takes are gathered from all rows, not from those an earlier --where
      // leaves, so the messages below speak of the whole file.
      std::vector<std::size_t> all(results_.rows());
      for (std::size_t r = 0; r < all.size(); ++r) all[r] = r;
      const std::vector<double> taken = distinct(values(c), all);
      std::vector<double> chosen;
      for (const std::string& text : where.values) {
        const std::optional<double> v = parse_number(text);
        if (!v) return "--where " + where.text + ": \"" + text + "\" is not a number";
        // The value itself, or the values it stands for as a label does:
        // rounded to the digits typed, 3 or more.
        std::vector<double> match;
        // An exact match comes first and ends the search, so a value typed in full is never
        // ambiguous, even when a neighbour rounds to the same label.
        if (std::binary_search(taken.begin(), taken.end(), *v)) {
          match.push_back(*v);
        } else {
          // "0.0158" has 3 digits, so it finds 0.0158113883, whose label at 3 digits reads the
          // same. "0.02" is also compared at 3 digits and so doesn't find 0.0158.
          const int digits = std::max(3, significant_digits(text));
          for (double t : taken)
            if (parse_real(value_label(t, digits).c_str()) == *v) match.push_back(t);
        }
        if (match.empty())
          return "--where " + where.text + ": no case has " + col(c).name + " " + text + " (" + col(c).name +
                 " takes " + values_text(taken) + ")";
        // Picking one of several would silently drop cases, so the user is asked to be more exact.
        if (match.size() > 1)
          return "--where " + where.text + ": " + text + " stands for " + and_list(value_labels(match)) +
                 " of " + col(c).name + ": give more digits";
        chosen.push_back(match[0]);
      }
      // binary_search() below needs the list in order, and the user may have typed it in another.
      std::sort(chosen.begin(), chosen.end());
      allowed.push_back(chosen);
      std::vector<std::string> shown;
      for (double v : chosen) shown.push_back(value_labels({v})[0]);
      std::string item = col(c).name + " ";
      for (std::size_t k = 0; k < shown.size(); ++k) item += (k == 0 ? "" : ",") + shown[k];
      said.push_back(item);
    }
    for (std::size_t r = 0; r < results_.rows(); ++r) {
      bool in = true;
      for (std::size_t w = 0; in && w < allowed.size(); ++w)
        in = std::binary_search(allowed[w].begin(), allowed[w].end(), values(where_columns[w])[r]);
      if (in) rows_.push_back(r);
    }
    for (const std::string& s : said) view_.where += (view_.where.empty() ? "" : ", ") + s;
    if (rows_.empty()) {
      std::string given;
      for (const SweepRequest::Where& w : request_.where) given += (given.empty() ? "" : " ") + ("--where " + w.text);
      return "no case has all of " + given;
    }
    return {};
  }

  // The axis of column `c` over `rows`, its grid values, log as asked or
  // for geometric steps (when `grid`).
  std::string axis(int c, const std::vector<std::size_t>& rows, bool log, const char* option, bool grid,
                   ViewAxis& out) {
    // Without `grid` only the column and the log setting are filled in, and the scale is log only
    // when asked for.
    out.column = col(c);
    std::vector<double> v = distinct(values(c), rows);
    out.log = log || (grid && geometric(v));
    // The values increase, so testing the first one covers the rest.
    if (out.log && !v.empty() && !(v.front() > 0.0))
      return std::string(option) + ": " + col(c).name + " takes " + value_labels({v.front()})[0] +
             ", which a log scale cannot show";
    if (!grid) return {};
    if (out.log) {
      // On a log axis even means equal distances between the logarithms: 1, 10, 100 have the
      // logarithms 0, 1, 2.
      std::vector<double> logs;
      for (double x : v) logs.push_back(std::log10(x));
      out.even = even_steps(logs) || geometric(v);
    } else {
      out.even = even_steps(v);
    }
    // Moved last, since the tests above still read `v`.
    out.grid = std::move(v);
    return {};
  }

  // Why the cases do not give one value per cell (`cells`, "the cells of
  // OFS and KD hold"): the other fields that vary, with what to do, `then`
  // for random samples. Empty when no other field varies.
  std::string several_cases(const std::string& cells, const std::string& then) const {
    std::vector<std::string> parts;
    bool random = false;
    std::string where;
    for (int f : varying_) {
      if (f == x_ || f == y_) continue;
      const std::vector<double> taken = distinct(values(f), rows_);
      parts.push_back(col(f).name + " takes " + integer_text(static_cast<std::int64_t>(taken.size())) + " values");
      // Random draws: a value of their own in (nearly) every case.
      if (taken.size() * 2 > rows_.size()) random = true;
      else if (where.empty()) where = "--where " + col(f).name + "=" + value_labels(taken)[0];
    }
    // Tells the caller that no other field explains the clash, which then names the two cases
    // instead.
    if (parts.empty()) return {};
    std::string text = cells + " several cases: " + and_list(parts);
    if (random) return text + " (random samples?): " + then;
    return text + "; choose with " + where + " (or a list of values)";
  }

  std::string heat_map(int x, int y, int z) {
    // several_cases() reads these to leave the two axes out of its list.
    x_ = x, y_ = y;
    HeatMap& h = view_.heat_map;
    view_.heat = true;
    std::vector<std::size_t> rows;
    for (std::size_t r : rows_) {
      if (std::isnan(values(x)[r]) || std::isnan(values(y)[r])) {
        // Counts cases that lack a value on either axis, not on x alone.
        ++view_.without_x;
        continue;
      }
      rows.push_back(r);
    }
    const std::string against = "draw " + col(z).name + " against one of them with --x " + col(x).name + " --y " +
                                col(z).name;
    if (rows.empty()) return "no case has values of both " + col(x).name + " and " + col(y).name;
    if (std::string e = axis(x, rows, request_.log_x, "--log-x", true, h.x); !e.empty()) return e;
    if (std::string e = axis(y, rows, request_.log_y, "--log-y", true, h.y); !e.empty()) return e;
    h.z.column = col(z);
    h.z.log = request_.log_z;
    // The sizes can be taken only after both axis() calls, which fill the grids.
    const std::size_t nx = h.x.grid.size(), ny = h.y.grid.size();
    const auto no_grid = [&] {
      return col(x).name + " and " + col(y).name + " do not form a grid: " + cases_text(rows.size()) + " for " +
             integer_text(static_cast<std::int64_t>(nx)) + " x " + integer_text(static_cast<std::int64_t>(ny)) +
             " cells (random samples?): " + against;
    };
    // Fewer cases than cells (the product in doubles: random draws give
    // as many values of each field as cases): never a grid.
    if (static_cast<double>(nx) * static_cast<double>(ny) > static_cast<double>(rows.size())) return no_grid();
    // -1 marks a cell without a case. The test above keeps this no larger than the number of
    // cases.
    std::vector<std::int64_t> row_of(nx * ny, -1);
    for (std::size_t r : rows) {
      // Cells are stored row by row along x: with nx = 4, the third y and the second x give 2 * 4
      // + 1 = 9.
      const std::size_t cell = index_of(h.y.grid, values(y)[r]) * nx + index_of(h.x.grid, values(x)[r]);
      // A second case in the cell. The usual cause is another field that varies, so that is looked
      // for first.
      if (row_of[cell] >= 0) {
        const std::string e = several_cases("the cells of " + col(x).name + " and " + col(y).name + " hold", against);
        if (!e.empty()) return e;
        const std::size_t other = static_cast<std::size_t>(row_of[cell]);
        return "cases " + value_labels({values(0)[other]})[0] + " and " + value_labels({values(0)[r]})[0] +
               " have the same " + col(x).name + " and " + col(y).name + " (" +
               value_labels({values(x)[r]})[0] + " and " + value_labels({values(y)[r]})[0] +
               "): a heat map takes one case a cell";
      }
      row_of[cell] = static_cast<std::int64_t>(r);
    }

    h.cells.assign(nx * ny, 0.0);
    h.why.assign(nx * ny, NoValue::has_value);
    for (std::size_t cell = 0; cell < nx * ny; ++cell) {
      // No cell is still -1 here: there are at least as many cases as cells, and no two share one,
      // so each cell has its case.
      const std::size_t r = static_cast<std::size_t>(row_of[cell]);
      h.cells[cell] = values(z)[r];
      h.why[cell] = why(z, r);
      if (h.why[cell] != NoValue::has_value) ++view_.no_value[static_cast<int>(h.why[cell])];
      // Cells without a value are passed over, as they have nothing to place on the scale.
      if (h.z.log && h.why[cell] == NoValue::has_value && !(h.cells[cell] > 0.0))
        return "--log-z: " + col(z).name + " takes " + value_labels({h.cells[cell]})[0] +
               ", which a log scale cannot show";
    }
    return {};
  }

  std::string line_plot(int x, int y) {
    x_ = x, y_ = y;
    LinePlot& p = view_.lines;
    std::vector<std::size_t> rows;
    for (std::size_t r : rows_) {
      if (std::isnan(values(x)[r])) {
        ++view_.without_x;
        continue;
      }
      rows.push_back(r);
    }
    if (rows.empty()) return "no case has a value of " + col(x).name;
    // Lines when x is a field and the cases are a grid of it and the other
    // fields that vary: one case at every combination of their values.
    std::vector<int> others;
    // y is left out as well, since a field that is plotted can't also tell the lines apart.
    for (int f : varying_)
      if (f != x && f != y) others.push_back(f);
    std::vector<std::vector<double>> taken;
    for (int f : others) taken.push_back(distinct(values(f), rows));
    bool grid = col(x).kind == Kind::field;
    const std::vector<double> xs = distinct(values(x), rows);
    // Multiplied as doubles, because many fields with a value of their own in each case would
    // overflow an integer.
    double combinations = static_cast<double>(xs.size());
    for (const auto& t : taken) combinations *= static_cast<double>(t.size());
    std::map<std::vector<std::size_t>, std::vector<std::size_t>> groups;
    // An equal count alone isn't enough, as one combination may be there twice and another not at
    // all. With the check for repeats below it is: 5 values of x and 3 of another field make 15
    // combinations, and 15 different cases must fill them.
    if (grid && combinations == static_cast<double>(rows.size())) {
      std::set<std::vector<std::size_t>> seen;
      for (std::size_t r : rows) {
        std::vector<std::size_t> key;
        for (std::size_t k = 0; k < others.size(); ++k) key.push_back(index_of(taken[k], values(others[k])[r]));
        // The key without x picks the line. The index of x is added only afterwards, so that
        // `seen` holds full combinations and a repeat turns the grid off.
        groups[key].push_back(r);
        key.push_back(index_of(xs, values(x)[r]));
        if (!seen.insert(key).second) grid = false;
      }
    } else {
      grid = false;
    }
    p.points = !grid;
    // `grid` goes to the x axis only, so only x can become log by itself, and only when lines are
    // drawn.
    if (std::string e = axis(x, rows, request_.log_x, "--log-x", grid, p.x); !e.empty()) return e;
    if (std::string e = axis(y, rows, request_.log_y, "--log-y", false, p.y); !e.empty()) return e;
    if (p.y.log)
      for (std::size_t r : rows)
        if (!(values(y)[r] > 0.0) && !std::isnan(values(y)[r]))
          return "--log-y: " + col(y).name + " takes " + value_labels({values(y)[r]})[0] +
                 ", which a log scale cannot show";
    for (std::size_t r : rows) {
      const NoValue w = why(y, r);
      if (w != NoValue::has_value) ++view_.no_value[static_cast<int>(w)];
    }
    const auto by_x = [&](std::size_t a, std::size_t b) { return values(x)[a] < values(x)[b]; };
    // Points need one unnamed curve. Cases without a y are left out, and the stable sort keeps
    // those with equal x in the file's order.
    if (!grid) {
      Curve c;
      std::vector<std::size_t> sorted = rows;
      std::stable_sort(sorted.begin(), sorted.end(), by_x);
      for (std::size_t r : sorted)
        if (!std::isnan(values(y)[r])) c.points.push_back({values(x)[r], values(y)[r]});
      p.curves.push_back(std::move(c));
      return {};
    }
    // Checked before the curves are built. More than one group means that another field varies, so
    // taken[0] and others[0] exist.
    if (groups.size() > static_cast<std::size_t>(kMostLines)) {
      std::vector<std::string> names;
      for (int f : others) names.push_back(col(f).name);
      const std::vector<std::string> first = value_labels(taken[0]);
      return integer_text(static_cast<std::int64_t>(groups.size())) + " lines, one for each " +
             (others.size() == 1 ? "value of " : "combination of ") + and_list(names) + ": more than " +
             integer_text(kMostLines) + " to tell apart; choose some with --where " + col(others[0]).name + "=" +
             first[0] + (first.size() > 1 ? "," + first[1] : "");
    }
    std::vector<std::string> names;
    for (int f : others) names.push_back(col(f).name);
    p.by = and_list(names);
    std::vector<std::vector<std::string>> labels;
    for (const auto& t : taken) labels.push_back(value_labels(t));
    // The map goes through its keys in order, and the keys are indexes into increasing values, so
    // the curves come sorted by the first field's value, then by the next.
    for (auto& [key, members] : groups) {
      Curve c;
      for (std::size_t k = 0; k < others.size(); ++k)
        c.label += (k == 0 ? "" : ", ") + col(others[k]).name + " = " + labels[k][key[k]];
      std::stable_sort(members.begin(), members.end(), by_x);
      // A missing y stays in the line as NaN, unlike in the point plot, so each curve keeps one
      // point for each x.
      for (std::size_t r : members) c.points.push_back({values(x)[r], values(y)[r]});
      p.curves.push_back(std::move(c));
    }
    return {};
  }

  SweepResults& results_;
  const std::string& file_;
  const SweepRequest& request_;
  SweepView& view_;
  int finite_ = -1;
  int x_ = -1, y_ = -1;
  std::vector<std::size_t> rows_;  // chosen by --where
  std::vector<int> varying_;       // fields with more than one value among them
};

}  // namespace

// has_value leaves the switch and gives an empty string. Without a default, compilers can warn
// when a new reason has no name here.
const char* no_value_name(NoValue why) {
  switch (why) {
    case NoValue::never: return "never";
    case NoValue::none: return "none";
    case NoValue::not_finite: return "not finite";
    case NoValue::has_value: break;
  }
  return "";
}

std::string make_view(SweepResults& results, const std::string& file, const SweepRequest& request,
                      SweepView& view) {
  // The counts in the view are only ever added to, so an old view has to be cleared first. After a
  // failure it may be partly filled.
  view = SweepView{};
  return Viewer(results, file, request, view).run();
}

// `r` changes only on success. "NSTEP=4000,8000" becomes the name NSTEP with two values, and the
// text as typed is kept for messages.
std::string add_where(const std::string& text, SweepRequest& r) {
  const std::size_t eq = text.find('=');
  SweepRequest::Where w{text, text.substr(0, eq), {}};
  if (eq != std::string::npos) {
    std::size_t start = eq + 1;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      // The last value has no comma after it and takes the rest of the text. "NSTEP=" or a
      // trailing comma leaves an empty value, which is refused below.
      w.values.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  bool empty = eq == std::string::npos || w.name.empty();
  for (const std::string& v : w.values) empty = empty || v.empty();
  if (empty) return "write NAME=VALUE or NAME=V1,V2,... (--where NSTEP=4000)";
  // Fields are compared by their row in the parameter table, so a second spelling of one field is
  // still caught. Two conditions on one field would both have to hold, while the values in one
  // list are alternatives.
  for (const SweepRequest::Where& before : r.where)
    if (find_param(before.name) != nullptr ? find_param(before.name) == find_param(w.name) : before.name == w.name)
      return "a second --where for " + w.name + ": list its values in one";
  r.where.push_back(std::move(w));
  return {};
}

}  // namespace servosim::cli
