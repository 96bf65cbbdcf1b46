// What `servosim plot` makes of a sweep's results before drawing: the CSV
// read as RFC 4180 has it and checked to be a sweep's, the labels and
// ticks of the axes, the colour map, and the view: which cells a heat map
// has and why some have no value, which lines a plot against one field
// draws, which cases --where leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "plot_scale.h"
#include "sweep_results.h"
#include "sweep_view.h"
#include "test_support.h"

namespace servosim::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::SweepRow;
using testing::sweep_results;
using testing::write_bytes;

// ---------------------------------------------------------------------------
// CSV records

struct RecordCase {
  // The suite's lambda turns this into the test's name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  // Says that no text follows this piece. It decides how an open end is taken: "a,b" is a whole
  // record when final and a request for more text when not.
  bool final;
  bool read;                        // a record was read
  std::vector<std::string> fields;  // when read
  std::size_t at;                   // where the next record starts
  const char* problem;              // when not read: empty for "more text needed"
};

// googletest finds this by argument lookup and prints the case's name in a failure, not a dump of
// the struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class CsvRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CsvRecordTest, FieldsAsRfc4180HasThem) {
  const RecordCase& c = GetParam();
  // csv_record takes the place to start from here and moves it past the record it read.
  std::size_t at = 0;
  std::vector<std::string> fields;
  std::string problem;
  // An assertion that stops the test, since which of the checks below applies depends on whether a
  // record was read.
  ASSERT_EQ(csv_record(c.text, c.final, at, fields, problem), c.read) << problem;
  if (c.read) {
    EXPECT_EQ(fields, c.fields);
    // The line end counts as part of the record: "a,b" and its LF take 4 bytes, so the next record
    // starts at 4.
    EXPECT_EQ(at, c.at);
  } else {
    EXPECT_EQ(problem, c.problem);
    // A record that was not read leaves the position alone, so a caller can add text to the piece
    // and try again from the same place.
    EXPECT_EQ(at, 0u);
  }
}

