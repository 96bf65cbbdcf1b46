#include "plot_sweep.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "engine.h"
#include "interrupt.h"
#include "platform.h"
#include "plot_page.h"
#include "plot_scale.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

// The width of a character of label text (kLabelPoints), about, in cm; of
// note text (kNotePoints).
constexpr double kLabelCharCm = 0.165, kNoteCharCm = 0.145;
// The colours of cells without a value: light grey for a metric without
// one ("never", "none"), red for a run that was not finite; viridis has
// neither.
constexpr Rgb kNoValueColour{204, 204, 204}, kNotFiniteColour{215, 48, 39};
constexpr Rgb kBlue{0, 84, 166};

Rgb no_value_colour(NoValue why) { return why == NoValue::not_finite ? kNotFiniteColour : kNoValueColour; }

double t_of(double v, bool log) { return log ? std::log10(v) : v; }

// The edges of cells centred on increasing `t`: halfway between two
// centres, half a step beyond the first and the last.
std::vector<double> cell_edges(const std::vector<double>& t, bool log) {
  if (t.size() == 1) {
    const double pad = log ? 0.25 : t[0] != 0.0 ? std::fabs(t[0]) * 0.1 : 0.5;
    return {t[0] - pad, t[0] + pad};
  }
  std::vector<double> e;
  e.push_back(t[0] - (t[1] - t[0]) / 2);
  for (std::size_t k = 1; k < t.size(); ++k) e.push_back((t[k - 1] + t[k]) / 2);
  e.push_back(t.back() + (t.back() - t[t.size() - 2]) / 2);
  return e;
}

int widest(const std::vector<std::string>& labels) {
  std::size_t w = 1;
  for (const std::string& l : labels) w = std::max(w, l.size());
  return static_cast<int>(w);
}

// Marks at the values of a grid when each label fits: `room` cm apart, a
// label taking `need` cm. Else, over even steps, the ticks of a plain or
// log axis; over uneven ones, every so many of the values.
void grid_marks(Axis& axis, const ViewAxis& grid, double length_cm, double per_cm, double room, double need) {
  axis.marks.clear(), axis.mark_labels.clear();
  const std::vector<std::string> labels = value_labels(grid.grid);
  const std::size_t every = room > 0.0 ? std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(need / room)))
                                       : 1;
  const int most = std::max(2, static_cast<int>(length_cm / per_cm));
  if (every > 1 && grid.even && grid.log) {
    for (double v : log_ticks(grid.grid.front(), grid.grid.back(), most)) {
      axis.marks.push_back(std::log10(v));
      axis.mark_labels.push_back(real_text(v));
    }
    if (axis.marks.size() >= 2) return;
  }
  if (every > 1 && grid.even && !grid.log) {
    const Ticks t = ticks_for(grid.grid.front(), grid.grid.back(), most);
    for (double k = std::ceil(grid.grid.front() / t.step - 1e-9); k * t.step <= grid.grid.back() + t.step * 1e-9;
         k += 1.0) {
      axis.marks.push_back(k * t.step);
      axis.mark_labels.push_back(tick_label(k * t.step, t));
    }
    if (axis.marks.size() >= 2) return;
    axis.marks.clear(), axis.mark_labels.clear();
  }
  for (std::size_t k = 0; k < grid.grid.size(); k += every) {
    axis.marks.push_back(t_of(grid.grid[k], grid.log));
    axis.mark_labels.push_back(labels[k]);
  }
}

// Marks of a log axis over [low, high] in logarithms.
void log_marks(Axis& axis, int most) {
  for (double v : log_ticks(std::pow(10.0, axis.low), std::pow(10.0, axis.high), most)) {
    axis.marks.push_back(std::log10(v));
    axis.mark_labels.push_back(real_text(v));
  }
}

// An axis over values spanning `e` (in the axis's coordinates), with a
// margin, plain ticks or log marks, at most one tick per `per_cm`.
Axis value_axis(const Extent& e, bool log, double length_cm, double per_cm, const std::optional<Limits>& limits,
                const std::string& title) {
  Span s = shown_span(e, 0.06);
  if (limits) s = {t_of(limits->low, log), t_of(limits->high, log)};
  const int most = std::max(2, static_cast<int>(length_cm / per_cm));
  Axis a{s.low, s.high, ticks_for(s.low, s.high, most), true, title, {}, {}, true, false};
  if (log) log_marks(a, most);
  return a;
}

// The text of a picture: white on dark colours.
Ink text_on(Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b < 140.0 ? Ink::white : Ink::text; }

std::string cases_text(std::int64_t n) { return integer_text(n) + (n == 1 ? " case" : " cases"); }

