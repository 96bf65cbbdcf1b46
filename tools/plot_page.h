// A picture drawn with PLplot's Cairo drivers, for every kind of plot the
// host draws: the file (PNG, SVG or PDF) appears whole or not at all (drawn
// under a temporary name, then renamed), and the drawing is laid out in
// physical units, lengths in centimetres from the page's top left, text and
// lines in points, so that a picture keeps its proportions and its text
// stays readable at any size. A plot is built from frames (a box with plain
// number axes, its grid and titles), lines and points in a frame's
// coordinates, filled shapes, and text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plot_envelope.h"
#include "plot_options.h"
#include "plot_scale.h"

class plstream;

namespace servosim::cli {

// A box on the page, in centimetres from its top left corner.
struct Frame {
  double left, top, width, height;
};

// One axis of a frame: the range shown, the ticks and whether their
// numbers are written, the axis title (empty: none), grid lines at the
// ticks or not. With `marks`, the ticks are there instead (no minor
// ticks), each with its label: for the values of a grid, or a log axis
// drawn in the logarithms of its values; `ticks_out` points them out of
// the frame, on one side, for a frame filled with colour.
struct Axis {
  double low = 0.0, high = 1.0;
  Ticks ticks;
  bool numbers = true;
  std::string title;
  std::vector<double> marks;
  std::vector<std::string> mark_labels;
  bool grid = true;
  bool ticks_out = false;
};

// The colours a plot draws with.
enum class Ink { text, grid, blue, green, red, grey, white };

// Text sizes in points.
inline constexpr double kTitlePoints = 11.0, kLabelPoints = 8.5, kNotePoints = 7.5;

class Page {
 public:
  Page(std::filesystem::path picture, PictureFormat format, PictureSize size);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Starts the drawing. Returns an empty string, or the failure as
  // "<picture>: cannot write the picture: <reason>".
  std::string begin();

  double width_cm() const { return size_.width_cm; }
  double height_cm() const { return size_.height_cm; }

  // `frame` with its left and right edges on whole pixels of a PNG, so that
  // columns() counts the pixel columns inside it exactly.
  Frame aligned(Frame frame) const;
  // The columns a line across `frame` is reduced to (Envelope): one per
  // pixel in a PNG, four per point in SVG and PDF.
  int columns(const Frame& frame) const;

  // Draws the frame: grid, box, ticks, the numbers and titles of its axes;
  // the lines and points drawn next are in its coordinates, clipped to it.
  void axes(const Frame& frame, const Axis& x, const Axis& y);
  // The frame's coordinates alone, for what is drawn before its axes.
  void window(const Frame& frame, const Axis& x, const Axis& y);

  // A colour bar: `frame` filled from bottom to top with colour(v) for v
  // from z.low to z.high, boxed, with z's ticks, numbers and title on its
  // right.
  void colour_bar(const Frame& frame, const Axis& z, const std::function<Rgb(double)>& colour);

  // A line through `points` in the coordinates of the last frame, clipped
  // to it; a single point is drawn as a dot.
  void line(const std::vector<Point>& points, Ink ink, double points_wide);
  void line(const std::vector<Point>& points, Rgb colour, double points_wide);
  // A polygon filled with `colour`, in the coordinates of the last frame.
  void fill(const std::vector<Point>& corners, Rgb colour);
  // A marker `points_across` wide centred on `at`, in the coordinates of
  // the last frame, or (marker_cm) in cm from the page's top left.
  void marker(Point at, Marker shape, Rgb colour, double points_across);
  void marker_cm(Point at, Marker shape, Rgb colour, double points_across);

  // A rectangle in cm from the page's top left, filled, with a thin grey
  // edge when `edge`; a line through points in cm from the top left.
  void box_cm(double left, double top, double width, double height, Rgb colour, bool edge);
  void line_cm(const std::vector<Point>& points, Rgb colour, double points_wide);

  // Text centred in height on (x, y), in cm from the page's top left;
  // `just` 0 puts its left end there, 0.5 its middle, 1 its right end.
  void text(double x_cm, double y_cm, double just, double size_points, Ink ink, const std::string& text);

  // Ends the drawing and puts the picture in its place. Returns an empty
  // string or the failure.
  std::string finish();

  // The picture's file, which PLplot writes through a stream of ours.
  struct Output;

 private:
  double device_per_cm() const;  // pixels (PNG) or points (SVG, PDF) per cm
  double device(double points) const;     // device units for a length in points
  double plplot_mm(double points) const;  // PLplot's millimetres for a length in points
  void ink(Ink ink);
  void ink(Rgb colour);
  void on_page();  // the whole page as the viewport, in cm from its bottom left
  void marks(const Axis& axis, char side);  // 'b', 'l' or 'r' of the last frame
  void draw_line(const std::vector<Point>& points, double points_wide);
  void font(double size_points);
  void use(const Frame& frame);  // the frame as PLplot's viewport

  std::filesystem::path picture_;
  std::unique_ptr<Output> out_;
  PictureFormat format_;
  PictureSize size_;
  std::unique_ptr<plstream> pls_;
  Frame frame_{};  // the last frame and its axes
  Axis x_, y_;
  Ticks ticks_[2];  // for the tick labels
};

}  // namespace servosim::cli
