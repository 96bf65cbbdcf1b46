#include "plot_envelope.h"

#include <algorithm>
#include <cmath>

namespace servosim::cli {

Envelope::Envelope(double x0, double x1, int columns)
    : x0_(x0), x1_(x1), scale_(columns / (x1 - x0)), columns_(columns), column_(columns + 2) {}

int Envelope::column_of(double x) const {
  if (x < x0_) return -1;
  if (x > x1_) return columns_;
  const double c = std::floor((x - x0_) * scale_);
  return c >= columns_ ? columns_ - 1 : static_cast<int>(c);
}

void Envelope::add(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    joined_ = false;
    return;
  }
  Column& c = column_[column_of(x) + 1];
  const Kept k{{x, y}, order_++};
  if (!c.used) {
    c.first = c.low = c.high = c.last = k;
    c.used = true;
    c.joined = joined_;
  } else {
    if (y < c.low.p.y) c.low = k;
    if (y > c.high.p.y) c.high = k;
    c.last = k;
  }
  joined_ = true;
}

Extent Envelope::extent() const {
  Extent e;
  for (int k = 1; k <= columns_; ++k)
    if (column_[k].used) e.add(column_[k].low.p.y), e.add(column_[k].high.p.y);
  return e;
}

std::vector<std::vector<Point>> Envelope::pieces() const {
  std::vector<std::vector<Point>> out;
  for (const Column& c : column_) {
    if (!c.used) continue;
    if (!c.joined || out.empty()) out.emplace_back();
    Kept kept[4] = {c.first, c.low, c.high, c.last};
    std::sort(kept, kept + 4, [](const Kept& a, const Kept& b) { return a.order < b.order; });
    for (int k = 0; k < 4; ++k)
      if (k == 0 || kept[k].order != kept[k - 1].order) out.back().push_back(kept[k].p);
  }
  return out;
}

void HeldSteps::add(double t, double v) {
  if (!first_) line_.add(previous_t_, v);
  line_.add(t, v);
  previous_t_ = t;
  first_ = false;
}

}  // namespace servosim::cli
