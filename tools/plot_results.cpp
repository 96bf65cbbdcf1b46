#include "plot_results.h"

#include <cmath>
#include <fstream>
#include <vector>

#include "engine.h"
#include "interrupt.h"
#include "platform.h"
#include "progress_line.h"
#include "plot_envelope.h"
#include "plot_page.h"
#include "plot_scale.h"
#include "report.h"
#include "results_table.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;


// The three panels, top to bottom, and the results table's column each
// draws (time, displacement, current, velocity).
struct PanelKind {
  const char* caption;  // above the panel, with the unit
  const char* name;     // in the summary line
  Ink ink;
  int column;
  bool held;  // the value is held over the period before its row: steps
};
constexpr PanelKind kPanels[3] = {
    {"Displacement (mm)", "displacement (mm)", Ink::blue, 1, false},
    {"Velocity (mm/s)", "velocity (mm/s)", Ink::green, 3, false},
    {"Control current (A)", "current (A)", Ink::red, 2, true},
};

// Where the parts of the results-table plot go on a page of the given size.
struct Layout {
  Frame panel[3];
  double title_y;  // centre line of the title, cm from the top
};

Layout layout_for(const Page& page, bool titled) {
  // The left margin holds numbers of up to some nine characters.
  constexpr double kLeft = 1.8, kRight = 0.6, kBottom = 1.3, kCaption = 0.55, kGap = 0.3;
  const double top = titled ? 1.1 : 0.3;
  const double height = (page.height_cm() - top - kBottom - 3 * kCaption - 2 * kGap) / 3;
  Layout l{};
  l.title_y = 0.5;
  for (int p = 0; p < 3; ++p) {
    const double box_top = top + kCaption + p * (kCaption + height + kGap);
    l.panel[p] = page.aligned({kLeft, box_top, page.width_cm() - kLeft - kRight, height});
  }
  return l;
}

// The times of the first and the last row, read from the two ends of the
// table without reading what lies between; nothing when either is not a
// finite number. A first guess at the time axis: the pass over the rows
// checks it.
std::optional<Limits> end_times(const fs::path& results) {
  std::ifstream in(results, std::ios::binary);
  if (!in) return std::nullopt;
  const auto first_cell = [](const std::string& line) -> std::optional<double> {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) return std::nullopt;
    const std::string cell = line.substr(0, tab);
    const char* end = nullptr;
    const double t = parse_real(cell.c_str(), &end);
    if (end != cell.c_str() + cell.size() || !std::isfinite(t)) return std::nullopt;
    return t;
  };
  constexpr std::streamoff kEnd = 4096;
  std::string head(kEnd, '\0');
  in.read(head.data(), kEnd);
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t header_end = head.find('\n');
  if (header_end == std::string::npos) return std::nullopt;
  const std::optional<double> first = first_cell(head.substr(header_end + 1));

  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > kEnd ? size - kEnd : 0;
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), size - from);
  if (tail.size() < 2 || tail.compare(tail.size() - 2, 2, "\r\n") != 0) return std::nullopt;
  tail.resize(tail.size() - 2);
  const std::size_t start = tail.rfind('\n');
  if (start == std::string::npos) return std::nullopt;
  const std::optional<double> last = first_cell(tail.substr(start + 1));
  if (!first || !last) return std::nullopt;
  return Limits{std::min(*first, *last), std::max(*first, *last)};
}

// On a terminal, how much of the table has been read.
class Progress {
 public:
  Progress(const fs::path& results, std::uintmax_t bytes) : name_(display(results)), total_(bytes) {}
  void read(std::uintmax_t bytes) {
    if ((++calls_ & 0xFFFF) != 0 || !line_.due()) return;
    const std::uintmax_t percent = total_ > 0 ? bytes * 100 / total_ : 100;
    line_.show("reading " + name_ + ": " + integer_text(static_cast<std::int64_t>(percent)) + "%");
  }

 private:
  std::string name_;
  std::uintmax_t total_;
  std::uint32_t calls_ = 0;
  ProgressLine line_;
};

// What one pass over the rows gathers for a time window [low, high]: each
// panel's line reduced to the columns of its frame, and the counts.
struct PanelData {
  Envelope line;
  Extent start, rest;  // held values: the first two rows', the others' within the window
  std::int64_t not_finite = 0;
  double first_not_finite = 0.0;  // the time of the first row not drawn
};

struct Pass {
  std::vector<PanelData> panel;
  std::int64_t rows = 0, rows_in_window = 0;
  Extent times;  // of every row with a finite time
};

