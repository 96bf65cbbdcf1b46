// What `servosim plot` draws, apart from the drawing: the reduction of a
// line to its envelope per pixel column, the same heights in every column
// as the full line; the held current as steps; the scales, their ticks and
// labels; the options as typed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "plot_envelope.h"
#include "plot_options.h"
#include "plot_scale.h"

namespace servosim::cli {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// The envelope against the full line

// What a line covers in each column of an Envelope's grid, worked out from
// its segments one by one: a segment within one column covers the heights
// of its ends; one that crosses columns covers, in each, the heights
// between where it enters and where it leaves (at the columns' edges).
// Also which column edges a segment crosses. Columns -1 and n (outside
// [x0, x1]) are left out.
struct Coverage {
  std::vector<Extent> column;
  std::vector<bool> crossed;  // the edge between column c - 1 and c, c = 0..n
  bool operator==(const Coverage& o) const {
    if (crossed != o.crossed || column.size() != o.column.size()) return false;
    for (std::size_t c = 0; c < column.size(); ++c) {
      const Extent &a = column[c], &b = o.column[c];
      if (a.any != b.any || (a.any && (a.low != b.low || a.high != b.high))) return false;
    }
    return true;
  }
};

Coverage coverage(const Envelope& grid, double x0, double x1, const std::vector<std::vector<Point>>& pieces) {
  const int n = grid.columns();
  Coverage cov{std::vector<Extent>(n), std::vector<bool>(n + 1, false)};
  const auto edge = [&](int c) { return x0 + c * ((x1 - x0) / n); };
  const auto add = [&](int c, double y) {
    if (c >= 0 && c < n) cov.column[c].add(y);
  };
  for (const std::vector<Point>& piece : pieces) {
    if (piece.size() == 1) add(grid.column_of(piece[0].x), piece[0].y);
    for (std::size_t k = 1; k < piece.size(); ++k) {
      Point p = piece[k - 1], q = piece[k];
      if (q.x < p.x) std::swap(p, q);
      const int a = grid.column_of(p.x), b = grid.column_of(q.x);
      add(a, p.y), add(b, q.y);
      for (int c = a + 1; c <= b; ++c) {
        // The segment crosses the edge between c - 1 and c.
        const double y = p.y + (q.y - p.y) * ((edge(c) - p.x) / (q.x - p.x));
        add(c - 1, y), add(c, y);
        if (c >= 0 && c <= n) cov.crossed[c] = true;
      }
    }
  }
  return cov;
}

// A series of points (x, y) in increasing x; NaN y breaks the line.
struct Series {
  const char* name;
  std::function<void(const std::function<void(double, double)>&)> points;
  double x0, x1;  // the window
  int columns;
  bool held = false;  // fed as held steps
};

void PrintTo(const Series& s, std::ostream* os) { *os << s.name; }

std::uint64_t g_state = 0x9E3779B97F4A7C15ull;
double uniform() {  // xorshift64*, in [0, 1)
  g_state ^= g_state >> 12, g_state ^= g_state << 25, g_state ^= g_state >> 27;
  return static_cast<double>((g_state * 2685821657736338717ull) >> 11) * 0x1.0p-53;
}

class EnvelopeTest : public ::testing::TestWithParam<Series> {};

TEST_P(EnvelopeTest, CoversInEveryColumnWhatTheFullLineCovers) {
  const Series& s = GetParam();
  g_state = 0x9E3779B97F4A7C15ull;
  Envelope reduced(s.x0, s.x1, s.columns);
  HeldSteps reduced_steps(reduced);
  // The full line: every point kept.
  std::vector<std::vector<Point>> full(1);
  double previous_x = kNaN;
  bool first = true;
  std::size_t count = 0;
  const auto full_add = [&](double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      if (!full.back().empty()) full.emplace_back();
      return;
    }
    full.back().push_back({x, y});
  };
  s.points([&](double x, double y) {
    ++count;
    if (s.held) {
      reduced_steps.add(x, y);
      if (!first) full_add(previous_x, y);
      full_add(x, y);
      previous_x = x, first = false;
    } else {
      reduced.add(x, y);
      full_add(x, y);
    }
  });
  const std::vector<std::vector<Point>> kept = reduced.pieces();
  std::size_t kept_points = 0;
  for (const auto& piece : kept) kept_points += piece.size();
  // At most four points a column, the two outside included.
  EXPECT_LE(kept_points, 4u * (s.columns + 2)) << count << " points";

