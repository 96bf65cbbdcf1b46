// servosim plot [DIR] [-o FILE] [--from S] [--to S] [--title TEXT] [--size WxH]
//               [--displacement-range|--velocity-range|--current-range LOW HIGH] [--full-range]
// servosim plot FILE.csv --x FIELD --y METRIC | --y FIELD --z METRIC [--where NAME=VALUES]...
//               [--log-x] [--log-y] [--log-z] [--range LOW HIGH] [-o FILE] [--title TEXT] [--size WxH]
// The options, read and checked here; the picture of a results table is
// plot_results.h's, those of a sweep's results plot_sweep.h's.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_path.h"
#include "commands.h"
#include "engine.h"
#include "platform.h"
#include "plot_options.h"
#include "report.h"

#include "sweep_view.h"

#ifdef SERVOSIM_HAVE_PLPLOT
#include "plot_results.h"
#include "plot_study.h"
#include "plot_sweep.h"
#endif

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

struct PlotOptions {
  fs::path dir;
  std::optional<fs::path> output;  // default dir/OUT_M.png
  std::optional<double> from, to;  // the time window, s
  std::optional<std::string> title;
  PictureSize size;
  std::optional<Limits> limits[3];  // displacement, velocity, current
  bool full_range = false;
  // A sweep's results instead of a results table.
  std::optional<fs::path> sweep;
  // With `sweep`: the CSV of tune or fit, drawn as the picture of its search.
  bool study = false;
  SweepRequest request;
};

#ifndef SERVOSIM_HAVE_PLPLOT

int plot(const PlotOptions&) {
#ifdef _WIN32
  return fail(
      "plot: this servosim.exe has no plotting: the Windows build is made without PLplot. Draw OUT_M.xls with "
      "servosim plot on Linux, or open it in a spreadsheet");
#else
  return fail(
      "plot: this servosim was built without PLplot; install libplplot-dev and plplot-driver-cairo "
      "(scripts/bootstrap.sh does), then configure and build again");
#endif
}

#else

// The picture of a sweep's results: FILE.png beside FILE.csv by default,
// titled with the file's name, or its folder's for a sweep.csv.
int plot_sweep_results(const PlotOptions& options) {
  SweepPlot p;
  p.results = *options.sweep;
  p.picture = options.output ? *options.output : fs::path(p.results).replace_extension(".png");
  const std::optional<PictureFormat> format = picture_format(p.picture);
  if (!format)
    return fail(display(p.picture) + ": cannot tell the picture type: use a name ending in .png, .svg or .pdf");
  p.format = *format;
  p.size = options.size;
  if (options.title) {
    p.title = *options.title;
  } else {
    std::string name = display(p.results.filename());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.title = name == kSweepResultsName ? folder_title(p.results.parent_path()) : display(p.results.stem());
  }
  p.request = options.request;
  if (const std::string e = output_is_input(p.picture, {p.results}); !e.empty()) return fail(e);
  return plot_sweep(p);
}

// The picture of the search of tune or fit: FILE.png beside FILE.csv.
int plot_study_results(const PlotOptions& options) {
  StudyPlot p;
  p.results = *options.sweep;
  p.picture = options.output ? *options.output : fs::path(p.results).replace_extension(".png");
  const std::optional<PictureFormat> format = picture_format(p.picture);
  if (!format)
    return fail(display(p.picture) + ": cannot tell the picture type: use a name ending in .png, .svg or .pdf");
  p.format = *format;
  p.size = options.size;
  p.title = options.title ? *options.title : display(p.results.stem());
  if (const std::string e = output_is_input(p.picture, {p.results}); !e.empty()) return fail(e);
  return plot_study(p);
}

int plot(const PlotOptions& options) {
  if (options.study) return plot_study_results(options);
  if (options.sweep) return plot_sweep_results(options);
  ResultsPlot p;
  p.results = options.dir / kResultsFileName;
  p.picture = options.output ? *options.output : options.dir / "OUT_M.png";
  const std::optional<PictureFormat> format = picture_format(p.picture);
  if (!format)
    return fail(display(p.picture) + ": cannot tell the picture type: use a name ending in .png, .svg or .pdf");
  p.format = *format;
  p.size = options.size;
  p.title = options.title ? *options.title : folder_title(options.dir);
  p.from = options.from, p.to = options.to;
  for (int k = 0; k < 3; ++k) p.limits[k] = options.limits[k];
  p.full_range = options.full_range;
  if (const std::string e = output_is_input(p.picture, {p.results, options.dir / kParamFileName}); !e.empty())
    return fail(e);
  return plot_results(p);
}