// "never 8, not finite 2", or empty.
std::string no_values_text(const SweepView& v) {
  std::string text;
  for (NoValue w : kNoValues)
    if (v.no_value[static_cast<int>(w)] > 0)
      text += (text.empty() ? "" : ", ") + std::string(no_value_name(w)) + " " +
              integer_text(v.no_value[static_cast<int>(w)]);
  return text;
}

// The title block: the title, and under it which cases --where chose.
double title_block(Page& page, const std::string& title, const SweepView& v) {
  double top = 0.3;
  if (!title.empty()) {
    page.text(page.width_cm() / 2, 0.5, 0.5, kTitlePoints, Ink::text, title);
    top = 1.1;
  }
  if (!v.where.empty()) {
    page.text(page.width_cm() / 2, top + 0.1, 0.5, kNotePoints, Ink::grey, minus_signs("cases with " + v.where));
    top += 0.45;
  }
  return top;
}

// The legend of cells without a value, right-aligned above the frame.
void no_value_legend(Page& page, const Frame& f, const SweepView& v) {
  struct Entry {
    Rgb colour;
    std::string text;
  };
  std::vector<Entry> entries;
  double width = 0.0;
  for (NoValue w : kNoValues) {
    const std::int64_t n = v.no_value[static_cast<int>(w)];
    if (n == 0) continue;
    entries.push_back({no_value_colour(w), std::string(no_value_name(w)) + " (" + integer_text(n) + ")"});
    width += 0.3 + 0.12 + static_cast<double>(entries.back().text.size()) * kNoteCharCm + 0.35;
  }
  double x = f.left + f.width - width + 0.35;
  const double y = f.top - 0.3;
  for (const Entry& e : entries) {
    page.box_cm(x, y - 0.15, 0.3, 0.3, e.colour, true);
    page.text(x + 0.42, y, 0.0, kNotePoints, Ink::text, e.text);
    x += 0.3 + 0.12 + static_cast<double>(e.text.size()) * kNoteCharCm + 0.35;
  }
}

void draw_heat_map(Page& page, const SweepPlot& o, const SweepView& v) {
  const HeatMap& h = v.heat_map;
  const std::size_t nx = h.x.grid.size(), ny = h.y.grid.size();
  std::vector<double> tx, ty;
  for (double x : h.x.grid) tx.push_back(t_of(x, h.x.log));
  for (double y : h.y.grid) ty.push_back(t_of(y, h.y.log));
  const std::vector<double> ex = cell_edges(tx, h.x.log), ey = cell_edges(ty, h.y.log);

  // The colour scale, in the logarithms of the values for a log scale.
  Extent e;
  for (std::size_t c = 0; c < h.cells.size(); ++c)
    if (h.why[c] == NoValue::has_value) e.add(t_of(h.cells[c], h.z.log));
  Span z = shown_span(e, 0.0);
  if (e.any && e.high > e.low) z = {e.low, e.high};
  if (o.request.range) z = {t_of(o.request.range->low, h.z.log), t_of(o.request.range->high, h.z.log)};
  const auto colour = [&](double t) { return viridis((t - z.low) / (z.high - z.low)); };

  const int z_digits = 6;  // the colour bar's numbers, about
  const double top = title_block(page, o.title, v) + 0.55;
  constexpr double kGap = 0.45, kBar = 0.45, kBottom = 1.3;
  const double height = page.height_cm() - top - kBottom;
  Axis y{ey.front(), ey.back(), {}, true, "", {}, {}, false, true};
  grid_marks(y, h.y, height, 0.75, height / static_cast<double>(ny), 0.42);
  const double left = 0.35 + widest(y.mark_labels) * kLabelCharCm + 0.3;
  const double right = kGap + kBar + 0.3 + z_digits * kLabelCharCm + 0.7;
  const Frame f = page.aligned({left, top, page.width_cm() - left - right, height});
  const Frame bar{f.left + f.width + kGap, f.top, kBar, f.height};
  Axis x{ex.front(), ex.back(), {}, true, column_title(h.x.column), {}, {}, false, true};
  grid_marks(x, h.x, f.width, 1.4, f.width / static_cast<double>(nx),
             widest(value_labels(h.x.grid)) * kLabelCharCm + 0.25);

  page.window(f, x, y);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const std::size_t c = j * nx + i;
      const Rgb fill = h.why[c] == NoValue::has_value ? colour(t_of(h.cells[c], h.z.log)) : no_value_colour(h.why[c]);
      page.fill({{ex[i], ey[j]}, {ex[i + 1], ey[j]}, {ex[i + 1], ey[j + 1]}, {ex[i], ey[j + 1]}}, fill);
    }
  }
  // Each cell's value, where every one fits in its cell.
  std::vector<std::string> texts(h.cells.size());
  std::size_t longest = 0;
  for (std::size_t c = 0; c < h.cells.size(); ++c) {
    texts[c] = h.why[c] == NoValue::has_value ? value_label(h.cells[c], 3) : no_value_name(h.why[c]);
    longest = std::max(longest, texts[c].size());
  }
  const auto x_cm = [&](double t) { return f.left + (t - x.low) / (x.high - x.low) * f.width; };
  const auto y_cm = [&](double t) { return f.top + (y.high - t) / (y.high - y.low) * f.height; };
  double narrowest = f.width, lowest = f.height;
  for (std::size_t i = 0; i < nx; ++i) narrowest = std::min(narrowest, x_cm(ex[i + 1]) - x_cm(ex[i]));
  for (std::size_t j = 0; j < ny; ++j) lowest = std::min(lowest, y_cm(ey[j]) - y_cm(ey[j + 1]));
  if (static_cast<double>(longest) * kNoteCharCm + 0.2 <= narrowest && lowest >= 0.45) {
    for (std::size_t j = 0; j < ny; ++j) {
      for (std::size_t i = 0; i < nx; ++i) {
        const std::size_t c = j * nx + i;
        const Rgb fill = h.why[c] == NoValue::has_value ? colour(t_of(h.cells[c], h.z.log)) : no_value_colour(h.why[c]);
        page.text(x_cm(tx[i]), y_cm(ty[j]), 0.5, kNotePoints, text_on(fill), minus_signs(texts[c]));
      }
    }
  }
  page.axes(f, x, y);
  page.text(f.left, f.top - 0.27, 0.0, kLabelPoints, Ink::text, column_title(h.y.column));
  no_value_legend(page, f, v);

  Axis zaxis{z.low, z.high, ticks_for(z.low, z.high, std::max(2, static_cast<int>(bar.height / 0.9))), e.any,
             column_title(h.z.column), {}, {}, false, false};
  if (h.z.log) log_marks(zaxis, std::max(2, static_cast<int>(bar.height / 0.9)));
  page.colour_bar(bar, zaxis, colour);
  if (!e.any)
    page.text(f.left + f.width / 2, f.top + f.height / 2, 0.5, kLabelPoints, Ink::grey, "no cell has a value");
}