  const Coverage want = coverage(reduced, s.x0, s.x1, full), got = coverage(reduced, s.x0, s.x1, kept);
  int differing = 0;
  for (int c = 0; c < s.columns && differing < 5; ++c) {
    const Extent &a = want.column[c], &b = got.column[c];
    if (a.any != b.any || (a.any && (a.low != b.low || a.high != b.high))) {
      ++differing;
      ADD_FAILURE() << "column " << c << ": full " << a.any << " [" << a.low << ", " << a.high << "], reduced "
                    << b.any << " [" << b.low << ", " << b.high << "]";
    }
  }
  EXPECT_TRUE(want.crossed == got.crossed) << "the line crosses other column edges";
  EXPECT_TRUE(want == got);

  // The heights of the points in the window, for the scale.
  Extent in_window;
  for (const auto& piece : full)
    for (const Point& p : piece)
      if (p.x >= s.x0 && p.x <= s.x1) in_window.add(p.y);
  const Extent e = reduced.extent();
  EXPECT_EQ(e.any, in_window.any);
  if (e.any) {
    EXPECT_EQ(e.low, in_window.low);
    EXPECT_EQ(e.high, in_window.high);
  }
}

// Rows every dt from 0, as a results table has them.
void rows(int n, double dt, const std::function<double(int)>& y, const std::function<void(double, double)>& to) {
  for (int k = 0; k < n; ++k) to(k * dt, y(k));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EnvelopeTest,
    ::testing::Values(
        // A million rows of a random walk over 1000 columns: a thousand a column.
        Series{"RandomWalk",
               [](const auto& to) {
                 double y = 0.0;
                 rows(1000000, 0.0005, [&](int) { return y += uniform() - 0.5; }, to);
               },
               0.0, 499.9995, 1000},
        // A dense oscillation with rare spikes, as a long limit cycle.
        Series{"OscillationWithSpikes",
               [](const auto& to) {
                 rows(
                     500000, 0.001,
                     [](int k) { return std::sin(k * 0.37) + (uniform() < 1e-4 ? 40.0 * (uniform() - 0.5) : 0.0); },
                     to);
               },
               0.0, 499.999, 1117},
        // Breaks: single NaNs, runs of them, within columns and across edges.
        Series{"NotFiniteBreaks",
               [](const auto& to) {
                 int run = 0;
                 rows(
                     200000, 1.0,
                     [&](int k) {
                       if (run > 0) return --run, kNaN;
                       if (uniform() < 0.002) run = static_cast<int>(uniform() * 900);
                       return uniform() < 0.01 ? kNaN : std::cos(k * 0.01) + uniform();
                     },
                     to);
               },
               0.0, 199999.0, 977},
        // The held current: a noisy square wave as steps.
        Series{"HeldSteps",
               [](const auto& to) {
                 rows(300000, 0.0005, [](int k) { return ((k / 997) % 2 ? 2.0 : -2.0) + 0.3 * uniform(); }, to);
               },
               0.0, 149.9995, 1078, true},
        Series{"HeldStepsWithBreaks",
               [](const auto& to) {
                 rows(300000, 0.0005, [](int) { return uniform() < 0.003 ? kNaN : uniform(); }, to);
               },
               0.0, 149.9995, 1078, true},
        // Fewer rows than columns: every point is kept.
        Series{"Sparse", [](const auto& to) { rows(700, 0.001, [](int k) { return std::sin(k * 0.1); }, to); },
               0.0, 0.699, 1000},
        Series{"SparseHeld", [](const auto& to) { rows(301, 0.001, [](int k) { return k % 7 - 3.0; }, to); }, 0.0,
               0.3, 1000, true},
        // A window within the table: lines cross its edges from outside.
        Series{"Window",
               [](const auto& to) { rows(400000, 0.0005, [](int) { return uniform(); }, to); },
               37.1234, 81.77, 1000},
        Series{"WindowWithinOneStep",
               [](const auto& to) { rows(1000, 1.0, [](int k) { return k % 3 * 1.0; }, to); },
               500.2, 500.7, 800, true},
        // Uneven times, repeated times.
        Series{"UnevenTimes",
               [](const auto& to) {
                 double x = 0.0;
                 for (int k = 0; k < 300000; ++k) {
                   if (uniform() < 0.7) x += uniform() < 0.01 ? 50.0 * uniform() : uniform();
                   to(x, uniform());
                 }
               },
               0.0, 152000.0, 999},
        Series{"OnePoint", [](const auto& to) { to(0.5, 3.0); }, 0.0, 1.0, 100},
        Series{"AllNotFinite", [](const auto& to) { rows(1000, 1.0, [](int) { return kNaN; }, to); }, 0.0, 999.0,
               100}),
    [](const ::testing::TestParamInfo<Series>& info) { return std::string(info.param.name); });

