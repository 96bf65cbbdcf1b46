#include "plot_page.h"

#include <plstream.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#ifndef __GLIBC__
#include <unistd.h>
#endif

#include "engine.h"
#include "platform.h"
#include "report.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;

constexpr double kPointsPerCm = 72.0 / 2.54;
constexpr int kColumnsPerPoint = 4;  // in SVG and PDF: some 288 per inch
constexpr int kAnyColour = 15;       // the entry of colour map 0 for Rgb colours
constexpr Rgb kBlack{0, 0, 0};

// The picture being written (under its temporary name), for PLplot's exit
// handler.
std::string g_picture;
fs::path g_temporary;

// PLplot ends the process on a fatal error: say so in the usual form and
// leave no half-written picture.
int on_plplot_exit(const char* message) {
  if (!g_temporary.empty()) remove_file(g_temporary);
  fail(g_picture + ": cannot draw the plot: " + (message != nullptr ? message : "PLplot failed"));
  return 1;
}

// PLplot reads '#' as the start of an escape sequence.
std::string plain(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

// Tick numbers in plain form (PLplot's own switch to a common factor
// "(x10^4)" at large or small values).
void label_ticks(PLINT axis, PLFLT value, char* label, PLINT length, PLPointer data) {
  const Ticks* ticks = static_cast<const Ticks*>(data);
  const std::string text = minus_signs(tick_label(value, axis == PL_X_AXIS ? ticks[0] : ticks[1]));
  const std::size_t n = text.size() < static_cast<std::size_t>(length) ? text.size() : length - 1;
  text.copy(label, n);
  label[n] = '\0';
}

// The widest of some labels, in characters (a multi-byte minus counts one).
int widest_text(const std::vector<std::string>& labels) {
  int widest = 1;
  for (const std::string& l : labels) widest = std::max(widest, static_cast<int>(l.size()));
  return widest;
}

}  // namespace

// PLplot writes the picture to a stream and reports none of its writes nor
// its close: the stream is ours, and every write it passes on is checked.
struct Page::Output {
  WholeFile file;
  std::FILE* stream = nullptr;  // given to PLplot, which closes it
  int error = 0;                // of the first write that failed
  long long written = 0;
  bool closed = false;
};

namespace {

#ifdef __GLIBC__
ssize_t write_picture(void* cookie, const char* data, std::size_t size) {
  auto& o = *static_cast<Page::Output*>(cookie);
  if (o.error != 0) return -1;
  errno = 0;
  if (std::fwrite(data, 1, size, o.file.stream()) != size) {
    o.error = errno != 0 ? errno : EIO;
    return -1;
  }
  o.written += static_cast<long long>(size);
  return static_cast<ssize_t>(size);
}

int close_picture(void* cookie) {
  static_cast<Page::Output*>(cookie)->closed = true;
  return 0;
}
#endif

// The stream PLplot writes to, or null with errno set.
std::FILE* picture_stream(Page::Output& o) {
#ifdef __GLIBC__
  cookie_io_functions_t io{nullptr, write_picture, nullptr, close_picture};
  return fopencookie(&o, "w", io);
#else
  // Elsewhere PLplot writes to a descriptor of the file itself; its
  // writes are checked by the size alone.
  const int fd = ::dup(fileno(o.file.stream()));
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr && fd >= 0) ::close(fd);
  return f;
#endif
}

}  // namespace

Page::Page(fs::path picture, PictureFormat format, PictureSize size)
    : picture_(std::move(picture)), format_(format), size_(size) {}

Page::~Page() {
  pls_.reset();
  out_.reset();  // the temporary file goes, unless committed
}

double Page::device_per_cm() const { return format_ == PictureFormat::png ? kPixelsPerCm : kPointsPerCm; }

double Page::device(double points) const { return points / kPointsPerCm * device_per_cm(); }

// PLplot's Cairo drivers take 72 device units (pixels or points) for its inch.
double Page::plplot_mm(double points) const { return device(points) * 25.4 / 72.0; }

