// What a user asks of a picture on the command line, read without the
// locale: its type from the file name, its size, times and limits, the
// default title. Each reader returns an empty string or what is wrong, for
// a message "<option>: <what is wrong>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace servosim::cli {

enum class PictureFormat { png, svg, pdf };

// The type named by the file's extension (any case), if one of .png, .svg
// and .pdf.
std::optional<PictureFormat> picture_format(const std::filesystem::path& file);

// A picture's size in centimetres. A PNG is drawn at kPixelsPerCm, so the
// default 1200 x 1050 pixels is 16 x 14 cm, a figure's width on A4.
struct PictureSize {
  double width_cm = 16.0, height_cm = 14.0;
};
inline constexpr double kPixelsPerCm = 75.0;  // 190.5 pixels per inch
// The pictures' text has one size whatever the picture's: below 12 x 9 cm
// the tick labels, notes and legends would overlap, so no smaller picture
// is drawn.
inline constexpr double kNarrowestCm = 12.0, kLowestCm = 9.0, kLargestCm = 60.0;

// "WxH" with an optional unit: px (the default), cm, mm or in:
// "1600x1200", "16x10cm", "6.3x4in". From kNarrowestCm wide and kLowestCm
// high to kLargestCm each way.
std::string read_size(const std::string& text, PictureSize& size);

// A finite number in the classic locale's syntax ("0.25", "-1e-3").
std::string read_number(const std::string& text, double& value);

// A range of values, low below high.
struct Limits {
  double low, high;
};

// Two finite numbers, low below high.
std::string read_limits(const std::string& low, const std::string& high, double& lo, double& hi);

// The title of a picture drawn from the folder `dir`: the folder's own
// name ("limit-cycle" for examples/limit-cycle/, the current folder's name
// for "." or ""), or empty for a root.
std::string folder_title(const std::filesystem::path& dir);

}  // namespace servosim::cli
