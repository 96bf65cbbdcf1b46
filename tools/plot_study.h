// The picture of a search, from the CSV of `servosim tune` or `servosim
// fit`: above, the objective (or cost) of each candidate in the order run,
// feasible ones in blue, the best so far as a red line; below, the
// candidates over the first two fields searched (over the one field and
// the objective when only one was), the infeasible in grey, the best as a
// red dot. Drawn on a Page (plot_page.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "plot_options.h"

namespace servosim::cli {

struct StudyPlot {
  std::filesystem::path results;  // tune.csv or fit.csv
  std::filesystem::path picture;
  PictureFormat format = PictureFormat::png;
  PictureSize size;
  std::string title;
};

// Whether a CSV header line is the one tune or fit writes.
bool is_study_header(std::string_view line);

// Reads the results, draws the picture and prints the summary line; or
// prints the failure in one line, writing nothing. Returns the exit status.
int plot_study(const StudyPlot& plot);

}  // namespace servosim::cli