#endif

// The words of the command line, as given.
struct PlotArguments {
  std::string dir, output, from, to, title, size;
  std::vector<std::string> range[3];
  bool full_range = false;
  std::string x, y, z;
  std::vector<std::string> where, limits;
  bool log_x = false, log_y = false, log_z = false;
};

// The parser's options, to ask which were given.
struct PlotFlags {
  CLI::Option *from, *to, *title, *size, *range[3], *full_range;
  CLI::Option *x, *y, *z, *where, *log_x, *log_y, *log_z, *limits;
};

const char* const kRangeNames[3] = {"--displacement-range", "--velocity-range", "--current-range"};

// The line a misused option fails with.
std::string usage_problem(const std::string& option, const std::string& problem) {
  return "plot: " + option + ": " + problem + " (servosim plot --help shows its usage)";
}

// What is drawn: a sweep's results (FILE.csv, or with a sweep's options the
// folder of its sweep.csv) into `o.sweep`, else the folder of a results
// table into `o.dir`. Returns the line to fail with, or "".
std::string choose_input(const PlotArguments& a, const PlotFlags& f, PlotOptions& o) {
  CLI::Option* sweep_only[] = {f.x, f.y, f.z, f.where, f.log_x, f.log_y, f.log_z, f.limits};
  CLI::Option* asked = nullptr;
  for (CLI::Option* option : sweep_only)
    if (option->count() > 0 && asked == nullptr) asked = option;
  if (names_sweep_results(a.dir)) {
    o.sweep = path_from_argument(a.dir);
  } else if (asked != nullptr) {
    const CaseFolder folder = case_folder(a.dir, {kResultsFileName, kParamFileName});
    if (!folder.problem.empty() || path_from_argument(a.dir) != folder.dir)
      return usage_problem(asked->get_name(), "is for a sweep's results: give FILE.csv or the folder of its " +
                                                  std::string(kSweepResultsName) + ", not " +
                                                  display(path_from_argument(a.dir)));
    o.sweep = folder.dir / kSweepResultsName;
  } else {
    const CaseFolder folder = case_folder(a.dir, {kResultsFileName, kParamFileName});
    if (!folder.problem.empty()) return folder.problem;
    o.dir = folder.dir;
  }
  return "";
}

#ifdef SERVOSIM_HAVE_PLPLOT
// Whether FILE.csv is the CSV of tune or fit, by its first line.
bool names_study(const fs::path& file) {
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return false;
  char line[4096];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return read && is_study_header(line);
}

// The search of tune or fit: none of a results table's options. Returns
// the line to fail with, or "".
std::string read_study_request(const PlotFlags& f, const PlotOptions& o) {
  CLI::Option* table_only[] = {f.from, f.to, f.range[0], f.range[1], f.range[2], f.full_range};
  for (CLI::Option* option : table_only)
    if (option->count() > 0)
      return usage_problem(option->get_name(),
                           "is for a results table; " + display(*o.sweep) + " is the search of tune or fit");
  return "";
}
#endif

// A sweep's picture: none of a results table's options, --x with --y (and
// --z for a heat map), the --where choices, the scales and --range, into
// `o.request`. Returns the line to fail with, or "".
std::string read_sweep_request(const PlotArguments& a, const PlotFlags& f, PlotOptions& o) {
  CLI::Option* table_only[] = {f.from, f.to, f.range[0], f.range[1], f.range[2], f.full_range};
  for (CLI::Option* option : table_only)
    if (option->count() > 0)
      return usage_problem(option->get_name(),
                           "is for a results table; " + display(*o.sweep) + " is a sweep's results");
  SweepRequest& r = o.request;
  r.x = a.x, r.y = a.y, r.z = a.z;
  r.log_x = a.log_x, r.log_y = a.log_y, r.log_z = a.log_z;
  if (f.x->count() == 0)
    return usage_problem("--x", "a sweep's results are drawn with --x FIELD --y METRIC, or --x FIELD --y FIELD --z "
                                "METRIC for a heat map");
  if (f.z->count() > 0 && f.y->count() == 0)
    return usage_problem("--z " + r.z, "needs --y: a heat map is --x FIELD --y FIELD --z METRIC; " + r.z +
                                           " against " + r.x + " is --x " + r.x + " --y " + r.z);
  if (f.y->count() == 0)
    return usage_problem("--x " + r.x, "needs the metric to draw: --y METRIC for it against " + r.x +
                                           ", or --y FIELD --z METRIC for a heat map");
  if (f.log_z->count() > 0 && f.z->count() == 0) return usage_problem("--log-z", "is for a heat map's colours (--z)");
  for (const std::string& text : a.where)
    if (std::string p = add_where(text, r); !p.empty()) return usage_problem("--where " + text, p);
  if (f.limits->count() > 0) {
    Limits l{};
    if (std::string p = read_limits(a.limits[0], a.limits[1], l.low, l.high); !p.empty())
      return usage_problem("--range", p);
    r.range = l;
  }
  return "";
}

