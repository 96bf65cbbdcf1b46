// What the reader keeps of a table beyond its value cells, and the parts of
// the warnings that are arithmetic: the labels named, the size of the
// results and the spreadsheet's limit. The warnings' texts, as check and
// run print them, are pinned in cli_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "params/diagnostics.h"
#include "params/params.h"
#include "params/table_scanner.h"
#include "core/cadence.h"
#include "run/run.h"
#include "test_support.h"

namespace servosim {
namespace {

using servosim::testing::make_table;

const std::string kCounting[14] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"};

TableShape shape_of(const std::string& bytes) {
  TableScanner scanner;
  scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return scanner.shape();
}

struct ShapeCase {
  const char* name;
  std::string table;
  int lines;
  std::vector<int> tabs;             // of lines 1 to 16
  std::vector<std::string> labels;  // of lines 1 to 16
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, CountsLinesAndTabsAndKeepsTheLabels) {
  const ShapeCase& c = GetParam();
  const TableShape shape = shape_of(c.table);
  EXPECT_EQ(shape.lines, c.lines);
  EXPECT_EQ(std::vector<int>(shape.tabs, shape.tabs + kShapeLines), c.tabs);
  std::vector<std::string> labels;
  for (const auto& label : shape.label) labels.emplace_back(label);
  EXPECT_EQ(labels, c.labels);
  EXPECT_EQ(shape.head_size, static_cast<int>(std::min<std::size_t>(c.table.size(), kHeadBytes)));
  EXPECT_EQ(std::memcmp(shape.head, c.table.data(), static_cast<std::size_t>(shape.head_size)), 0);
}

const std::vector<std::string> kLabels = {"servosim parameter table", "MODE", "OFS", "KF", "RES", "MASS", "FR",
                                          "KP", "KD", "I0", "Y[0]", "Y[1]", "DT", "NSTEP", "NOUT", ""};
const std::vector<int> kTwoTabs = {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0};

std::vector<std::string> labels_with(int line, const std::string& label) {
  std::vector<std::string> v = kLabels;
  v[static_cast<std::size_t>(line - 1)] = label;
  return v;
}

std::vector<int> tabs_with(int line, int tabs) {
  std::vector<int> v = kTwoTabs;
  v[static_cast<std::size_t>(line - 1)] = tabs;
  return v;
}

const std::string kLf = make_table(kCounting);

INSTANTIATE_TEST_SUITE_P(
    Cases, Shape,
    ::testing::Values(
        ShapeCase{"lf", kLf, 15, kTwoTabs, kLabels},
        ShapeCase{"crlf", make_table(kCounting, "\r\n"), 15, kTwoTabs, kLabels},
        ShapeCase{"no_final_line_feed", kLf.substr(0, kLf.size() - 1), 15, kTwoTabs, kLabels},
        // A carriage return alone after the last line feed is no line.
        ShapeCase{"final_carriage_return", kLf + "\r", 15, kTwoTabs, kLabels},
        ShapeCase{"empty_line_at_the_end", kLf + "\n", 16, kTwoTabs, kLabels},
        ShapeCase{"tab_on_the_last_line", kLf + "\t", 16, tabs_with(16, 1), kLabels},
        ShapeCase{"empty", "", 0, std::vector<int>(16, 0), std::vector<std::string>(16, "")},
        ShapeCase{"tabs_counted_up_to_ten", kLf.substr(0, kLf.size() - 1) + std::string(30, '\t') + "\n", 15,
                  tabs_with(15, 10), kLabels},
        ShapeCase{"label_cut_to_47_bytes", std::string(60, 'L') + kLf.substr(kLf.find('\n')), 15, kTwoTabs,
                  labels_with(1, std::string(47, 'L'))},
        ShapeCase{"carriage_returns_dropped_from_labels", "ti\rtle\r\n" + kLf.substr(kLf.find('\n') + 1), 15,
                  kTwoTabs, labels_with(1, "title")},
        ShapeCase{"line_without_tab", kLf.substr(0, kLf.find("KP")) + "KP 7\n" + kLf.substr(kLf.find("KD")), 15,
                  tabs_with(8, 0), labels_with(8, "KP 7")}));

TEST(Shape, IsTheSameWhateverThePiecesTheBytesComeIn) {
  const std::string bytes = make_table(kCounting, "\r\n") + "extra\tline\n";
  const TableShape whole = shape_of(bytes);
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{64}, std::size_t{65},
                            bytes.size() - 1}) {
    TableScanner scanner;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    scanner.feed(data, split);
    scanner.feed(data + split, bytes.size() - split);
    const TableShape pieces = scanner.shape();
    EXPECT_EQ(std::memcmp(&pieces, &whole, sizeof whole), 0) << split;
  }
}

