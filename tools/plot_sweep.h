// The pictures of a sweep's results, drawn on a Page (plot_page.h): a heat
// map of a metric over two varied fields, with a colour bar and the cells
// without a value in colours of their own, named in a legend; or a metric
// against one field, a line for each combination of the other varied
// fields (a point for each case when the cases form no grid).
#pragma once

#include <filesystem>
#include <string>

#include "plot_options.h"
#include "sweep_view.h"

namespace servosim::cli {

struct SweepPlot {
  std::filesystem::path results;  // the sweep's CSV
  std::filesystem::path picture;
  PictureFormat format = PictureFormat::png;
  PictureSize size;
  std::string title;  // empty: none
  SweepRequest request;
};

// Reads the results, draws the picture and prints the summary line; or
// prints the failure in one line, writing nothing. Returns the exit status.
int plot_sweep(const SweepPlot& plot);

}  // namespace servosim::cli