// The picture's title and size, and a results table's time window, panel
// limits and --full-range. Returns the line to fail with, or "".
std::string read_picture_options(const PlotArguments& a, const PlotFlags& f, PlotOptions& o) {
  double value = 0.0;
  if (f.from->count() > 0) {
    if (std::string p = read_number(a.from, value); !p.empty()) return usage_problem("--from", p);
    o.from = value;
  }
  if (f.to->count() > 0) {
    if (std::string p = read_number(a.to, value); !p.empty()) return usage_problem("--to", p);
    o.to = value;
  }
  if (o.from && o.to && !(*o.from < *o.to))
    return usage_problem("--from", "the window must start before it ends (--to " + a.to + ")");
  if (f.title->count() > 0) o.title = a.title;
  if (f.size->count() > 0)
    if (std::string p = read_size(a.size, o.size); !p.empty()) return usage_problem("--size", p);
  for (int p = 0; p < 3; ++p) {
    if (f.range[p]->count() == 0) continue;
    Limits l{};
    if (std::string problem = read_limits(a.range[p][0], a.range[p][1], l.low, l.high); !problem.empty())
      return usage_problem(kRangeNames[p], problem);
    o.limits[p] = l;
  }
  o.full_range = a.full_range;
  return "";
}

// The options read and checked, then the picture drawn.
int plot_command(const PlotArguments& a, const PlotFlags& f) {
  PlotOptions o;
  if (!a.output.empty()) o.output = path_from_argument(a.output);
  std::string e = choose_input(a, f, o);
#ifdef SERVOSIM_HAVE_PLPLOT
  // The CSV of tune or fit, named without a sweep's options.
  CLI::Option* sweep_only[] = {f.x, f.y, f.z, f.where, f.log_x, f.log_y, f.log_z, f.limits};
  const bool plain = std::none_of(std::begin(sweep_only), std::end(sweep_only),
                                  [](CLI::Option* option) { return option->count() > 0; });
  if (e.empty() && o.sweep && plain && names_study(*o.sweep)) {
    o.study = true;
    e = read_study_request(f, o);
  }
#endif
  if (e.empty() && o.sweep && !o.study) e = read_sweep_request(a, f, o);
  if (e.empty()) e = read_picture_options(a, f, o);
  if (!e.empty()) return fail(e);
  return plot(o);
}

}  // namespace

