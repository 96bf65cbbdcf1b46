// servosim plot [DIR] [-o FILE]
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "engine.h"
#include "platform.h"
#include "report.h"

#ifdef SERVOSIM_HAVE_PLPLOT
#include <plstream.h>

#include <algorithm>
#include <cmath>

#include "results_table.h"
#endif

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

struct PlotOptions {
  fs::path dir;
  std::optional<fs::path> output;  // default dir/OUT_M.png
};

#ifndef SERVOSIM_HAVE_PLPLOT

int plot(const PlotOptions&) {
  return fail(
      "plot: this servosim was built without PLplot; install libplplot-dev and plplot-driver-cairo "
      "(scripts/bootstrap.sh does), then configure and build again");
}

#else

// The picture being written (under its temporary name), for PLplot's exit
// handler.
std::string g_picture;
fs::path g_temporary;

// PLplot ends the process on a fatal error: say so in the usual form and
// leave no half-written picture.
int on_plplot_exit(const char* message) {
  remove_file(g_temporary);
  fail(g_picture + ": cannot draw the plot: " + (message != nullptr ? message : "PLplot failed"));
  return 1;
}

struct Series {
  const char* title;
  const char* label;
  int colour;
  std::vector<double> value;
  std::size_t skipped = 0;
};

// Colour map 0 entries used here.
enum Colour { kBackground = 0, kInk = 1, kGrid = 2, kBlue = 3, kGreen = 4, kRed = 5 };

struct Range {
  double low = 0.0, high = 0.0;
  bool any = false;
  void add(double v) {
    if (!any) low = high = v;
    low = std::min(low, v), high = std::max(high, v);
    any = true;
  }
  // Never empty: a flat line gets room around it.
  void widen(double margin) {
    if (!any) low = 0.0, high = 1.0;
    if (high - low <= 0.0) {
      const double pad = low == 0.0 ? 1.0 : std::fabs(low) * 0.1;
      low -= pad, high += pad;
    }
    const double pad = (high - low) * margin;
    low -= pad, high += pad;
  }
};

// Draws the finite runs of (t, v) as lines; a lone finite point as a dot.
void draw_finite(plstream& pls, const std::vector<double>& t, const std::vector<double>& v) {
  std::vector<PLFLT> x, y;
  const auto flush = [&] {
    if (x.size() == 1) pls.poin(1, x.data(), y.data(), 1);
    if (x.size() > 1) pls.line(static_cast<PLINT>(x.size()), x.data(), y.data());
    x.clear(), y.clear();
  };
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (std::isfinite(t[k]) && std::isfinite(v[k])) {
      x.push_back(t[k]), y.push_back(v[k]);
    } else {
      flush();
    }
  }
  flush();
}

std::string lower_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