std::string Page::begin() {
  // PLplot reports a file it cannot open by ending the process; find out
  // first, with the usual message.
  // A picture is derived data: whole or absent after a kill, without
  // waiting for the disk. A device or FIFO (-o /dev/stdout) is written to.
  errno = 0;
  out_ = std::make_unique<Output>();
  if (const int error = out_->file.open(picture_, {Durability::atomic, true}); error != 0)
    return display(picture_) + ": cannot write the picture: " + error_text(error);
  out_->stream = picture_stream(*out_);
  if (out_->stream == nullptr) {
    const int error = errno != 0 ? errno : EIO;
    out_->file.discard();
    return display(picture_) + ": cannot write the picture: " + error_text(error);
  }
  g_picture = display(picture_);
  g_temporary = out_->file.temporary();

  const char* device = format_ == PictureFormat::png   ? "pngcairo"
                       : format_ == PictureFormat::svg ? "svgcairo"
                                                       : "pdfcairo";
  pls_ = std::make_unique<plstream>();
  pls_->sexit(on_plplot_exit);
  pls_->sdev(device);
  pls_->sfile(out_->stream);
  pls_->spage(0.0, 0.0, static_cast<PLINT>(std::lround(size_.width_cm * device_per_cm())),
              static_cast<PLINT>(std::lround(size_.height_cm * device_per_cm())), 0, 0);
  pls_->scolbg(255, 255, 255);
  pls_->scol0(static_cast<int>(Ink::text) + 1, 0, 0, 0);
  pls_->scol0(static_cast<int>(Ink::grid) + 1, 218, 218, 218);
  pls_->scol0(static_cast<int>(Ink::blue) + 1, 0, 84, 166);
  pls_->scol0(static_cast<int>(Ink::green) + 1, 0, 128, 64);
  pls_->scol0(static_cast<int>(Ink::red) + 1, 192, 32, 32);
  pls_->scol0(static_cast<int>(Ink::grey) + 1, 96, 96, 96);
  pls_->scol0(static_cast<int>(Ink::white) + 1, 255, 255, 255);
  pls_->init();
  pls_->adv(0);
  pls_->smaj(plplot_mm(3.0), 1.0);
  pls_->smin(plplot_mm(1.5), 1.0);
  return {};
}

Frame Page::aligned(Frame frame) const {
  if (format_ != PictureFormat::png) return frame;
  const double left = std::round(frame.left * kPixelsPerCm);
  const double right = std::round((frame.left + frame.width) * kPixelsPerCm);
  frame.left = left / kPixelsPerCm;
  frame.width = (right - left) / kPixelsPerCm;
  return frame;
}

int Page::columns(const Frame& frame) const {
  const double n = format_ == PictureFormat::png ? frame.width * kPixelsPerCm
                                                 : frame.width * kPointsPerCm * kColumnsPerPoint;
  return std::max(1, static_cast<int>(std::lround(n)));
}

void Page::ink(Ink ink) { pls_->col0(static_cast<int>(ink) + 1); }

// Any other colour through one spare entry of PLplot's first colour map.
void Page::ink(Rgb colour) {
  pls_->scol0(kAnyColour, colour.r, colour.g, colour.b);
  pls_->col0(kAnyColour);
}

// Pango sets text at 96 units per inch where PLplot's Cairo drivers take 72.
void Page::font(double size_points) { pls_->schr(plplot_mm(size_points * 72.0 / 96.0), 1.0); }

void Page::use(const Frame& f) {
  pls_->vpor(f.left / size_.width_cm, (f.left + f.width) / size_.width_cm,
             1.0 - (f.top + f.height) / size_.height_cm, 1.0 - f.top / size_.height_cm);
}

void Page::window(const Frame& frame, const Axis& x, const Axis& y) {
  frame_ = frame;
  x_ = x, y_ = y;
  use(frame);
  pls_->wind(x.low, x.high, y.low, y.high);
}