void setup_plot(CLI::App& app, int& status) {
  auto args = std::make_shared<PlotArguments>();
  CLI::App* sub = app.add_subcommand(
      "plot",
      "Draw DIR/OUT_M.xls against time, or a sweep's results FILE.csv (a heat map, a metric against a field), as "
      "PNG, SVG or PDF");
  sub->add_option("DIR", args->dir,
                  "Folder holding OUT_M.xls, or OUT_M.xls (or IN_FM.txt) itself, or a sweep's results FILE.csv "
                  "(default: the current folder)");
  sub->add_option("-o,--output", args->output,
                  "Picture to write, .png, .svg or .pdf (default: DIR/OUT_M.png; for FILE.csv, FILE.png)")
      ->type_name("FILE");
  CLI::Option* from =
      sub->add_option("--from", args->from, "Start of the time window (default: the first row)")->type_name("SECONDS");
  CLI::Option* to =
      sub->add_option("--to", args->to, "End of the time window (default: the last row)")->type_name("SECONDS");
  CLI::Option* title =
      sub->add_option("--title", args->title,
                      "Title above the plot (default: DIR's name; FILE's, or its folder's for a sweep.csv; \"\" for "
                      "none)");
  CLI::Option* size = sub->add_option("--size", args->size,
                                      "Picture size in pixels, or with cm, mm or in: 1600x1200, 16x12cm (default "
                                      "1200x1050 = 16x14cm; 75 pixels per cm)")
                          ->type_name("WxH");
  const char* units[3] = {"mm", "mm/s", "A"};
  CLI::Option* range[3];
  for (int p = 0; p < 3; ++p)
    range[p] = sub->add_option(kRangeNames[p], args->range[p],
                               std::string("The panel's vertical limits, low and high (") + units[p] +
                                   "): two numbers, or LOW,HIGH")
                   ->expected(2)
                   ->delimiter(',')
                   ->type_name("LIMIT");
  CLI::Option* full_range = sub->add_flag(
      "--full-range", args->full_range,
      "Scale the current to all its values (by default a first step far beyond the rest is left out)");
  CLI::Option* x = sub->add_option("--x", args->x, "A sweep's results: the column across (a varied field, "
                                                    "without regard to case: kp, y[0])")
                       ->type_name("FIELD");
  CLI::Option* y = sub->add_option("--y", args->y,
                                   "A sweep's results: the metric against --x (settle_s), or with --z the field up a "
                                   "heat map")
                       ->type_name("COLUMN");
  CLI::Option* z =
      sub->add_option("--z", args->z, "A sweep's results: the metric a heat map's colours show")->type_name("METRIC");
  CLI::Option* where = sub->add_option("--where", args->where,
                                       "A sweep's results: only the cases whose NAME takes one of the values (as "
                                       "labelled: 0.0158 for 0.0158113883008419); give one --where per field")
                           ->type_name("NAME=VALUES")
                           ->allow_extra_args(false);
  CLI::Option* log_x = sub->add_flag("--log-x", args->log_x,
                                     "A sweep's results: a log scale across (taken anyway for values in geometric "
                                     "steps)");
  CLI::Option* log_y = sub->add_flag("--log-y", args->log_y, "A sweep's results: a log scale up");
  CLI::Option* log_z =
      sub->add_flag("--log-z", args->log_z, "A sweep's results: a log scale of the heat map's colours");
  CLI::Option* limits = sub->add_option("--range", args->limits,
                                        "A sweep's results: the limits of the value drawn, low and high: the colour "
                                        "bar's (--z), or the vertical axis's")
                            ->expected(2)
                            ->delimiter(',')
                            ->type_name("LIMIT");
  sub->footer(
      "Reads the results table DIR/OUT_M.xls and writes one picture, whole or not at all: displacement,\n"
      "velocity and the control current (drawn as the steps it is held in) in three panels over a shared time\n"
      "axis, titled with the folder's name. The type follows the name: .png, .svg or .pdf. The current's scale\n"
      "leaves out a first step far beyond the rest (the derivative kick of the first period), with a note.\n"
      "Each line is reduced to the first, lowest, highest and last value of every pixel column, the same\n"
      "envelope a plot of every row shows, so a table of any length takes the same memory; on a terminal a\n"
      "plot longer than a second shows how much it has read. Prints one summary line on stdout.\n"
      "\n"
      "A sweep's results FILE.csv (or DIR with --x: DIR/sweep.csv) give FILE.png: with --x FIELD --y FIELD\n"
      "--z METRIC a heat map, a cell at every pair of the two fields' values, one case each, coloured on a\n"
      "colour bar (viridis; cells without a value in grey, \"never\" or \"none\", and red, \"not finite\",\n"
      "named above it; each cell's value written in it where it fits); with --x FIELD --y METRIC the metric\n"
      "against the field, a line for each combination of the other fields varied, or a point for each case\n"
      "when they form no grid (random samples). Fields in geometric steps get a log axis. Other fields that\n"
      "vary are chosen with --where.\n"
      "\n"
      "The CSV of tune or fit gives the picture of its search: each candidate's objective (or cost) in the\n"
      "order run with the best so far, and the candidates over the first two fields searched; for fit, with\n"
      "fitted/trace.csv beside it, the trace and the fitted run as well.\n"
      "\n"
      "Examples:\n"
      "  servosim plot examples/limit-cycle -o limit-cycle.pdf\n"
      "  servosim plot examples/offset-mode --to 0.05 --current-range -0.5 0.5 --size 16x10cm\n"
      "  servosim plot study.csv --x OFS --y KD --z settle_s -o settle.svg\n"
      "  servosim plot study.csv --x kd --y hunt_hz --where OFS=0,100\n"
      "  servosim plot examples/limit-cycle/tune.csv\n"
      "\n"
      "Exit status: 0 on success; 1 on a failure (one line on stderr, no picture).");
  const PlotFlags f{from, to, title, size, {range[0], range[1], range[2]}, full_range,
                    x, y, z, where, log_x, log_y, log_z, limits};
  sub->callback([=, &status] {
#ifndef SERVOSIM_HAVE_PLPLOT
    // Said before anything about the options.
    status = plot({});
    return;
#endif
    status = plot_command(*args, f);
  });
}

}  // namespace servosim::cli