TEST(Envelope, KeepsFirstLowestHighestLastInOrderAndBreaksAtGaps) {
  // Two columns over [0, 2).
  Envelope e(0.0, 2.0, 2);
  for (double y : {5.0, 1.0, 9.0, 4.0, 7.0}) e.add(0.1 + 0.1 * y / 9.0, y);  // column 0
  e.add(0.9, kNaN);                                                          // a break within column 0
  e.add(0.95, 3.0);
  e.add(1.5, 6.0);  // column 1, joined
  e.gap();
  e.add(5.0, 2.0);  // right of the window, after a break
  const auto pieces = e.pieces();
  ASSERT_EQ(pieces.size(), 2u);
  std::vector<double> ys;
  for (const Point& p : pieces[0]) ys.push_back(p.y);
  // First 5, lowest 1, highest 9, last 3 (after the break, which is not kept), then 6.
  EXPECT_EQ(ys, (std::vector<double>{5.0, 1.0, 9.0, 3.0, 6.0}));
  ASSERT_EQ(pieces[1].size(), 1u);
  EXPECT_EQ(pieces[1][0].y, 2.0);
  EXPECT_EQ(e.extent().low, 1.0);
  EXPECT_EQ(e.extent().high, 9.0);
}

TEST(HeldSteps, HoldEachRowsValueOverThePeriodBeforeIt) {
  Envelope e(0.0, 3.0, 3000);
  HeldSteps steps(e);
  steps.add(0.0, 0.0);   // before the table: a point
  steps.add(1.0, -12.0); // held over (0, 1]
  steps.add(2.0, 0.5);
  steps.add(3.0, kNaN);  // not drawn
  const auto pieces = e.pieces();
  ASSERT_EQ(pieces.size(), 1u);
  const std::vector<std::pair<double, double>> want = {{0.0, 0.0}, {0.0, -12.0}, {1.0, -12.0}, {1.0, 0.5}, {2.0, 0.5}};
  ASSERT_EQ(pieces[0].size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(pieces[0][k].x, want[k].first) << k;
    EXPECT_EQ(pieces[0][k].y, want[k].second) << k;
  }
}

// ---------------------------------------------------------------------------
// Scales

struct TicksCase {
  double low, high;
  int most;
  double step;
  int subdivisions, decimals;
};

void PrintTo(const TicksCase& c, std::ostream* os) { *os << "[" << c.low << ", " << c.high << "] in " << c.most; }

class TicksTest : public ::testing::TestWithParam<TicksCase> {};

TEST_P(TicksTest, OneTwoOrFiveTimesAPowerOfTen) {
  const TicksCase& c = GetParam();
  const Ticks t = ticks_for(c.low, c.high, c.most);
  EXPECT_DOUBLE_EQ(t.step, c.step);
  EXPECT_EQ(t.subdivisions, c.subdivisions);
  EXPECT_EQ(t.decimals, c.decimals);
}

INSTANTIATE_TEST_SUITE_P(Spans, TicksTest,
                         ::testing::Values(TicksCase{0.0, 0.5, 8, 0.1, 5, 1}, TicksCase{0.0, 0.2, 8, 0.05, 5, 2},
                                           TicksCase{0.0, 1000.0, 8, 200.0, 4, 0},
                                           TicksCase{0.0, 12500.0, 8, 2000.0, 4, 0},
                                           TicksCase{-0.29, 0.41, 4, 0.2, 4, 1}, TicksCase{0.0, 1.0, 5, 0.2, 4, 1},
                                           TicksCase{0.0, 1.0, 10, 0.1, 5, 1},
                                           TicksCase{-0.0012, 0.0003, 4, 0.0005, 5, 4},
                                           // At least two numbered ticks in a short panel.
                                           TicksCase{12345.0, 12371.0, 2, 10.0, 5, 0},
                                           TicksCase{-0.000112, 0.000112, 2, 0.0001, 5, 4}));

