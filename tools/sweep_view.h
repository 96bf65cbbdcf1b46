// What a picture of a sweep's results shows, worked out before anything is
// drawn: the cases chosen (--where), and either a heat map (one column
// against another, a third as colour: a cell at every pair of their values,
// one case in each) or a plot of one column against another (a line for
// each combination of the other varied fields when the cases form a grid,
// else a point for each case). Every mistake is found here, so that a
// picture is begun only when it can be finished. No drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plot_envelope.h"
#include "plot_options.h"
#include "sweep_results.h"

namespace servosim::cli {

// The columns and choices as the user typed them.
struct SweepRequest {
  std::string x, y, z;  // column names; y and z may be empty
  // --where NAME=V1,V2,...: only the cases whose NAME is one of the values.
  struct Where {
    std::string text;  // as given, for messages
    std::string name;
    std::vector<std::string> values;
  };
  std::vector<Where> where;
  bool log_x = false, log_y = false, log_z = false;
  std::optional<Limits> range;  // of z in a heat map, else of y
};

// Adds `--where NAME=V1,V2,...` as given (`text`) to `r`: the empty
// string, or what is wrong with it (no value, an empty one, a second
// --where for the same field, whatever its spelling).
std::string add_where(const std::string& text, SweepRequest& r);

// Why a case has no value to show: a metric the run gave none ("never" for
// settle_s, "none" for the others), or a run that was not finite.
// has_value: the case has one.
enum class NoValue : unsigned char { has_value, never, none, not_finite };
inline constexpr NoValue kNoValues[] = {NoValue::never, NoValue::none, NoValue::not_finite};
const char* no_value_name(NoValue why);

// An axis of a picture: the column, a log scale or not, and for the values
// of a grid, the values themselves in increasing order.
struct ViewAxis {
  SweepColumn column;
  bool log = false;
  std::vector<double> grid;  // empty: not drawn at the grid's values
  bool even = false;         // the grid's values in even steps (in logarithms for a log axis)
};

struct HeatMap {
  ViewAxis x, y, z;
  // The value of the case at (x.grid[i], y.grid[j]): cells[j * nx + i];
  // NaN with why[] saying why.
  std::vector<double> cells;
  std::vector<NoValue> why;
};

struct Curve {
  std::string label;          // "KD = 0.05"; empty for a single line
  std::vector<Point> points;  // in increasing x; a NaN y breaks the line
};

struct LinePlot {
  ViewAxis x, y;
  bool points = false;  // one point a case, not lines
  std::vector<Curve> curves;
  std::string by;  // the fields the lines are for: "KD", "KD and NSTEP"; empty for one
};

struct SweepView {
  bool heat = false;
  HeatMap heat_map;
  LinePlot lines;
  std::int64_t cases = 0;           // in the file
  std::int64_t chosen = 0;          // by --where
  std::int64_t without_x = 0;       // chosen cases left out for want of an x (or heat-map y) value
  std::int64_t no_value[4] = {};    // shown cases without a value, by NoValue
  std::string where;                // "NSTEP 4000", for the summary; empty without --where
};

// Reads the rows of `results` (open) that the request needs and works out
// the view. Returns an empty string or the failure, "<file>: <reason>".
std::string make_view(SweepResults& results, const std::string& file, const SweepRequest& request,
                      SweepView& view);

// The largest number of lines told apart by colour and legend.
inline constexpr int kMostLines = 12;

}  // namespace servosim::cli