std::string read_pass(const fs::path& results, Limits window, bool windowed, const int (&columns)[3], Pass& pass) {
  pass = Pass{};
  for (int p = 0; p < 3; ++p) pass.panel.push_back({Envelope(window.low, window.high, columns[p]), {}, {}, 0, 0.0});
  std::vector<HeldSteps> steps;
  for (PanelData& d : pass.panel) steps.emplace_back(d.line);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(results, ec);
  Progress progress(results, ec ? 0 : size);
  std::uintmax_t bytes = kResultsHeaderSize;
  double previous_t = 0.0;
  return read_results(results, [&](const ResultsRow& row) {
    bytes += row.text[0].size() + row.text[1].size() + row.text[2].size() + row.text[3].size() + 5;
    progress.read(bytes);
    const double t = row.value[0];
    const bool timed = std::isfinite(t);
    const bool inside = timed && t >= window.low && t <= window.high;
    if (timed) pass.times.add(t);
    if (inside) ++pass.rows_in_window;
    for (int p = 0; p < 3; ++p) {
      PanelData& d = pass.panel[p];
      const double v = row.value[kPanels[p].column];
      if (kPanels[p].held) {
        steps[p].add(t, v);
        // The value shows over the period before the row: within the
        // window when that period reaches into it.
        const bool shown = pass.rows == 0 ? inside
                                          : timed && std::isfinite(previous_t) && t >= window.low &&
                                                previous_t <= window.high;
        if (shown && std::isfinite(v)) (pass.rows < 2 ? d.start : d.rest).add(v);
      } else {
        d.line.add(t, v);
      }
      // Counted among the rows not drawn: in the window (every row when
      // there is none) and not finite, or a row whose time is not.
      if ((inside && !std::isfinite(v)) || (!timed && !windowed)) {
        if (d.not_finite++ == 0) d.first_not_finite = t;
      }
    }
    previous_t = t;
    ++pass.rows;
  });
}

struct Shown {
  Span span;
  std::vector<double> left_out;  // values at the start beyond the scale
};

Shown vertical_range(const PanelKind& kind, const PanelData& d, const std::optional<Limits>& limits,
                     bool full_range) {
  if (limits) return {{limits->low, limits->high}, {}};
  Extent e = d.line.extent();
  Shown s;
  if (kind.held && !full_range && leave_out_start(d.rest, d.start)) {
    e = d.rest;
    s.span = shown_span(e, 0.06);
    for (double v : {d.start.low, d.start.high})
      if ((v < s.span.low || v > s.span.high) && (s.left_out.empty() || s.left_out.back() != v))
        s.left_out.push_back(v);
    return s;
  }
  s.span = shown_span(e, 0.06);
  return s;
}

std::string values_text(const std::vector<double>& values, const char* unit) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : ", ") + note_number(v) + " " + unit;
  return text;
}

// The periods between two rows when the table beside the results says so:
// its NOUT above 1, and as many rows as it gives. A row every NOUT periods
// shows nothing of what changes faster (a dither of one period), which
// the picture then says. 1 when there is no such table.
std::int32_t table_periods_per_row(const fs::path& results, std::int64_t rows) {
  ParamTable table;
  if (!read_table(results.parent_path() / kParamFileName, table)) return 1;
  const SimState& v = table.values;
  return v.NOUT > 1 && v.NSTEP > 0 && rows_for(v.NSTEP, v.NOUT) == rows ? v.NOUT : 1;
}

}  // namespace