struct LabelCase {
  double value;
  Ticks ticks;
  const char* text;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.text; }

class TickLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TickLabelTest, PlainNumbers) {
  EXPECT_EQ(tick_label(GetParam().value, GetParam().ticks), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TickLabelTest,
    ::testing::Values(LabelCase{0.1 + 0.1 + 0.1, {0.1, 5, 1}, "0.3"}, LabelCase{12500.0, {2500.0, 5, 0}, "12500"},
                      LabelCase{1e6, {2e5, 4, 0}, "1000000"}, LabelCase{-0.2, {0.2, 4, 1}, "-0.2"},
                      LabelCase{-1e-17, {0.1, 5, 1}, "0.0"}, LabelCase{0.0005, {0.0005, 5, 4}, "0.0005"}));

TEST(TickLabels, WidestCountsTheTicksInRange) {
  EXPECT_EQ(widest_label(-0.29, 0.41, {0.2, 4, 1}), 4);  // "-0.2"
  EXPECT_EQ(widest_label(0.0, 12500.0, {2000.0, 4, 0}), 5);
}

TEST(NoteNumbers, FourSignificantDigitsAndTypesetMinus) {
  EXPECT_EQ(note_number(-12.5034), "-12.5");
  EXPECT_EQ(note_number(0.0005), "0.0005");
  EXPECT_EQ(note_number(2500000.0), "2.5e+06");
  EXPECT_EQ(minus_signs("off scale: -12.5 A (-3 A), t-1"), "off scale: \xE2\x88\x92" "12.5 A (\xE2\x88\x92" "3 A), t-1");
}

TEST(ShownSpan, MarginAndRoomAroundASingleValue) {
  const Span s = shown_span(Extent{-1.0, 3.0, true}, 0.25);
  EXPECT_EQ(s.low, -2.0);
  EXPECT_EQ(s.high, 4.0);
  const Span one = shown_span(Extent{2.0, 2.0, true}, 0.0);
  EXPECT_DOUBLE_EQ(one.low, 1.8);
  EXPECT_DOUBLE_EQ(one.high, 2.2);
  const Span zero = shown_span(Extent{0.0, 0.0, true}, 0.0);
  EXPECT_EQ(zero.low, -1.0);
  EXPECT_EQ(zero.high, 1.0);
  const Span none = shown_span(Extent{}, 0.06);
  EXPECT_EQ(none.low, -1.0);
  EXPECT_EQ(none.high, 1.0);
}

struct StartCase {
  const char* name;
  Extent rest, start;
  bool left_out;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class LeaveOutStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(LeaveOutStartTest, OnlyAKickThatWouldSqueezeTheRest) {
  EXPECT_EQ(leave_out_start(GetParam().rest, GetParam().start), GetParam().left_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeaveOutStartTest,
    ::testing::Values(
        // examples/offset-mode: the first period's -12.5 A before +-0.3 A.
        StartCase{"OffsetModeKick", {-0.24, 0.38, true}, {-12.5, 0.0, true}, true},
        // examples/limit-cycle: -10.4 A before a square wave of +-3 A.
        StartCase{"LimitCycleKick", {-3.0, 3.0, true}, {-10.4, 0.0, true}, true},
        // examples/step-response (a row every 2 periods): -2.14 A, then
        // the response from -0.45 to 2.3 A; taken in, the rest keeps 62%.
        StartCase{"StepResponseStart", {-0.45, 2.3, true}, {-2.14, 0.0, true}, false},
        StartCase{"StartWithinTheRest", {-1.0, 1.0, true}, {-0.5, 0.9, true}, false},
        StartCase{"FlatRest", {1.0, 1.0, true}, {0.0, 0.0, true}, false},
        StartCase{"NoRest", {}, {-12.0, 0.0, true}, false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Options

struct SizeCase {
  const char* text;
  double width_cm, height_cm;  // 0: refused
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTest, PixelsOrPhysicalUnits) {
  const SizeCase& c = GetParam();
  PictureSize size;
  const std::string problem = read_size(c.text, size);
  if (c.width_cm == 0.0) {
    EXPECT_NE(problem, "") << c.text;
    EXPECT_EQ(size.width_cm, 16.0);  // unchanged
    return;
  }
  EXPECT_EQ(problem, "") << c.text;
  EXPECT_DOUBLE_EQ(size.width_cm, c.width_cm);
  EXPECT_DOUBLE_EQ(size.height_cm, c.height_cm);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SizeTest,
    ::testing::Values(SizeCase{"1200x1050", 16.0, 14.0}, SizeCase{"1200x1050px", 16.0, 14.0},
                      SizeCase{"900X4500", 12.0, 60.0}, SizeCase{"12x9cm", 12.0, 9.0}, SizeCase{"16x14cm", 16.0, 14.0},
                      SizeCase{"160x90mm", 16.0, 9.0}, SizeCase{"6.5x5IN", 16.51, 12.7},
                      SizeCase{"12", 0, 0}, SizeCase{"axb", 0, 0}, SizeCase{"16 x 14cm", 0, 0},
                      SizeCase{"16x14 cm", 0, 0}, SizeCase{"0x100", 0, 0}, SizeCase{"899x1000", 0, 0},
                      SizeCase{"1000x674", 0, 0}, SizeCase{"8x6cm", 0, 0}, SizeCase{"11.9x14cm", 0, 0},
                      SizeCase{"61x10cm", 0, 0}, SizeCase{"-16x14cm", 0, 0}, SizeCase{"16x14m", 0, 0},
                      SizeCase{"infx14cm", 0, 0}, SizeCase{"16x14x2cm", 0, 0}, SizeCase{"", 0, 0}));

// The lines of a sweep's plot, at most 12: no two alike in both colour and
// marker, no two neighbours alike in either, none light enough to vanish
// on white.
TEST(LineStyles, TwelveLinesAllTellApart) {
  for (std::size_t a = 0; a < 12; ++a) {
    const Rgb c = line_colour(a);
    EXPECT_LT(0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b, 200.0) << a;
    for (std::size_t b = a + 1; b < 12; ++b)
      EXPECT_FALSE(line_colour(a) == line_colour(b) && line_marker(a) == line_marker(b)) << a << " " << b;
    EXPECT_FALSE(line_colour(a) == line_colour(a + 1)) << a;
    EXPECT_NE(line_marker(a), line_marker(a + 1)) << a;
  }
}

TEST(Numbers, WholeFiniteNumbersInTheClassicSyntax) {
  double v = 0.0;
  EXPECT_EQ(read_number("0.25", v), "");
  EXPECT_EQ(v, 0.25);
  EXPECT_EQ(read_number("-1e-3", v), "");
  EXPECT_EQ(v, -1e-3);
  for (const char* bad : {"0,5", "", " 1", "1 ", "inf", "nan", "1s", "1e999"})
    EXPECT_EQ(read_number(bad, v), std::string("'") + bad + "' is not a number") << bad;
  double lo = 0.0, hi = 0.0;
  EXPECT_EQ(read_limits("-0.5", "0.5", lo, hi), "");
  EXPECT_EQ(lo, -0.5);
  EXPECT_EQ(hi, 0.5);
  EXPECT_EQ(read_limits("1", "1", lo, hi), "the low limit 1 must be below the high limit 1");
  EXPECT_EQ(read_limits("x", "1", lo, hi), "'x' is not a number");
}

TEST(PictureFormat, FromTheExtensionInAnyCase) {
  EXPECT_EQ(picture_format("a/OUT_M.png"), PictureFormat::png);
  EXPECT_EQ(picture_format("b.SVG"), PictureFormat::svg);
  EXPECT_EQ(picture_format("c.Pdf"), PictureFormat::pdf);
  EXPECT_EQ(picture_format("d.jpg"), std::nullopt);
  EXPECT_EQ(picture_format("png"), std::nullopt);
}

TEST(FolderTitle, TheFolderOwnName) {
  namespace fs = std::filesystem;
  EXPECT_EQ(folder_title("examples/limit-cycle"), "limit-cycle");
  EXPECT_EQ(folder_title("examples/limit-cycle/"), "limit-cycle");
  EXPECT_EQ(folder_title("examples/limit-cycle/."), "limit-cycle");
  EXPECT_EQ(folder_title("examples/limit-cycle/../offset-mode"), "offset-mode");
  EXPECT_EQ(folder_title("/"), "");
  const std::string here = fs::current_path().filename().string();
  EXPECT_EQ(folder_title("."), here);
  EXPECT_EQ(folder_title(""), here);
}

}  // namespace
}  // namespace servosim::cli
