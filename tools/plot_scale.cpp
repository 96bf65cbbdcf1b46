#include "plot_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <set>

#include "engine.h"

namespace servosim::cli {

Ticks ticks_for(double low, double high, int most) {
  const double raw = (high - low) / most;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  Ticks t;
  const int factors[] = {1, 2, 5, 10};
  int factor = 10;
  for (int f : factors) {
    // A relative allowance, so that a span of exactly `most` steps takes
    // that step.
    if (f * magnitude >= raw * (1.0 - 1e-9)) {
      factor = f;
      break;
    }
  }
  if (factor == 10) factor = 1, magnitude *= 10.0;
  // At least two numbered ticks, to read a scale from: smaller steps, down
  // the same ladder, while fewer fall within the range.
  const auto numbered = [&] {
    const double step = factor * magnitude;
    return std::floor(high / step + 1e-9) - std::ceil(low / step - 1e-9) + 1;
  };
  while (numbered() < 2) {
    if (factor == 5) factor = 2;
    else if (factor == 2) factor = 1;
    else factor = 5, magnitude /= 10.0;
  }
  t.step = factor * magnitude;
  t.subdivisions = factor == 2 ? 4 : 5;
  t.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(magnitude) + 1e-9)));
  return t;
}

std::string tick_label(double value, const Ticks& ticks) {
  // Ticks fall on multiples of the step up to rounding: snap to it.
  if (std::fabs(value) < ticks.step * 1e-6) value = 0.0;
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, ticks.decimals);
  if (r.ec != std::errc()) return {};
  return std::string(buffer, r.ptr);
}

int widest_label(double low, double high, const Ticks& ticks) {
  int widest = 1;
  const double first = std::ceil(low / ticks.step - 1e-9);
  for (double k = first; k * ticks.step <= high + ticks.step * 1e-9 && k < first + 1000; k += 1.0) {
    widest = std::max(widest, static_cast<int>(tick_label(k * ticks.step, ticks).size()));
  }
  return widest;
}

std::string note_number(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 4);
  if (r.ec != std::errc()) return {};
  return std::string(buffer, r.ptr);
}

std::string minus_signs(const std::string& text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool starts_number = text[k] == '-' && k + 1 < text.size() && text[k + 1] >= '0' && text[k + 1] <= '9' &&
                               (k == 0 || text[k - 1] == ' ' || text[k - 1] == '(');
    out += starts_number ? "\xE2\x88\x92" : std::string(1, text[k]);
  }
  return out;
}

Span shown_span(const Extent& e, double margin) {
  if (!e.any) return {-1.0, 1.0};
  double low = e.low, high = e.high;
  if (high - low <= 0.0) {
    const double pad = low == 0.0 ? 1.0 : std::fabs(low) * 0.1;
    low -= pad, high += pad;
  }
  const double pad = (high - low) * margin;
  return {low - pad, high + pad};
}

bool leave_out_start(const Extent& rest, const Extent& start) {
  // A rest of one value (or none) gives no scale to keep.
  if (!rest.any || !start.any || !(rest.high > rest.low)) return false;
  if (start.low >= rest.low && start.high <= rest.high) return false;
  Extent all = rest;
  all.add(start);
  return (rest.high - rest.low) < (all.high - all.low) * 0.5;
}

std::string value_label(double value, int digits) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, digits - 1);
  if (r.ec != std::errc()) return {};
  *r.ptr = '\0';
  return real_text(parse_real(buffer));
}

std::vector<std::string> value_labels(const std::vector<double>& values) {
  std::vector<std::string> labels;
  for (int digits = 3; digits <= 17; ++digits) {
    labels.clear();
    std::set<std::string> seen;
    for (double v : values) {
      labels.push_back(value_label(v, digits));
      seen.insert(labels.back());
    }
    if (seen.size() == values.size()) break;
  }
  return labels;
}