void draw_lines(Page& page, const SweepPlot& o, const SweepView& v) {
  const LinePlot& p = v.lines;
  Extent ex, ey;
  for (const Curve& c : p.curves)
    for (const Point& q : c.points) {
      ex.add(t_of(q.x, p.x.log));
      if (!std::isnan(q.y)) ey.add(t_of(q.y, p.y.log));
    }
  const bool legend = p.curves.size() > 1;
  std::size_t longest = 0;
  for (const Curve& c : p.curves) longest = std::max(longest, c.label.size());

  const double top = title_block(page, o.title, v) + 0.55;
  constexpr double kBottom = 1.3;
  const double right = legend ? 0.35 + 0.85 + static_cast<double>(longest) * kNoteCharCm + 0.3 : 0.6;
  const double height = page.height_cm() - top - kBottom;
  Axis y = value_axis(ey, p.y.log, height, 0.75, o.request.range, "");
  y.numbers = ey.any;
  const int y_chars = y.marks.empty() ? widest_label(y.low, y.high, y.ticks) : widest(y.mark_labels);
  const double left = std::max(1.0, 0.35 + y_chars * kLabelCharCm + 0.3);
  const Frame f = page.aligned({left, top, page.width_cm() - left - right, height});

  const Span sx = shown_span(ex, 0.04);
  Axis x{sx.low, sx.high, ticks_for(sx.low, sx.high, std::max(2, static_cast<int>(f.width / 1.4))), true,
         column_title(p.x.column), {}, {}, true, false};
  if (!p.x.grid.empty() && p.x.log) {
    grid_marks(x, p.x, f.width, 1.4, f.width / static_cast<double>(p.x.grid.size()),
               widest(value_labels(p.x.grid)) * kLabelCharCm + 0.25);
  } else if (p.x.log) {
    log_marks(x, std::max(2, static_cast<int>(f.width / 1.4)));
  }
  page.axes(f, x, y);

  // Lines told apart by colour and by the shape at their points; one line
  // in the colour of the results' plots, with dots.
  const bool one = p.curves.size() == 1;
  const auto colour_of = [&](std::size_t k) { return one ? kBlue : line_colour(k); };
  const auto mark = [&](std::size_t k, Point at) {
    if (one)
      page.line({at}, kBlue, 0.6);
    else
      page.marker(at, line_marker(k), colour_of(k), 4.5);
  };
  for (std::size_t k = 0; k < p.curves.size(); ++k) {
    const Curve& c = p.curves[k];
    const Rgb colour = colour_of(k);
    if (p.points) {
      // A point a case; of several on one spot (half a point across), one.
      std::set<std::pair<long long, long long>> drawn;
      const double per_x = f.width * 72.0 / 2.54 * 2.0 / (x.high - x.low);
      const double per_y = f.height * 72.0 / 2.54 * 2.0 / (y.high - y.low);
      for (const Point& q : c.points) {
        const Point t{t_of(q.x, p.x.log), t_of(q.y, p.y.log)};
        if (!drawn.insert({std::llround(t.x * per_x), std::llround(t.y * per_y)}).second) continue;
        page.line({t}, colour, 0.5);
      }
      continue;
    }
    std::vector<Point> piece;
    const auto flush = [&] {
      if (piece.size() > 1) page.line(piece, colour, 0.9);
      piece.clear();
    };
    for (const Point& q : c.points) {
      if (std::isnan(q.y)) {
        flush();
        continue;
      }
      piece.push_back({t_of(q.x, p.x.log), t_of(q.y, p.y.log)});
    }
    flush();
    for (const Point& q : c.points)
      if (!std::isnan(q.y)) mark(k, {t_of(q.x, p.x.log), t_of(q.y, p.y.log)});
  }

  page.text(f.left, f.top - 0.27, 0.0, kLabelPoints, Ink::text, column_title(p.y.column));
  if (const std::string none = no_values_text(v); !none.empty())
    page.text(f.left + f.width, f.top - 0.27, 1.0, kNotePoints, Ink::grey, "not drawn: " + none);
  if (!ey.any)
    page.text(f.left + f.width / 2, f.top + f.height / 2, 0.5, kLabelPoints, Ink::grey, "no case has a value");
  if (legend) {
    const double lx = f.left + f.width + 0.35;
    for (std::size_t k = 0; k < p.curves.size(); ++k) {
      const double ly = f.top + 0.25 + 0.42 * static_cast<double>(k);
      page.line_cm({{lx, ly}, {lx + 0.7, ly}}, colour_of(k), 0.9);
      page.marker_cm({lx + 0.35, ly}, line_marker(k), colour_of(k), 4.5);
      page.text(lx + 0.85, ly, 0.0, kNotePoints, Ink::text, minus_signs(p.curves[k].label));
    }
  }
}

}  // namespace