void Page::axes(const Frame& frame, const Axis& x, const Axis& y) {
  window(frame, x, y);

  const bool x_grid = x.grid && x.marks.empty(), y_grid = y.grid && y.marks.empty();
  pls_->width(device(0.5));
  ink(Ink::grid);
  if (x_grid || y_grid) pls_->box(x_grid ? "g" : "", x.ticks.step, 0, y_grid ? "g" : "", y.ticks.step, 0);
  if (x.grid)
    for (double m : x.marks) pls_->join(m, y.low, m, y.high);
  if (y.grid)
    for (double m : y.marks) pls_->join(x.low, m, x.high, m);

  ticks_[0] = x.ticks, ticks_[1] = y.ticks;
  pls_->slabelfunc(label_ticks, ticks_);
  ink(Ink::text);
  pls_->width(device(0.6));
  font(kLabelPoints);
  const std::string xopt = x.marks.empty() ? std::string("bcst") + (x.numbers ? "no" : "") : "bc";
  const std::string yopt = y.marks.empty() ? std::string("bcstv") + (y.numbers ? "no" : "") : "bc";
  pls_->box(xopt.c_str(), x.ticks.step, x.ticks.subdivisions, yopt.c_str(), y.ticks.step, y.ticks.subdivisions);
  if (!x.marks.empty()) marks(x, 'b');
  if (!y.marks.empty()) marks(y, 'l');
  use(frame);
  ink(Ink::text);
  font(kLabelPoints);
  if (!x.title.empty()) {
    const double below = !x.numbers ? 1.6 : x.marks.empty() ? 3.6 : 3.9;
    pls_->mtex("b", below, 0.5, 0.5, plain(x.title).c_str());
  }
  if (!y.title.empty()) {
    // Clear of the widest number. PLplot counts in its character height,
    // 3/4 of the text's size (see font()): a digit is about 0.75 wide.
    double clear = 1.4;
    if (y.numbers && y.marks.empty()) clear = 1.9 + 0.75 * widest_label(y.low, y.high, y.ticks);
    if (y.numbers && !y.marks.empty()) clear = 2.3 + 0.75 * widest_text(y.mark_labels);
    pls_->mtex("l", clear, 0.5, 0.5, plain(y.title).c_str());
  }
}

// The length of a tick, in cm.
constexpr double kTickCm = 3.0 * 2.54 / 72.0;

void Page::marks(const Axis& axis, char side) {
  const Frame f = frame_;
  const double span = axis.high - axis.low;
  // Out of the frame on `side`, or into it from both edges.
  const double out = axis.ticks_out ? kTickCm : -kTickCm;
  for (std::size_t k = 0; k < axis.marks.size(); ++k) {
    const double at = (axis.marks[k] - axis.low) / span;
    if (!(at >= -1e-9 && at <= 1.0 + 1e-9)) continue;
    const std::string label = k < axis.mark_labels.size() ? minus_signs(axis.mark_labels[k]) : std::string();
    if (side == 'b') {
      const double x = f.left + at * f.width, y = f.top + f.height;
      line_cm({{x, y}, {x, y + out}}, kBlack, 0.6);
      if (!axis.ticks_out) line_cm({{x, f.top}, {x, f.top + kTickCm}}, kBlack, 0.6);
      if (axis.numbers && !label.empty()) text(x, y + 0.34, 0.5, kLabelPoints, Ink::text, label);
    } else {
      const double y = f.top + (1.0 - at) * f.height;
      const double x = side == 'l' ? f.left : f.left + f.width, sign = side == 'l' ? -1.0 : 1.0;
      line_cm({{x, y}, {x + sign * out, y}}, kBlack, 0.6);
      if (!axis.ticks_out) {
        const double other = side == 'l' ? f.left + f.width : f.left;
        line_cm({{other, y}, {other + sign * kTickCm, y}}, kBlack, 0.6);
      }
      const double clear = axis.ticks_out ? kTickCm + 0.09 : 0.12;
      if (axis.numbers && !label.empty())
        text(x + sign * clear, y, side == 'l' ? 1.0 : 0.0, kLabelPoints, Ink::text, label);
    }
  }
}