int plot(const PlotOptions& options) {
  const fs::path results = options.dir / kResultsFileName;
  const fs::path picture = options.output ? *options.output : options.dir / "OUT_M.png";
  const std::string ext = lower_extension(picture);
  const char* device = ext == ".png" ? "pngcairo" : ext == ".svg" ? "svgcairo" : nullptr;
  if (device == nullptr)
    return fail(display(picture) + ": cannot tell the picture type: use a name ending in .png or .svg");

  std::vector<double> t;
  Series series[3] = {{"Displacement", "displacement (mm)", kBlue, {}},
                      {"Velocity", "velocity (mm/s)", kGreen, {}},
                      {"Control current", "current (A)", kRed, {}}};
  const std::string problem = read_results(results, [&](const ResultsRow& row) {
    t.push_back(row.value[0]);
    series[0].value.push_back(row.value[1]);
    series[1].value.push_back(row.value[3]);
    series[2].value.push_back(row.value[2]);
  });
  if (!problem.empty()) return fail(problem);
  if (t.empty()) return fail(display(results) + ": the results table has no rows");

  Range time;
  for (double v : t)
    if (std::isfinite(v)) time.add(v);
  time.widen(0.0);
  Range range[3];
  for (int p = 0; p < 3; ++p) {
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (std::isfinite(t[k]) && std::isfinite(series[p].value[k]))
        range[p].add(series[p].value[k]);
      else
        ++series[p].skipped;
    }
    range[p].widen(0.06);
  }

  // PLplot reports a file it cannot open by ending the process; find out
  // first, with the usual message.
  errno = 0;
  // The picture is drawn under a temporary name, which takes the picture's
  // name only once complete.
  WholeFile probe;
  if (const int error = probe.open(picture); error != 0)
    return fail(display(picture) + ": cannot write the picture: " + error_text(error));
  probe.discard();

  g_picture = display(picture);
  g_temporary = WholeFile::temporary_for(picture);
  const std::string temporary = display(g_temporary);
  {
    plstream pls;
    pls.sexit(on_plplot_exit);
    pls.sdev(device);
    pls.sfnam(temporary.c_str());
    pls.spage(0.0, 0.0, 1200, 1050, 0, 0);
    pls.scolbg(255, 255, 255);
    pls.scol0(kInk, 0, 0, 0);
    pls.scol0(kGrid, 215, 215, 215);
    pls.scol0(kBlue, 0, 84, 166);
    pls.scol0(kGreen, 0, 128, 64);
    pls.scol0(kRed, 192, 32, 32);
    pls.init();
    pls.adv(0);
    pls.schr(0.0, 0.72);

    const double left = 0.115, right = 0.95;
    const double bottoms[3] = {0.675, 0.385, 0.095};
    const double height = 0.235;
    for (int p = 0; p < 3; ++p) {
      const bool last = p == 2;
      pls.vpor(left, right, bottoms[p], bottoms[p] + height);
      pls.wind(time.low, time.high, range[p].low, range[p].high);
      pls.width(1.0);
      pls.col0(kGrid);
      pls.box("g", 0.0, 0, "g", 0.0, 0);
      pls.col0(kInk);
      pls.box(last ? "bcnst" : "bcst", 0.0, 0, "bcnstv", 0.0, 0);
      pls.mtex("t", 1.0, 0.0, 0.0, series[p].title);
      pls.mtex("l", 5.4, 0.5, 0.5, series[p].label);
      if (last) pls.mtex("b", 3.2, 0.5, 0.5, "time (s)");
      if (p == 0) {
        pls.schr(0.0, 0.85);
        pls.mtex("t", 2.2, 0.5, 0.5, ("servosim: " + display(results)).c_str());
        pls.schr(0.0, 0.72);
      }
      pls.col0(series[p].colour);
      pls.width(1.6);
      draw_finite(pls, t, series[p].value);
    }
  }

  std::error_code ec;
  if (fs::file_size(g_temporary, ec) == 0 || ec) {
    remove_file(g_temporary);
    return fail(display(picture) + ": cannot draw the plot: PLplot wrote nothing");
  }
  if (const int error = finish_file(g_temporary, picture); error != 0)
    return fail(display(picture) + ": cannot write the picture: " + error_text(error));

  std::string line = "plotted " + integer_text(static_cast<std::int64_t>(t.size())) + " rows of " +
                     display(results) + " into " + display(picture);
  std::string skipped;
  for (const Series& s : series)
    if (s.skipped != 0)
      skipped += std::string(skipped.empty() ? "" : ", ") + s.label + " " +
                 integer_text(static_cast<std::int64_t>(s.skipped));
  if (!skipped.empty()) line += "; not finite, so not drawn: " + skipped;
  line += "\n";
  print(line);
  return 0;
}

#endif

}  // namespace

void setup_plot(CLI::App& app, int& status) {
  struct Arguments {
    std::string dir, output;
  };
  auto args = std::make_shared<Arguments>();
  CLI::App* sub = app.add_subcommand("plot", "Draw DIR/OUT_M.xls: displacement, velocity and current against time");
  sub->add_option("DIR", args->dir, "Folder holding OUT_M.xls (default: the current folder)");
  sub->add_option("-o,--output", args->output, "Picture to write, .png or .svg (default: DIR/OUT_M.png)");
  sub->callback([args, &status] {
    PlotOptions o;
    o.dir = path_from_argument(args->dir);
    if (!args->output.empty()) o.output = path_from_argument(args->output);
    status = plot(o);
  });
}

}  // namespace servosim::cli
