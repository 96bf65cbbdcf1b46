// Scales for the plots, apart from drawing them: the range an axis shows,
// its ticks and their labels as plain numbers, and the choice that keeps a
// start-up kick from setting a panel's scale; log axes, values as labels,
// and the colour scale of a heat map. Locale-free.
#pragma once

#include <string>
#include <vector>

#include "plot_envelope.h"

namespace servosim::cli {

// The ticks of an axis: major ticks every `step` (1, 2 or 5 times a power
// of ten), `subdivisions` minor intervals between two of them, labels with
// `decimals` digits after the point.
struct Ticks {
  double step = 1.0;
  int subdivisions = 5;
  int decimals = 0;
};

// Ticks for [low, high] (low < high, finite) with at most `most` intervals
// between major ticks, and at least two major ticks within the range.
Ticks ticks_for(double low, double high, int most);

// A tick's label as a plain number: "0.25", "12500", "-0.5"; never an
// exponent, never "-0".
std::string tick_label(double value, const Ticks& ticks);

// The widest of the labels of the ticks within [low, high], in characters.
int widest_label(double low, double high, const Ticks& ticks);

// A value for a note: four significant digits, "-12.04", "0.0005",
// "2.5e+06".
std::string note_number(double value);

// `text` with the minus sign U+2212 for each '-' that starts a number, for
// text in a picture.
std::string minus_signs(const std::string& text);

// The range an axis shows for values spanning `e`: `margin` times the span
// added on each side; a single value gets room around it; no values give
// [-1, 1].
struct Span {
  double low, high;
};
Span shown_span(const Extent& e, double margin);

// Whether the values at the start of a series (`start`: the first rows)
// are left out of its scale: when they lie outside the rest and taking
// them in would leave the rest (which must span some range) less than half
// the panel's height. A kick of -12 A before a signal of +-0.3 A is left
// out; a start within or near the rest is not.
bool leave_out_start(const Extent& rest, const Extent& start);

// A value rounded to `digits` significant digits, as the shortest text of
// that rounded value: 0.0158113883 at 3 is "0.0158", 4000 is "4000",
// 1.23456e-07 is "1.23e-07".
std::string value_label(double value, int digits);

// Labels for the values of an axis: the fewest significant digits, 3 or
// more, that tell every two of them apart.
std::vector<std::string> value_labels(const std::vector<double>& values);

// The major ticks of a log axis over [low, high] (0 < low < high): the
// values 1, 2 and 5 times a power of ten, or the powers of ten alone when
// those give more than `most`; at least two ticks, so over a narrow range
// (where neither gives two) the ticks of a linear axis.
std::vector<double> log_ticks(double low, double high, int most);

// A colour as 8-bit sRGB.
struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The perceptual colour map viridis, from dark blue-violet at 0 through
// blue and green to yellow at 1 (matplotlib's, interpolated between 17 of
// its colours); `f` outside [0, 1] takes the nearer end.
Rgb viridis(double f);

// Colours that tell lines apart, also to most colour-blind eyes: Okabe and
// Ito's palette without its yellow, which is too light on white. Line k
// takes colour k mod 7.
Rgb line_colour(std::size_t k);

// The shapes that mark the points of line k (k mod 5), so that lines of
// one colour still differ, in print and in grey.
enum class Marker { circle, square, triangle, diamond, triangle_down };
Marker line_marker(std::size_t k);

}  // namespace servosim::cli