int plot_results(const ResultsPlot& options) {
  const fs::path& results = options.results;
  const fs::path& picture = options.picture;
  const std::string& title = options.title;

  // A Ctrl-C ends the program at once, and takes the picture being drawn
  // (its temporary file).
  on_interrupt(std::string(kProgram) + ": " + display(picture) + ": the plot was interrupted: no picture written\n");
  cooperative(false);

  Page page(picture, options.format, options.size);
  const Layout layout = layout_for(page, !title.empty());
  int columns[3];
  for (int p = 0; p < 3; ++p) columns[p] = page.columns(layout.panel[p]);

  // The time window: as asked, else the table's first and last times,
  // read from its two ends and checked by the pass over the rows; when they
  // are not the earliest and latest (or cannot be read), once more with
  // the times the pass found.
  const bool windowed = options.from || options.to;
  std::optional<Limits> span = end_times(results);
  Pass pass;
  Limits window{};
  for (int attempt = 0;; ++attempt) {
    if (!span && (!options.from || !options.to)) {
      if (const std::string problem = read_pass(results, {0.0, 1.0}, false, {1, 1, 1}, pass); !problem.empty())
        return fail(problem);
      if (pass.times.any) span = Limits{pass.times.low, pass.times.high};
    }
    window = {options.from ? *options.from : span ? span->low : 0.0, options.to ? *options.to : span ? span->high : 1.0};
    if (!(window.low < window.high)) {
      if ((options.from || options.to) && span)
        return fail(display(results) + ": no rows in the time window: the table runs from " + note_number(span->low) +
                    " to " + note_number(span->high) + " s");
      // A single instant, centred.
      const Span s = shown_span(Extent{window.low, window.low, true}, 0.0);
      window = {s.low, s.high};
    }
    if (const std::string problem = read_pass(results, window, windowed, columns, pass); !problem.empty()) return fail(problem);
    if (pass.rows == 0) return fail(display(results) + ": the results table has no rows");
    if (!pass.times.any) return fail(display(results) + ": nothing to draw: no row has a finite time");
    const bool beyond = (!options.from && pass.times.low < window.low) || (!options.to && pass.times.high > window.high);
    if (attempt == 0 && beyond) {
      span = Limits{pass.times.low, pass.times.high};
      continue;
    }
    break;
  }
  if (windowed && pass.rows_in_window == 0)
    return fail(display(results) + ": no rows between " + note_number(window.low) + " and " + note_number(window.high) +
                " s: the table runs from " + note_number(pass.times.low) + " to " + note_number(pass.times.high) + " s");

  bool anything = false;
  for (const PanelData& d : pass.panel) anything = anything || d.line.extent().any;
  if (!anything)
    return fail(display(results) + ": nothing to draw: no value " + (windowed ? "in the time window " : "") +
                "is a finite number");

  const std::int32_t every = table_periods_per_row(results, pass.rows);
  const std::string every_text = every > 1 ? "a row every " + integer_text(every) + " periods" : "";

  if (const std::string problem = page.begin(); !problem.empty()) return fail(problem);
  if (!title.empty()) page.text(page.width_cm() / 2, layout.title_y, 0.5, kTitlePoints, Ink::text, title);
  std::string left_out_summary;
  for (int p = 0; p < 3; ++p) {
    const PanelKind& kind = kPanels[p];
    const PanelData& d = pass.panel[p];
    const Frame& f = layout.panel[p];
    const Shown shown = vertical_range(kind, d, options.limits[p], options.full_range);
    Axis x{window.low, window.high, ticks_for(window.low, window.high, std::max(2, static_cast<int>(f.width / 1.4))),
           p == 2, p == 2 ? (every > 1 ? "time (s); " + every_text + ": faster changes do not show" : "time (s)") : "",
           {}, {}, true, false};
    const bool values = d.line.extent().any;
    Axis y{shown.span.low, shown.span.high,
           ticks_for(shown.span.low, shown.span.high, std::max(2, static_cast<int>(f.height / 0.75))), values, "",
           {}, {}, true, false};
    page.axes(f, x, y);
    for (const std::vector<Point>& piece : d.line.pieces()) page.line(piece, kind.ink, 0.75);

    page.text(f.left, f.top - 0.27, 0.0, kLabelPoints, Ink::text, kind.caption);
    std::string note;
    const std::int64_t considered = windowed ? pass.rows_in_window : pass.rows;
    if (!values) {
      page.text(f.left + f.width / 2, f.top + f.height / 2, 0.5, kLabelPoints, Ink::grey, "no finite values");
    } else if (d.not_finite > 0) {
      note = integer_text(d.not_finite) + " of " + integer_text(considered) + " rows not finite";
      if (std::isfinite(d.first_not_finite)) note += ", from t = " + note_number(d.first_not_finite) + " s";
    }
    if (p == 0 && pass.times.low == pass.times.high) {
      // No span of time: a single instant, shown in the middle.
      note = (pass.rows == 1 ? "one row, at t = " : "all " + integer_text(pass.rows) + " rows at t = ") +
             note_number(pass.times.low) + " s" + (note.empty() ? "" : "; " + note);
    }
    if (!shown.left_out.empty()) {
      note = "off scale at the start: " + values_text(shown.left_out, "A") + (note.empty() ? "" : "; " + note);
      left_out_summary = "; the current's scale leaves out its start, " + values_text(shown.left_out, "A") +
                         " (--full-range shows it)";
    }
    if (!note.empty()) page.text(f.left + f.width, f.top - 0.27, 1.0, kNotePoints, Ink::grey, minus_signs(note));
  }
  if (const std::string problem = page.finish(); !problem.empty()) return fail(problem);

  std::string line = "plotted " + integer_text(windowed ? pass.rows_in_window : pass.rows);
  if (windowed) line += " of " + integer_text(pass.rows);
  line += pass.rows == 1 ? " row" : " rows";
  if (windowed) line += " (" + note_number(window.low) + " to " + note_number(window.high) + " s)";
  line += " of " + display(results) + " into " + display(picture);
  std::string skipped;
  for (int p = 0; p < 3; ++p)
    if (pass.panel[p].not_finite != 0)
      skipped += std::string(skipped.empty() ? "" : ", ") + kPanels[p].name + " " +
                 integer_text(pass.panel[p].not_finite);
  if (!skipped.empty()) line += "; not finite, so not drawn: " + skipped;
  if (every > 1) line += "; " + every_text;
  print(line + left_out_summary + "\n");
  return 0;
}

}  // namespace servosim::cli
