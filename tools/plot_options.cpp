#include "plot_options.h"

#include <cmath>
#include <system_error>

#include "engine.h"
#include "platform.h"

namespace servosim::cli {
namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The whole of `text` as one number, nothing before or after it.
bool whole_number(const std::string& text, double& value) {
  if (text.empty() || is_space(text.front())) return false;
  const char* end = nullptr;
  value = parse_real(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<PictureFormat> picture_format(const std::filesystem::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".png") return PictureFormat::png;
  if (ext == ".svg") return PictureFormat::svg;
  if (ext == ".pdf") return PictureFormat::pdf;
  return std::nullopt;
}

std::string read_size(const std::string& given, PictureSize& size) {
  std::string text = lower(given);
  // Centimetres per unit, as a fraction.
  struct Unit {
    const char* name;
    double times, over;
  };
  const Unit units[] = {{"px", 1.0, kPixelsPerCm}, {"cm", 1.0, 1.0}, {"mm", 1.0, 10.0}, {"in", 2.54, 1.0}};
  Unit unit = units[0];
  for (const Unit& u : units) {
    if (ends_with(text, u.name)) {
      unit = u;
      text.resize(text.size() - 2);
      break;
    }
  }
  const std::size_t x = text.find('x');
  double w = 0.0, h = 0.0;
  if (x == std::string::npos || !whole_number(text.substr(0, x), w) || !whole_number(text.substr(x + 1), h))
    return "'" + given + "' is not a size: write WIDTHxHEIGHT, in pixels or with cm, mm or in (1600x1200, 16x12cm)";
  const double wc = w * unit.times / unit.over, hc = h * unit.times / unit.over;
  if (!(wc >= kNarrowestCm && wc <= kLargestCm && hc >= kLowestCm && hc <= kLargestCm))
    return "'" + given + "': a picture is " + real_text(kNarrowestCm) + " to " + real_text(kLargestCm) + " cm wide and " +
           real_text(kLowestCm) + " to " + real_text(kLargestCm) + " cm high (" +
           real_text(kNarrowestCm * kPixelsPerCm) + "x" + real_text(kLowestCm * kPixelsPerCm) + " to " +
           real_text(kLargestCm * kPixelsPerCm) + "x" + real_text(kLargestCm * kPixelsPerCm) +
           " pixels): smaller, its text would overlap";
  size.width_cm = wc, size.height_cm = hc;
  return {};
}

std::string read_number(const std::string& text, double& value) {
  if (!whole_number(text, value)) return "'" + text + "' is not a number";
  return {};
}

std::string read_limits(const std::string& low, const std::string& high, double& lo, double& hi) {
  if (std::string problem = read_number(low, lo); !problem.empty()) return problem;
  if (std::string problem = read_number(high, hi); !problem.empty()) return problem;
  if (!(lo < hi)) return "the low limit " + low + " must be below the high limit " + high;
  return {};
}

std::string folder_title(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) full = dir;
  full = full.lexically_normal();
  // "a/b/" normalises to "a/b/", whose last part is empty.
  if (!full.has_filename()) full = full.parent_path();
  if (full == full.root_path()) return {};
  return display(full.filename());
}

}  // namespace servosim::cli