// The positions count the raw bytes, quotes included: in Quoted the three fields take 5, 12 and 2
// bytes, the two commas 2 and CR LF 2, which makes 23. CrAlone and EndsBetweenCrAndLf belong
// together: a CR followed by other text ends the record by itself, but a CR at the end of a piece
// has to wait, because an LF may come next and would belong to the same line end.
INSTANTIATE_TEST_SUITE_P(
    Records, CsvRecordTest,
    ::testing::Values(
        RecordCase{"CrLf", "a,b,c\r\nd", false, true, {"a", "b", "c"}, 7, ""},
        RecordCase{"Lf", "a,b\nd", false, true, {"a", "b"}, 4, ""},
        RecordCase{"EmptyFields", ",,1,\r\n", false, true, {"", "", "1", ""}, 6, ""},
        RecordCase{"LastLineWithoutLineEnd", "a,b", true, true, {"a", "b"}, 3, ""},
        RecordCase{"Quoted", "\"a,b\",\"say \"\"hi\"\"\",\"\"\r\n", false, true, {"a,b", "say \"hi\"", ""}, 23, ""},
        RecordCase{"LineEndInsideQuotes", "\"two\r\nlines\",x\r\n", false, true, {"two\r\nlines", "x"}, 16, ""},
        RecordCase{"CrAlone", "a\rb", false, true, {"a"}, 2, ""},
        // A piece of the file that ends inside a record: more is needed.
        RecordCase{"EndsInsideAField", "a,b", false, false, {}, 0, ""},
        RecordCase{"EndsInsideQuotes", "\"a,b", false, false, {}, 0, ""},
        RecordCase{"EndsAfterAQuote", "\"a\"", false, false, {}, 0, ""},
        RecordCase{"EndsBetweenCrAndLf", "a\r", false, false, {}, 0, ""},
        RecordCase{"UnclosedQuote", "\"a,b", true, false, {}, 0, "a quoted field has no closing quote"},
        RecordCase{"TextAfterTheQuote", "\"a\"b,c\r\n", true, false, {}, 0, "text after the closing quote of a field"},
        RecordCase{"QuoteInsideAField", "a\"b,c\r\n", true, false, {}, 0,
                   "a quote inside a field that does not start with one"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A sweep's results: the header

struct HeaderCase {
  const char* name;
  // The whole file, byte for byte, with its line ends and any byte order mark.
  std::string bytes;
  std::string problem;  // after "<file>: "; empty: a sweep's
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SweepHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The tail shared by the messages about columns that are not a sweep's. An empty file and a field
// given twice are reported without it.
const std::string kExpected =
    " (a sweep's results begin with case, the varied fields, then final_mm, final_count, final_A, final_mm_s, "
    "overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, hunt_hz, max_abs_A, rms_A, finite, nonfinite_s)";

TEST_P(SweepHeaderTest, IsASweepsOrSaysWhyNot) {
  const HeaderCase& c = GetParam();
  ScratchDir dir;
  write_bytes(dir / "s.csv", c.bytes);
  SweepResults results;
  const std::string problem = results.open(dir / "s.csv");
  // open returns its problem as text, and an empty text means success. The path in front is the
  // full one given to open, so it is built from the scratch directory here.
  EXPECT_EQ(problem, c.problem.empty() ? "" : (dir / "s.csv").string() + ": " + c.problem);
}

// The spreadsheet case has a UTF-8 byte order mark, quoted names and a bare LF, and must still
// pass. ResultsTable is separated by tabs, so the CSV reader sees its first line as one single
// column and the message quotes it whole. Column numbers in messages count from 1: gain, after
// case and KP, is column 3. Names match whatever their case, so KP and kp are one field twice.
INSTANTIATE_TEST_SUITE_P(
    Headers, SweepHeaderTest,
    ::testing::Values(
        HeaderCase{"Sweeps", "case,OFS,KD," + testing::kMetricNames + "\r\n", ""},
        HeaderCase{"ThroughASpreadsheet", "\xEF\xBB\xBF\"case\",\"Y[0]\"," + testing::kMetricNames + "\n", ""},
        HeaderCase{"Empty", "", "not a sweep's results: the file is empty"},
        HeaderCase{"ResultsTable", "t\tY[0]\tIC\tY[1]\r\n0\t1\t0\t0\r\n",
                   ("not a sweep's results: the first column is \"t\tY[0]\tIC\tY[1]\"" + kExpected)},
        HeaderCase{"NoMetrics", "case,KP,KD\r\n",
                   ("not a sweep's results: the columns do not end in the loop metrics" + kExpected)},
        HeaderCase{"NoField", "case," + testing::kMetricNames + "\r\n",
                   ("not a sweep's results: no varied field between case and the metrics" + kExpected)},
        HeaderCase{"UnknownField", "case,KP,gain," + testing::kMetricNames + "\r\n",
                   "not a sweep's results: column 3, \"gain\", is no field of the parameter table" + kExpected},
        HeaderCase{"FieldTwice", "case,KP,kp," + testing::kMetricNames + "\r\n",
                   "not a sweep's results: the field KP twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A sweep's results: the rows

TEST(SweepResultsRead, KeepsTheColumnsAskedForWithEmptyMetricsAsNaN) {
  ScratchDir dir;
  // Quoted numbers, a line end of LF, the last line without one.
  write_bytes(dir / "s.csv", "case,KP,y[0]," + testing::kMetricNames +
                                 "\r\n0,\"2\",0.5,1,,,,,,0.25,,,,,1,\r\n1,4,-1e-3,1,,,,,,,,,,,0,0.5\n"
                                 "2,0x1p-2,0,1,,,,,,3,,,,,1,");
  // The columns of this file are case 0, KP 1, Y[0] 2, then the 13 metrics from 3 to 15, which
  // makes settle_s 9, finite 14 and nonfinite_s 15.
  SweepResults r;
  ASSERT_EQ(r.open(dir / "s.csv"), "");
  // find ignores case but wants the whole name: "settle" does not find settle_s. A field of the
  // parameter table that this file lacks, such as KD, gives -1 as well.
  EXPECT_EQ(r.find("kp"), 1);
  EXPECT_EQ(r.find("Y[0]"), 2);
  EXPECT_EQ(r.find("SETTLE_S"), 9);
  EXPECT_EQ(r.find("KD"), -1);
  EXPECT_EQ(r.find("settle"), -1);
  // The header wrote y[0]; the column carries the parameter table's spelling.
  EXPECT_EQ(r.columns()[2].name, "Y[0]");
  // A title adds the unit where the column has one, and finite has none.
  EXPECT_EQ(column_title(r.columns()[2]), "Y[0] (mm)");
  EXPECT_EQ(column_title(r.columns()[14]), "finite");
  // The values are kept only for the columns listed here, and are asked for below by column
  // number, not by place in this list.
  ASSERT_EQ(r.read({1, 2, 9, 15}), "");
  ASSERT_EQ(r.rows(), 3u);
  // The quoted "2" and the hexadecimal 0x1p-2 of the last row are read as plain numbers, 2 and
  // 0.25.
  EXPECT_EQ(r.values(1), (std::vector<double>{2.0, 4.0, 0.25}));
  EXPECT_EQ(r.values(2), (std::vector<double>{0.5, -1e-3, 0.0}));
  EXPECT_EQ(r.values(9)[0], 0.25);
  // An empty metric is no error, unlike an empty field value: it becomes NaN and keeps its row, so
  // the columns stay aligned.
  EXPECT_TRUE(std::isnan(r.values(9)[1]));
  EXPECT_EQ(r.values(9)[2], 3.0);
  EXPECT_EQ(r.values(15)[1], 0.5);
  EXPECT_TRUE(r.values(3).empty()) << "a column not asked for";
}

// A line of the 15 fields case, KP and the metrics: case 0, KP 2, the
// metrics empty but finite 1, then `changes` (field, text).
std::string line(std::initializer_list<std::pair<int, std::string>> changes, int fields = 15) {
  // The indices here are settle_s 8 and finite 13, one less than in the test above, because only
  // one field is varied.
  std::vector<std::string> cells(static_cast<std::size_t>(fields));
  cells[0] = "0", cells[1] = "2";
  // The guard keeps the index inside a shortened line; one of 14 fields still has its finite cell
  // and lacks only nonfinite_s.
  if (fields > 13) cells[13] = "1";
  // The changes go in after the defaults, so they can replace these too. Each index must be below
  // `fields`.
  for (const auto& [at, text] : changes) cells[static_cast<std::size_t>(at)] = text;
  std::string out;
  // The cells are joined as they are, without quoting, so a case that needs quotes puts them in
  // its own text.
  for (std::size_t k = 0; k < cells.size(); ++k) out += (k == 0 ? "" : ",") + cells[k];
  return out + "\r\n";
}

struct RowsCase {
  const char* name;
  std::string rows;  // after the header case,KP,metrics
  const char* problem;
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

class SweepRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(SweepRowsTest, OneLineNamingTheLine) {
  const RowsCase& c = GetParam();
  ScratchDir dir;
  write_bytes(dir / "s.csv", "case,KP," + testing::kMetricNames + "\r\n" + c.rows);
  SweepResults r;
  // The header is good in each case, so open succeeds and the fault in a row must come out of
  // read.
  ASSERT_EQ(r.open(dir / "s.csv"), "");
  // case, KP, settle_s.
  EXPECT_EQ(r.read({0, 1, 8}), (dir / "s.csv").string() + ": " + c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SweepRowsTest,
    ::testing::Values(RowsCase{"FieldMissing", line({}) + line({}, 14), "line 3: 14 fields where the header has 15"},
                      RowsCase{"FieldEmpty", line({}) + line({{1, ""}}),
                               "line 3: KP is empty (a sweep writes every case's number and values)"},
                      RowsCase{"NotANumber", line({}) + line({{8, "\"0,5s\""}}),
                               "line 3: settle_s: \"0,5s\" is not a number"},
                      RowsCase{"Blank", line({{1, " 2"}}), "line 2: KP: \" 2\" is not a number"},
                      RowsCase{"Infinite", line({{8, "inf"}}), "line 2: settle_s: \"inf\" is not a number"},
                      // A quoted field over two lines: the next record starts on line 4.
                      RowsCase{"AfterAFieldOfTwoLines", line({{3, "\"a\r\nb\""}}) + line({{1, "x"}}),
                               "line 4: KP: \"x\" is not a number"},
                      RowsCase{"Unclosed", line({}) + line({{1, "\"2"}}),
                               "line 3: a quoted field has no closing quote"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Labels, log ticks, colours

TEST(ValueLabels, FewestDigitsFromThreeThatTellTheValuesApart) {
  // The second argument is the number of significant digits. Zeros at the end go, and a large
  // value is rounded but stays in plain form: 123456 at 3 digits is 123000, not 1.23e+05.
  EXPECT_EQ(value_label(0.0158113883008419, 3), "0.0158");
  EXPECT_EQ(value_label(4000.0, 3), "4000");
  EXPECT_EQ(value_label(123456.0, 3), "123000");
  EXPECT_EQ(value_label(1.23456e-7, 3), "1.23e-07");
  EXPECT_EQ(value_label(-0.30000000000000004, 3), "-0.3");
  // Three digits already tell these apart, so the long values are cut to 0.0158 and 0.158.
  EXPECT_EQ(value_labels({0.005, 0.0158113883008419, 0.05, 0.158113883008419, 0.5}),
            (std::vector<std::string>{"0.005", "0.0158", "0.05", "0.158", "0.5"}));
  // At 3 digits these three would all read 1. A fourth makes them differ, and the search stops
  // there although 1.0015 is then shown as 1.002.
  EXPECT_EQ(value_labels({1.0, 1.001, 1.0015}), (std::vector<std::string>{"1", "1.001", "1.002"}));
  // Four digits would still show 1 three times, so a fifth is needed.
  EXPECT_EQ(value_labels({1.0, 1.0001, 1.0002}), (std::vector<std::string>{"1", "1.0001", "1.0002"}));
}

TEST(LogTicks, OneTwoFiveOrDecadesOrPlainTicksInANarrowRange) {
  // The last argument is the room for ticks. Seven steps of 1, 2 and 5 fit into 10.
  EXPECT_EQ(log_ticks(0.005, 0.5, 10), (std::vector<double>{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5}));
  // Those seven do not fit into 5, which leaves the decades inside the range, 0.01 and 0.1.
  EXPECT_EQ(log_ticks(0.005, 0.5, 5), (std::vector<double>{0.01, 0.1}));
  // Nine decades are too many for 4, and every second one would still make 5, so every third is
  // taken.
  EXPECT_EQ(log_ticks(1.0, 1e8, 4), (std::vector<double>{1.0, 1e3, 1e6}));
  // No decade lies between 2.5 and 4.5, so the ticks go in equal steps of 0.5.
  EXPECT_EQ(log_ticks(2.5, 4.5, 5), (std::vector<double>{2.5, 3.0, 3.5, 4.0, 4.5}));
  // Whatever kind of tick is chosen, an axis needs at least two of them to be readable, and none
  // may lie outside its range.
  for (const auto& [low, high] : {std::pair{1e-5, 1e5}, std::pair{0.3, 0.31}, std::pair{7.0, 70.0}}) {
    const std::vector<double> t = log_ticks(low, high, 6);
    EXPECT_GE(t.size(), 2u) << low;
    for (double v : t) EXPECT_TRUE(v >= low && v <= high) << v;
  }
}

TEST(Viridis, MatplotlibsEndsAndMiddleGettingLighter) {
  EXPECT_EQ(viridis(0.0), (Rgb{68, 1, 84}));
  EXPECT_EQ(viridis(0.5), (Rgb{33, 144, 140}));
  EXPECT_EQ(viridis(1.0), (Rgb{253, 231, 37}));
  // Values outside 0 to 1 take the colour of the nearer end, and NaN takes the low end's.
  EXPECT_EQ(viridis(-3.0), viridis(0.0));
  EXPECT_EQ(viridis(7.0), viridis(1.0));
  EXPECT_EQ(viridis(std::nan("")), viridis(0.0));
  // Below any luma, so that the first colour passes the comparison.
  double previous = -1.0;
  for (int k = 0; k <= 100; ++k) {
    const Rgb c = viridis(k / 100.0);
    // The Rec. 709 weights for red, green and blue. The luma must rise at each of the 100 steps,
    // so a larger value is lighter even when printed in grey.
    const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    EXPECT_GT(luma, previous) << k;
    previous = luma;
  }
}

// ---------------------------------------------------------------------------
// The view

class SweepViewTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture for each test, so each has its own directory; calls of view
  // within one test overwrite the same s.csv.
  ScratchDir dir;
  // Writes, opens and views in one go and returns the first problem, or an empty text. The results
  // are gone when this returns, so v must own whatever the tests read from it. The name "s.csv"
  // given to make_view is what its messages begin with, not the full path.
  std::string view(const std::string& csv, const SweepRequest& request, SweepView& v) {
    write_bytes(dir / "s.csv", csv);
    SweepResults results;
    if (std::string e = results.open(dir / "s.csv"); !e.empty()) return e;
    return make_view(results, "s.csv", request, v);
  }
};

// OFS 0, 50, 100 across, KD in geometric steps up; a cell that never
// settles and one not finite.
std::string grid() {
  // Each entry has the values of the two fields and the settle_s cell: empty for never settled,
  // "not finite" for a case that broke down. The cases are deliberately not in grid order, with KD
  // 1 last, so cells can't be filled simply in the order of the rows.
  return sweep_results(
    {"OFS", "KD"}, {{{"0", "0.01"}, "0.5"},     {{"0", "0.1"}, "0.25"},  {{"50", "0.01"}, ""},
                    {{"50", "0.1"}, "0.125"},   {{"100", "0.01"}, "not finite"}, {{"100", "0.1"}, "2"},
                    {{"0", "1"}, "0.01"},       {{"50", "1"}, "0.02"},   {{"100", "1"}, "0.04"}});
}

TEST_F(SweepViewTest, HeatMapCellsInGridOrderWithWhyNone) {
  SweepView v;
  // With a third name the first two are the axes and the third is the colour. The names are given
  // in other cases than the file's and must still be found.
  ASSERT_EQ(view(grid(), {"ofs", "kd", "Settle_S", {}, false, false, false, {}}, v), "");
  ASSERT_TRUE(v.heat);
  const HeatMap& h = v.heat_map;
  EXPECT_EQ(h.x.column.name, "OFS");
  EXPECT_EQ(h.x.grid, (std::vector<double>{0, 50, 100}));
  // OFS holds 0 and goes in equal steps, so its axis is plain. Even means equal steps on the axis
  // as drawn: differences of 50 here, ratios of 10 for KD below.
  EXPECT_FALSE(h.x.log);
  EXPECT_TRUE(h.x.even);
  EXPECT_EQ(h.y.grid, (std::vector<double>{0.01, 0.1, 1}));
  EXPECT_TRUE(h.y.log) << "geometric steps";
  EXPECT_TRUE(h.y.even);
  EXPECT_EQ(h.z.column.name, "settle_s");
  ASSERT_EQ(h.cells.size(), 9u);
  // Row by row from the lowest KD.
  const double want[9] = {0.5, NAN, NAN, 0.25, 0.125, 2, 0.01, 0.02, 0.04};
  // Cell k is column k % 3 of row k / 3. OFS 50 with KD 0.01 never settles and lands at 1; OFS 100
  // with KD 0.01 is not finite and lands at 2.
  const NoValue why[9] = {NoValue::has_value, NoValue::never, NoValue::not_finite, NoValue::has_value, NoValue::has_value,
                          NoValue::has_value, NoValue::has_value, NoValue::has_value, NoValue::has_value};
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(h.why[k], why[k]) << k;
    // NaN is unequal to itself, so the cells without a value need a test of their own.
    if (std::isnan(want[k])) EXPECT_TRUE(std::isnan(h.cells[k])) << k;
    else EXPECT_EQ(h.cells[k], want[k]) << k;
  }
  // The counts are indexed by the reason, one entry for each kind of NoValue.
  EXPECT_EQ(v.no_value[static_cast<int>(NoValue::never)], 1);
  EXPECT_EQ(v.no_value[static_cast<int>(NoValue::not_finite)], 1);
  // cases counts the rows of the file and chosen those left by --where, which is not used here.
  EXPECT_EQ(v.cases, 9);
  EXPECT_EQ(v.chosen, 9);

  // tail_pp_counts is empty in the case that was not finite only: "none"
  // has no case, "not finite" one.
  ASSERT_EQ(view(grid(), {"OFS", "KD", "tail_pp_counts", {}, false, false, false, {}}, v), "");
  EXPECT_EQ(v.no_value[static_cast<int>(NoValue::none)], 0);
  // Still 1 although v was already filled by the first view: make_view starts its counts afresh.
  EXPECT_EQ(v.no_value[static_cast<int>(NoValue::not_finite)], 1);
}

TEST_F(SweepViewTest, LinesForEachValueOfTheOtherFieldOrPointsWithoutAGrid) {
  SweepView v;
  // Without a third name the plot is of the second against the first, and the field left over,
  // OFS, gives one line for each of its values.
  ASSERT_EQ(view(grid(), {"KD", "settle_s", "", {}, false, false, false, {}}, v), "");
  ASSERT_FALSE(v.heat);
  const LinePlot& p = v.lines;
  EXPECT_FALSE(p.points);
  EXPECT_TRUE(p.x.log);
  EXPECT_EQ(p.by, "OFS");
  ASSERT_EQ(p.curves.size(), 3u);
  EXPECT_EQ(p.curves[0].label, "OFS = 0");
  EXPECT_EQ(p.curves[2].label, "OFS = 100");
  // The curve of OFS 50 keeps its case that never settled as a point with y NaN; dropping it would
  // join its neighbours with a line across the gap.
  ASSERT_EQ(p.curves[1].points.size(), 3u);
  EXPECT_EQ(p.curves[1].points[0].x, 0.01);
  EXPECT_TRUE(std::isnan(p.curves[1].points[0].y)) << "never: a break in the line";
  EXPECT_EQ(p.curves[1].points[2].y, 0.02);

  // One case missing: no grid, a point a case.
  const std::string all = grid();
  // Cuts off the last record, case 8 with OFS 100 and KD 1, which leaves 8 of the 9 combinations.
  const std::string csv = all.substr(0, all.rfind("8,100,1"));
  ASSERT_EQ(view(csv, {"KD", "settle_s", "", {}, false, false, false, {}}, v), "");
  EXPECT_TRUE(v.lines.points);
  EXPECT_FALSE(v.lines.x.log) << "no grid: log only when asked";
  ASSERT_EQ(v.lines.curves.size(), 1u);
  // Separate points have no line to break, so cases without a value are left out instead of kept
  // as NaN.
  EXPECT_EQ(v.lines.curves[0].points.size(), 6u) << "8 cases, one never, one not finite";
}

TEST_F(SweepViewTest, WhereTakesValuesAsLabelled) {
  const std::string csv = sweep_results(
      {"KD", "NSTEP"}, {{{"0.005", "1000"}, "1"}, {{"0.0158113883008419", "1000"}, "2"}, {{"0.05", "1000"}, "3"},
                        {{"0.005", "2000"}, "4"}, {{"0.0158113883008419", "2000"}, "5"}, {{"0.05", "2000"}, "6"}});
  SweepView v;
  // A --where has its text as typed, for messages, then the field and the texts of the values to
  // keep.
  SweepRequest r{"KD", "settle_s", "", {{"NSTEP=2000", "NSTEP", {"2000"}}}, false, false, false, {}};
  ASSERT_EQ(view(csv, r, v), "");
  EXPECT_EQ(v.chosen, 3);
  EXPECT_EQ(v.where, "NSTEP 2000");
  // Only one NSTEP is left, so there is nothing to split the lines by.
  EXPECT_EQ(v.lines.curves.size(), 1u);
  EXPECT_EQ(v.lines.curves[0].points[0].y, 4.0);

  // 0.0158 is not the stored 0.0158113883008419 but is the label the plot shows for it, and that
  // is enough. Two KD values with two NSTEP values each leave 4 cases.
  r.where = {{"kd=0.0158,0.05", "kd", {"0.0158", "0.05"}}};
  ASSERT_EQ(view(csv, r, v), "");
  EXPECT_EQ(v.chosen, 4);
  EXPECT_EQ(v.where, "KD 0.0158,0.05");
  EXPECT_EQ(v.lines.by, "NSTEP");

  r.where = {{"KD=0.02", "KD", {"0.02"}}};
  EXPECT_EQ(view(csv, r, v), "s.csv: --where KD=0.02: no case has KD 0.02 (KD takes 0.005, 0.0158, 0.05)");
  // Close to 0.0158113883008419 but not its label: a value is matched by its label, not by
  // nearness, and the message lists the labels that would do.
  r.where = {{"KD=0.016", "KD", {"0.016"}}};
  EXPECT_EQ(view(csv, r, v), "s.csv: --where KD=0.016: no case has KD 0.016 (KD takes 0.005, 0.0158, 0.05)");
}

}  // namespace
}  // namespace servosim::cli