void Page::colour_bar(const Frame& frame, const Axis& z, const std::function<Rgb(double)>& colour) {
  // Strips of a pixel (of a point, and 256 at most, in SVG and PDF), each
  // reaching into the next, which covers it: no seams between them.
  const int strips = format_ == PictureFormat::png
                         ? std::max(2, static_cast<int>(std::lround(frame.height * kPixelsPerCm)))
                         : std::clamp(static_cast<int>(std::lround(frame.height * kPointsPerCm)), 2, 256);
  for (int k = 0; k < strips; ++k) {
    const double from = static_cast<double>(k) / strips, to = static_cast<double>(k + 1) / strips;
    const double mid = z.low + (z.high - z.low) * ((from + to) / 2);
    const double reach = k + 1 < strips ? 0.5 / strips : 0.0;
    const double bottom = frame.top + frame.height * (1.0 - from), top = frame.top + frame.height * (1.0 - to - reach);
    box_cm(frame.left, top, frame.width, bottom - top, colour(mid), false);
  }
  Axis none;
  none.numbers = false;
  window(frame, none, z);
  ink(Ink::text);
  pls_->width(device(0.6));
  font(kLabelPoints);
  ticks_[0] = none.ticks, ticks_[1] = z.ticks;
  pls_->slabelfunc(label_ticks, ticks_);
  const std::string zopt = z.marks.empty() ? std::string("bcstv") + (z.numbers ? "mo" : "") : "bc";
  pls_->box("bc", 0.0, 0, zopt.c_str(), z.ticks.step, z.ticks.subdivisions);
  if (!z.marks.empty()) marks(z, 'r');
  use(frame);
  ink(Ink::text);
  font(kLabelPoints);
  if (!z.title.empty()) {
    const int widest = z.marks.empty() ? widest_label(z.low, z.high, z.ticks) : widest_text(z.mark_labels);
    pls_->mtex("r", (z.marks.empty() ? 1.9 : 2.3) + 0.75 * widest, 0.5, 0.5, plain(z.title).c_str());
  }
}

void Page::line(const std::vector<Point>& points, Ink colour, double points_wide) {
  if (points.empty()) return;
  ink(colour);
  draw_line(points, points_wide);
}

void Page::line(const std::vector<Point>& points, Rgb colour, double points_wide) {
  if (points.empty()) return;
  ink(colour);
  draw_line(points, points_wide);
}

