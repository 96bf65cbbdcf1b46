#include "plot_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace servosim::cli {
namespace {

}  // namespace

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

}  // namespace servosim::cli
