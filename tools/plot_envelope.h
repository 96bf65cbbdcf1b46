// A line of many points reduced to what a drawing of a given width shows.
// The x range [x0, x1] is cut into columns of equal width, one per pixel
// column of the drawing; each column keeps its first, lowest, highest and
// last point, in their order along the line, and whether the line comes
// into it from the column before or starts there after a break. Drawn
// through the kept points, the line covers in every column exactly the
// heights the full line covers there: the points in it, and where the line
// crosses the column's edges, the same segment as the full line's (the last
// point of one column to the first of the next). Memory is fixed by the
// number of columns, whatever the number of points.
//
// Points left of x0 and right of x1 fall into one column on either side, so
// that the segments crossing the edges of a window are kept whole, for the
// drawing to clip. Breaks within one column are not kept: there the line
// runs through, within the heights the column covers anyway.
//
// Exact for points in increasing x; points that go back in x are drawn in
// the order of their columns.
#pragma once

#include <cstdint>
#include <vector>

namespace servosim::cli {

struct Point {
  double x, y;
};

// The lowest and highest of some values; `any` is false while there are none.
struct Extent {
  double low = 0.0, high = 0.0;
  bool any = false;
  void add(double v) {
    if (!any || v < low) low = v;
    if (!any || v > high) high = v;
    any = true;
  }
  void add(const Extent& e) {
    if (e.any) add(e.low), add(e.high);
  }
};

class Envelope {
 public:
  // `columns` >= 1 columns over [x0, x1], x0 < x1, both finite.
  Envelope(double x0, double x1, int columns);

  // The column of x: -1 left of x0, `columns` right of x1, else 0 to
  // columns - 1 (x1 itself in the last).
  int column_of(double x) const;
  int columns() const { return columns_; }

  // The next point of the line. A point with x or y not finite is not
  // drawn and breaks the line.
  void add(double x, double y);
  // Breaks the line: the next point starts a new piece.
  void gap() { joined_ = false; }

  // The heights of the points within [x0, x1].
  Extent extent() const;

  // The reduced line as pieces, each a polyline in order (a piece of one
  // point is a lone point), the columns outside [x0, x1] included.
  std::vector<std::vector<Point>> pieces() const;

 private:
  struct Kept {
    Point p;
    std::uint64_t order;
  };
  struct Column {
    Kept first, low, high, last;
    bool used = false;
    bool joined = false;  // the line comes in from the point before
  };
  double x0_, x1_, scale_;
  int columns_;
  std::vector<Column> column_;  // index 0 left of x0, columns_ + 1 right of x1
  std::uint64_t order_ = 0;
  bool joined_ = false;
};

// The control current as a row shows it: held over the period before the
// row, so drawn as steps. Row k's value is held from row k-1's time to its
// own: the line goes (t[k-1], v[k]) to (t[k], v[k]), then up or down to the
// next value at t[k]. The first row's value, held before the table starts,
// is a point at its time.
class HeldSteps {
 public:
  explicit HeldSteps(Envelope& line) : line_(line) {}
  void add(double t, double v);

 private:
  Envelope& line_;
  double previous_t_ = 0.0;
  bool first_ = true;
};

}  // namespace servosim::cli