void Page::draw_line(const std::vector<Point>& points, double points_wide) {
  use(frame_);
  pls_->wind(x_.low, x_.high, y_.low, y_.high);
  pls_->width(device(points_wide));
  if (points.size() == 1) {
    // A dot some four times as wide as the line.
    const double r_cm = 2.2 * points_wide * 2.54 / 72.0;
    const double a = r_cm * (x_.high - x_.low) / frame_.width, b = r_cm * (y_.high - y_.low) / frame_.height;
    pls_->arc(points[0].x, points[0].y, a, b, 0.0, 360.0, 0.0, true);
    return;
  }
  std::vector<PLFLT> xs, ys;
  xs.reserve(points.size()), ys.reserve(points.size());
  for (const Point& p : points) xs.push_back(p.x), ys.push_back(p.y);
  pls_->line(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

void Page::fill(const std::vector<Point>& corners, Rgb colour) {
  if (corners.size() < 3) return;
  use(frame_);
  pls_->wind(x_.low, x_.high, y_.low, y_.high);
  ink(colour);
  std::vector<PLFLT> xs, ys;
  for (const Point& p : corners) xs.push_back(p.x), ys.push_back(p.y);
  // Its edge in its own colour: no seam to the next shape.
  pls_->width(device(0.3));
  pls_->fill(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
  xs.push_back(xs.front()), ys.push_back(ys.front());
  pls_->line(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

namespace {

// The corners of a marker about (0, 0), a half-width of 1 (a circle: a
// polygon of 16 sides), y upwards.
std::vector<Point> marker_corners(Marker shape) {
  switch (shape) {
    case Marker::square:
      return {{-0.8, -0.8}, {0.8, -0.8}, {0.8, 0.8}, {-0.8, 0.8}};
    case Marker::triangle:
      return {{-1.0, -0.75}, {1.0, -0.75}, {0.0, 1.0}};
    case Marker::triangle_down:
      return {{-1.0, 0.75}, {1.0, 0.75}, {0.0, -1.0}};
    case Marker::diamond:
      return {{0.0, -1.0}, {1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}};
    case Marker::circle:
      break;
  }
  std::vector<Point> corners;
  for (int k = 0; k < 16; ++k) {
    const double a = 2.0 * 3.14159265358979 * k / 16.0;
    corners.push_back({0.85 * std::cos(a), 0.85 * std::sin(a)});
  }
  return corners;
}

}  // namespace

void Page::marker(Point at, Marker shape, Rgb colour, double points_across) {
  const double r_cm = points_across / 2.0 * 2.54 / 72.0;
  const double a = r_cm * (x_.high - x_.low) / frame_.width, b = r_cm * (y_.high - y_.low) / frame_.height;
  std::vector<Point> corners = marker_corners(shape);
  for (Point& c : corners) c = {at.x + a * c.x, at.y + b * c.y};
  fill(corners, colour);
}

void Page::marker_cm(Point at, Marker shape, Rgb colour, double points_across) {
  on_page();
  const double r_cm = points_across / 2.0 * 2.54 / 72.0;
  std::vector<PLFLT> xs, ys;
  for (const Point& c : marker_corners(shape))
    xs.push_back(at.x + r_cm * c.x), ys.push_back(size_.height_cm - at.y + r_cm * c.y);
  ink(colour);
  pls_->fill(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

void Page::on_page() {
  pls_->vpor(0.0, 1.0, 0.0, 1.0);
  pls_->wind(0.0, size_.width_cm, 0.0, size_.height_cm);
}

void Page::box_cm(double left, double top, double width, double height, Rgb colour, bool edge) {
  on_page();
  const double b = size_.height_cm - (top + height), t = size_.height_cm - top;
  PLFLT xs[5] = {left, left + width, left + width, left, left}, ys[5] = {b, b, t, t, b};
  ink(colour);
  pls_->fill(4, xs, ys);
  if (edge) {
    ink(Ink::grey);
    pls_->width(device(0.4));
    pls_->line(5, xs, ys);
  }
}

void Page::line_cm(const std::vector<Point>& points, Rgb colour, double points_wide) {
  on_page();
  std::vector<PLFLT> xs, ys;
  for (const Point& p : points) xs.push_back(p.x), ys.push_back(size_.height_cm - p.y);
  ink(colour);
  pls_->width(device(points_wide));
  pls_->line(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
}

void Page::text(double x_cm, double y_cm, double just, double size_points, Ink colour, const std::string& text) {
  pls_->vpor(0.0, 1.0, 0.0, 1.0);
  pls_->wind(0.0, size_.width_cm, 0.0, size_.height_cm);
  ink(colour);
  font(size_points);
  pls_->ptex(x_cm, size_.height_cm - y_cm, 1.0, 0.0, just, plain(text).c_str());
}

std::string Page::finish() {
  pls_.reset();  // PLplot writes the rest and closes the stream
  Output& o = *out_;
#ifdef __GLIBC__
  if (!o.closed) std::fclose(o.stream);
#else
  if (!o.file.direct()) {
    std::error_code ec;
    o.written = static_cast<long long>(fs::file_size(o.file.temporary(), ec));
    if (ec) o.written = 0;
  }
#endif
  o.stream = nullptr;
  g_temporary.clear();
  if (o.error != 0) {
    o.file.discard();
    return display(picture_) + ": cannot write the picture: " + error_text(o.error);
  }
  if (o.written == 0 && !o.file.direct()) {
    o.file.discard();
    return display(picture_) + ": cannot draw the plot: PLplot wrote nothing";
  }
  if (const int error = o.file.commit(); error != 0)
    return display(picture_) + ": cannot write the picture: " + error_text(error);
  return {};
}

}  // namespace servosim::cli