std::vector<double> log_ticks(double low, double high, int most) {
  const auto ticks_of = [&](std::initializer_list<double> mantissas) {
    std::vector<double> out;
    for (int e = static_cast<int>(std::floor(std::log10(low))) - 1; e <= static_cast<int>(std::ceil(std::log10(high)));
         ++e) {
      for (double m : mantissas) {
        // m * 10^e, exact for the decimal value: through its text.
        const std::string text = real_text(m) + "e" + integer_text(e);
        const double v = parse_real(text.c_str());
        if (v >= low * (1.0 - 1e-12) && v <= high * (1.0 + 1e-12)) out.push_back(v);
      }
    }
    return out;
  };
  std::vector<double> dense = ticks_of({1.0, 2.0, 5.0});
  if (static_cast<int>(dense.size()) <= most && dense.size() >= 2) return dense;
  std::vector<double> decades = ticks_of({1.0});
  if (dense.size() > static_cast<std::size_t>(most) && decades.size() >= 2) {
    // Every so many powers of ten, when even the decades are too many.
    const std::size_t every = (decades.size() + static_cast<std::size_t>(most) - 1) / static_cast<std::size_t>(most);
    std::vector<double> out;
    for (std::size_t k = 0; k < decades.size(); k += every) out.push_back(decades[k]);
    if (out.size() >= 2) return out;
  }
  if (dense.size() >= 2) return dense;
  const Ticks t = ticks_for(low, high, std::max(2, most));
  std::vector<double> out;
  for (double k = std::ceil(low / t.step - 1e-9); k * t.step <= high * (1.0 + 1e-12); k += 1.0)
    if (k * t.step > 0.0) out.push_back(k * t.step);
  return out;
}

Rgb line_colour(std::size_t k) {
  static constexpr Rgb kColours[] = {{0, 114, 178},  {213, 94, 0},   {0, 158, 115}, {204, 121, 167},
                                     {230, 159, 0},  {86, 180, 233}, {0, 0, 0}};
  return kColours[k % std::size(kColours)];
}

Marker line_marker(std::size_t k) {
  static constexpr Marker kMarkers[] = {Marker::circle, Marker::square, Marker::triangle, Marker::diamond,
                                        Marker::triangle_down};
  return kMarkers[k % std::size(kMarkers)];
}

Rgb viridis(double f) {
  // matplotlib's viridis at 0, 1/10, 1/8, 2/10, 2/8, ... 1.
  struct Key {
    double at;
    Rgb colour;
  };
  static constexpr Key kKeys[] = {
      {0.0, {68, 1, 84}},      {0.1, {72, 37, 118}},   {0.125, {71, 45, 123}}, {0.2, {65, 68, 135}},
      {0.25, {59, 82, 139}},   {0.3, {53, 96, 141}},   {0.375, {44, 114, 142}}, {0.4, {42, 120, 142}},
      {0.5, {33, 144, 140}},   {0.6, {34, 168, 132}},  {0.625, {39, 173, 129}}, {0.7, {67, 191, 113}},
      {0.75, {93, 200, 99}},   {0.8, {122, 209, 81}},  {0.875, {170, 220, 50}}, {0.9, {187, 223, 39}},
      {1.0, {253, 231, 37}},
  };
  if (!(f > 0.0)) return kKeys[0].colour;
  if (f >= 1.0) return kKeys[std::size(kKeys) - 1].colour;
  std::size_t k = 1;
  while (kKeys[k].at < f) ++k;
  const Key &a = kKeys[k - 1], &b = kKeys[k];
  const double w = (f - a.at) / (b.at - a.at);
  const auto mix = [w](unsigned char p, unsigned char q) {
    return static_cast<unsigned char>(std::lround(p + (q - p) * w));
  };
  return {mix(a.colour.r, b.colour.r), mix(a.colour.g, b.colour.g), mix(a.colour.b, b.colour.b)};
}

}  // namespace servosim::cli