TEST(ScanTable, GivesWhatReadTableGivesForTheFile) {
  const std::string bytes = "\xFF\xFE" + make_table(kCounting, "\r\n").substr(0, 100);
  servosim::testing::ScratchDir dir;
  servosim::testing::write_bytes(dir / kParamFileName, bytes);
  ParamTable from_file;
  ASSERT_TRUE(read_table(dir / kParamFileName, from_file));
  const ParamTable in_memory = scan_table(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(std::memcmp(&in_memory.cells, &from_file.cells, sizeof from_file.cells), 0);
  EXPECT_EQ(std::memcmp(&in_memory.shape, &from_file.shape, sizeof from_file.shape), 0);
  EXPECT_EQ(in_memory.values.NOUT, from_file.values.NOUT);
  std::vector<std::string> a, b;
  for (const Warning& w : diagnose(in_memory)) a.push_back(warning_text(w));
  for (const Warning& w : diagnose(from_file)) b.push_back(warning_text(w));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].rfind("the file is UTF-16 text", 0), 0u) << a[0];
}

TEST(Diagnose, WithoutAShapeWarnsAboutCellsAndValuesOnly) {
  // A table filled without the scanner: its shape is not known.
  ParamTable table;
  std::memset(&table.cells, 0, sizeof table.cells);
  std::strcpy(table.cells.text[row_index(param("KD"))], "0,06");
  table.values = convert_cells(table.cells);
  ASSERT_LT(table.shape.lines, 0);
  std::vector<std::string> texts;
  for (const Warning& w : diagnose(table)) texts.push_back(warning_text(w));
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("line 2 (MODE): the cell is empty or missing", 0), 0u) << texts[0];
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "line 9 (KD): \"0,06\" is read as 0: \",06\" is not part of the number (the decimal point is "
                      "a full stop)"),
            texts.end());
  for (const std::string& t : texts) EXPECT_NE(t.rfind("line ", 0), std::string::npos) << t;
}

TEST(LabelledField, NamesTheFieldOfTheLabelsFirstWord) {
  const struct {
    const char* label;
    const char* field;  // null: none
  } cases[] = {{"KP", "KP"},          {"kp", "KP"},       {"  KD", "KD"},   {"\"KF\"", "KF"},  {"Y[0]", "Y[0]"},
               {"Y0", "Y[0]"},        {"y1", "Y[1]"},     {"NOUT:", "NOUT"}, {"KP(A/mm)", "KP"},
               {"\xEF\xBB\xBFMODE", "MODE"}, {"MASS kg", "MASS"}, {"KPX", nullptr}, {"K", nullptr},
               {"Y2", nullptr},       {"", nullptr},      {"servosim parameter table", nullptr}};
  for (const auto& c : cases) {
    const ParamRow* row = labelled_field(c.label);
    EXPECT_EQ(row != nullptr ? std::string(row->name) : "", c.field != nullptr ? c.field : "") << c.label;
  }
}

// The size warning: from the first table a worksheet cannot hold, and the
// NOUT it suggests is the smallest that fits.
std::vector<std::string> size_warnings(std::int32_t nstep, std::int32_t nout) {
  SimState v{};
  v.RES = v.MASS = 1.0;
  v.DT = 0.001;
  v.NSTEP = nstep;
  v.NOUT = nout;
  std::vector<std::string> out;
  for (const Warning& w : value_warnings(v))
    if (w.text.rfind("the results table will hold ", 0) == 0) out.push_back(w.text);
  return out;
}

