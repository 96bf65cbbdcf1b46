// The picture of a results table: displacement, velocity and the control
// current against time, in three panels over a shared time axis, drawn on
// a Page (plot_page.h) from one pass over the rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plot_options.h"

namespace servosim::cli {

struct ResultsPlot {
  std::filesystem::path results;  // the results table
  std::filesystem::path picture;
  PictureFormat format = PictureFormat::png;
  PictureSize size;
  std::string title;               // empty: none
  std::optional<double> from, to;  // the time window, s
  std::optional<Limits> limits[3];  // displacement, velocity, current
  bool full_range = false;          // the current's scale takes in its start
};

// Draws the picture and prints the summary line; or prints the failure in
// one line. Returns the exit status.
int plot_results(const ResultsPlot& plot);

}  // namespace servosim::cli