int plot_sweep(const SweepPlot& o) {
  SweepResults results;
  if (const std::string problem = results.open(o.results); !problem.empty()) return fail(problem);
  SweepView view;
  if (const std::string problem = make_view(results, display(o.results), o.request, view); !problem.empty())
    return fail(problem);

  on_interrupt(std::string(kProgram) + ": " + display(o.picture) + ": the plot was interrupted: no picture written\n");
  cooperative(false);
  Page page(o.picture, o.format, o.size);
  if (const std::string problem = page.begin(); !problem.empty()) return fail(problem);
  if (view.heat)
    draw_heat_map(page, o, view);
  else
    draw_lines(page, o, view);
  if (const std::string problem = page.finish(); !problem.empty()) return fail(problem);

  // The summary line.
  std::string line = "plotted ";
  std::string metric;
  if (view.heat) {
    const HeatMap& h = view.heat_map;
    line += h.z.column.name + " over " + h.x.column.name + " and " + h.y.column.name + ", " +
            integer_text(static_cast<std::int64_t>(h.x.grid.size())) + " x " +
            integer_text(static_cast<std::int64_t>(h.y.grid.size())) + " cells,";
  } else {
    const LinePlot& p = view.lines;
    line += p.y.column.name + " against " + p.x.column.name + ", ";
    if (p.points) line += "a point a case (not a grid),";
    else if (p.by.empty()) line += "one line,";
    else line += "a line for each " + p.by + ",";
  }
  const std::int64_t shown = view.chosen - view.without_x;
  line += " from " + (shown == view.cases ? cases_text(shown) : integer_text(shown) + " of " + cases_text(view.cases));
  line += " of " + display(o.results);
  if (!view.where.empty()) line += " (" + view.where + ")";
  line += " into " + display(o.picture);
  if (const std::string none = no_values_text(view); !none.empty()) line += "; without a value: " + none;
  if (view.without_x > 0) {
    const SweepColumn& x = view.heat ? view.heat_map.x.column : view.lines.x.column;
    line += "; left out for want of " + x.name + (view.heat ? " or " + view.heat_map.y.column.name : "") + ": " +
            cases_text(view.without_x);
  }
  print(line + "\n");
  return 0;
}

}  // namespace servosim::cli