TEST(OutputSize, WarnsFromTheFirstTableAWorksheetCannotHold) {
  // rows_for + the header line = 1048576: the most a worksheet holds.
  EXPECT_EQ(rows_for(1048574, 1) + 1, kSpreadsheetRows);
  EXPECT_TRUE(size_warnings(1048574, 1).empty());
  EXPECT_EQ(size_warnings(1048575, 1),
            std::vector<std::string>{"the results table will hold 1048576 rows, about 44 MB: more than the 1048576 "
                                     "lines an Excel worksheet holds (a NOUT of 2 gives 524289 rows)"});
  EXPECT_TRUE(size_warnings(2 * 1048574, 2).empty());
  EXPECT_EQ(size_warnings(2 * 1048574 + 1, 2).size(), 1u);
  EXPECT_TRUE(size_warnings(2000000000, 0).empty());  // NOUT 0: two rows
}

TEST(OutputSize, SuggestsTheSmallestNoutThatFits) {
  for (std::int32_t nstep : {1048575, 1048576, 2097149, 2097150, 25000000, 2147483647}) {
    const std::int64_t fit = (std::int64_t{nstep} - 1) / (kSpreadsheetRows - 2) + 1;
    EXPECT_LE(rows_for(nstep, static_cast<std::int32_t>(fit)) + 1, kSpreadsheetRows) << nstep;
    EXPECT_GT(rows_for(nstep, static_cast<std::int32_t>(fit - 1)) + 1, kSpreadsheetRows) << nstep;
    const std::vector<std::string> w = size_warnings(nstep, 1);
    ASSERT_EQ(w.size(), 1u) << nstep;
    EXPECT_NE(w[0].find("(a NOUT of " + std::to_string(fit) + " gives "), std::string::npos) << w[0];
  }
}

class CountingSink final : public ResultsSink {
 public:
  bool write(const char*, std::size_t size) override {
    bytes += static_cast<std::int64_t>(size);
    return true;
  }
  std::int64_t bytes = 0;
};

TEST(OutputSize, TheEstimateIsWithinFivePerCentOfTheTableWritten) {
  // The three examples' loops and a long slow one whose time reaches four digits.
  const struct {
    double KF, RES, FR, KP, KD, Y0, DT;
    std::int32_t MODE, NSTEP, NOUT;
    double OFS;
  } cases[] = {{1000, 0.001, 10, 4, 0.06, 1, 0.0005, 0, 600, 2, 0},
               {1000, 0.001, 100, 4, 0.06, 0.1, 0.0005, 1, 400, 1, 50},
               {1000, 0.02, 40, 3, 0.02, 0.2, 0.0005, 1, 1000, 1, 8},
               {1000, 0.001, 10, 4, 0.06, 1, 0.01, 0, 200000, 7, 0}};
  for (const auto& c : cases) {
    SimState s{};
    s.MODE = c.MODE, s.OFS = c.OFS, s.KF = c.KF, s.RES = c.RES, s.MASS = 1, s.FR = c.FR, s.KP = c.KP;
    s.KD = c.KD, s.Y[0] = c.Y0, s.DT = c.DT, s.NSTEP = c.NSTEP, s.NOUT = c.NOUT;
    const std::int64_t estimate = results_bytes_estimate(s);
    CountingSink sink;
    ASSERT_TRUE(simulate(s, sink));
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(sink.bytes), 0.05 * sink.bytes)
        << c.NSTEP << ": " << estimate << " for " << sink.bytes;
  }
}

TEST(OutputSize, SaysTheSizeInDecimalUnits) {
  EXPECT_EQ(size_text(999), "999 bytes");
  EXPECT_EQ(size_text(11610), "about 12 kB");
  EXPECT_EQ(size_text(949999999), "about 950 MB");
  EXPECT_EQ(size_text(1075000001), "about 1.1 GB");
  EXPECT_EQ(size_text(49400000000), "about 49.4 GB");
}

TEST(Quoted, ShowsQuotesAndBackslashesReadably) {
  EXPECT_EQ(quoted("\"1000\""), "\"\\\"1000\\\"\"");
  EXPECT_EQ(quoted("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(quoted("0,5\t\x01\xFF"), "\"0,5\\x09\\x01\\xFF\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

}  // namespace
}  // namespace servosim
