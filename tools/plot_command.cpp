// servosim plot [DIR] [-o FILE] [--from S] [--to S] [--title TEXT] [--size WxH]
//               [--displacement-range|--velocity-range|--current-range LOW HIGH] [--full-range]
// The options, read and checked here; the picture of the results table is
// plot_results.h's.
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

#ifdef SERVOSIM_HAVE_PLPLOT
#include "plot_results.h"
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

int plot(const PlotOptions& options) {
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
  return plot_results(p);
}

#endif

}  // namespace

void setup_plot(CLI::App& app, int& status) {
  struct Arguments {
    std::string dir, output, from, to, title, size;
    std::vector<std::string> range[3];
    bool full_range = false;
  };
  auto args = std::make_shared<Arguments>();
  CLI::App* sub = app.add_subcommand(
      "plot", "Draw DIR/OUT_M.xls: displacement, velocity and current against time, as PNG, SVG or PDF");
  sub->add_option("DIR", args->dir,
                  "Folder holding OUT_M.xls, or OUT_M.xls (or IN_FM.txt) itself (default: the current folder)");
  sub->add_option("-o,--output", args->output, "Picture to write, .png, .svg or .pdf (default: DIR/OUT_M.png)")
      ->type_name("FILE");
  CLI::Option* from =
      sub->add_option("--from", args->from, "Start of the time window (default: the first row)")->type_name("SECONDS");
  CLI::Option* to =
      sub->add_option("--to", args->to, "End of the time window (default: the last row)")->type_name("SECONDS");
  CLI::Option* title =
      sub->add_option("--title", args->title, "Title above the plot (default: DIR's name; \"\" for none)");
  CLI::Option* size = sub->add_option("--size", args->size,
                                      "Picture size in pixels, or with cm, mm or in: 1600x1200, 16x12cm (default "
                                      "1200x1050 = 16x14cm; 75 pixels per cm)")
                          ->type_name("WxH");
  const char* names[3] = {"--displacement-range", "--velocity-range", "--current-range"};
  const char* units[3] = {"mm", "mm/s", "A"};
  CLI::Option* range[3];
  for (int p = 0; p < 3; ++p)
    range[p] = sub->add_option(names[p], args->range[p],
                               std::string("The panel's vertical limits, low and high (") + units[p] +
                                   "): two numbers, or LOW,HIGH")
                   ->expected(2)
                   ->delimiter(',')
                   ->type_name("LIMIT");
  sub->add_flag("--full-range", args->full_range,
                "Scale the current to all its values (by default a first step far beyond the rest is left out)");
  sub->footer(
      "Reads the results table DIR/OUT_M.xls and writes one picture, whole or not at all: displacement,\n"
      "velocity and the control current (drawn as the steps it is held in) in three panels over a shared time\n"
      "axis, titled with the folder's name. The type follows the name: .png, .svg or .pdf. The current's scale\n"
      "leaves out a first step far beyond the rest (the derivative kick of the first period), with a note.\n"
      "Each line is reduced to the first, lowest, highest and last value of every pixel column, the same\n"
      "envelope a plot of every row shows, so a table of any length takes the same memory; on a terminal a\n"
      "plot longer than a second shows how much it has read. Prints one summary line on stdout.\n"
      "\n"
      "Examples:\n"
      "  servosim plot examples/limit-cycle -o limit-cycle.pdf\n"
      "  servosim plot examples/offset-mode --to 0.05 --current-range -0.5 0.5 --size 16x10cm\n"
      "\n"
      "Exit status: 0 on success; 1 on a failure (one line on stderr, no picture).");
  sub->callback([=, &status] {
#ifndef SERVOSIM_HAVE_PLPLOT
    // Said before anything about the options.
    status = plot({});
    return;
#endif
    const CaseFolder folder = case_folder(args->dir, {kResultsFileName, kParamFileName});
    if (!folder.problem.empty()) {
      status = fail(folder.problem);
      return;
    }
    PlotOptions o;
    o.dir = folder.dir;
    if (!args->output.empty()) o.output = path_from_argument(args->output);
    const auto bad = [&](const char* option, const std::string& problem) {
      status = fail(std::string("plot: ") + option + ": " + problem + " (servosim plot --help shows its usage)");
    };
    double value = 0.0;
    if (from->count() > 0) {
      if (std::string p = read_number(args->from, value); !p.empty()) return bad("--from", p);
      o.from = value;
    }
    if (to->count() > 0) {
      if (std::string p = read_number(args->to, value); !p.empty()) return bad("--to", p);
      o.to = value;
    }
    if (o.from && o.to && !(*o.from < *o.to))
      return bad("--from", "the window must start before it ends (--to " + args->to + ")");
    if (title->count() > 0) o.title = args->title;
    if (size->count() > 0)
      if (std::string p = read_size(args->size, o.size); !p.empty()) return bad("--size", p);
    for (int p = 0; p < 3; ++p) {
      if (range[p]->count() == 0) continue;
      Limits l{};
      if (std::string problem = read_limits(args->range[p][0], args->range[p][1], l.low, l.high); !problem.empty())
        return bad(names[p], problem);
      o.limits[p] = l;
    }
    o.full_range = args->full_range;
    status = plot(o);
  });
}

}  // namespace servosim::cli
