/*
 * Checks how the bytes of a parameter table become the fields of a SimState. The layout tests stay
 * in memory: make_table builds a table, replace_line spoils one line of it, scan converts the
 * bytes, and as_list flattens the result for comparison with an expected list. The ReadParams
 * tests go through a real file in a scratch directory, to cover opening, binary reading and
 * failures. The rest check kParamRows, the row descriptions that as_list itself depends on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "params/params.h"
#include "params/table_scanner.h"
#include "test_support.h"

namespace servosim {
namespace {

using servosim::testing::make_table;

// The cells are taken straight after the single feed, with no closing call, so a last row without
// a line feed must already count by then.
SimState scan(const std::string& bytes) {
  TableScanner scanner;
  scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return convert_cells(scanner.cells());
}

// Row k holds the value k, so a value that lands in the wrong row or goes missing shows up in the
// comparison.
const std::string kCounting[14] = {"1", "2", "3", "4", "5", "6", "7",
                                   "8", "9", "10", "11", "12", "13", "14"};

// The fourteen values as a list, in row order, for whole-table comparisons.
std::vector<double> as_list(SimState v) {
  // Integer rows are widened to double, which is exact for values of this size, so one list can
  // hold both kinds.
  std::vector<double> list;
  for (const ParamRow& row : kParamRows) list.push_back(row.is_integer() ? double(row.integer(v)) : row.real(v));
  return list;
}

const std::vector<double> kOneToFourteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

struct LayoutCase {
  const char* name;
  std::string table;
  std::vector<double> values;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase; failures then print the case's name instead of the struct's contents.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TableLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TableLayout, GivesTheseValues) { EXPECT_EQ(as_list(scan(GetParam().table)), GetParam().values); }

std::string replace_line(std::string table, int line, const std::string& text) {
  std::size_t start = 0;
  for (int k = 1; k < line; ++k) start = table.find('\n', start) + 1;
  const std::size_t end = table.find('\n', start);
  return table.replace(start, end - start, text);
}

// Rows count from 1 here without the title, one less than the line number given to replace_line
// for the same parameter.
std::vector<double> with(std::vector<double> v, int row, double value) {
  v[static_cast<std::size_t>(row - 1)] = value;
  return v;
}

// Has to follow kCounting: objects at namespace scope are initialised in the order they stand in
// the file.
const std::string kLf = make_table(kCounting);

// The value is the third tab-separated cell, whatever the first two hold: "KP\t7" has only two
// cells and gives 0, while "\t\t2" gives 2. Rows go by position and not by name, so an empty
// second line makes MODE 0 and pushes the 14 out of the table. Integer rows stop at the first
// character that is no digit, so 1e3 is 1 there but 1000 in a real row.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableLayout,
    ::testing::Values(
        LayoutCase{"lf", kLf, kOneToFourteen},
        LayoutCase{"crlf", make_table(kCounting, "\r\n"), kOneToFourteen},
        LayoutCase{"no_final_line_feed", kLf.substr(0, kLf.size() - 1), kOneToFourteen},
        LayoutCase{"cr_inside_value", replace_line(kLf, 6, "MASS\tx\t1\r5"), with(kOneToFourteen, 5, 15)},
        LayoutCase{"blanks_instead_of_tabs", replace_line(kLf, 4, "KF   x   3"), with(kOneToFourteen, 3, 0)},
        LayoutCase{"two_leading_tabs", replace_line(kLf, 3, "\t\t2"), kOneToFourteen},
        LayoutCase{"short_row", replace_line(kLf, 8, "KP\t7"), with(kOneToFourteen, 7, 0)},
        LayoutCase{"empty_value_cell", replace_line(kLf, 9, "KD\tx\t\t8"), with(kOneToFourteen, 8, 0)},
        LayoutCase{"empty_line_shifts_rows", replace_line(kLf, 1, "title\n"),
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        LayoutCase{"short_file", "title\nMODE\tx\t1\nOFS\tx\t2\n",
                   {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"empty_file", "", std::vector<double>(14, 0.0)},
        LayoutCase{"text_after_number", replace_line(kLf, 3, "OFS\tx\t0.25 counts"), with(kOneToFourteen, 2, 0.25)},
        LayoutCase{"comma_is_no_point", replace_line(kLf, 3, "OFS\tx\t0,5"), with(kOneToFourteen, 2, 0)},
        LayoutCase{"fraction_in_integer_row", replace_line(kLf, 14, "NSTEP\tx\t2.9"), with(kOneToFourteen, 13, 2)},
        LayoutCase{"exponent_in_integer_row", replace_line(kLf, 14, "NSTEP\tx\t1e3"), with(kOneToFourteen, 13, 1)},
        LayoutCase{"exponent_in_real_row", replace_line(kLf, 4, "KF\tx\t1e3"), with(kOneToFourteen, 3, 1000)},
        LayoutCase{"signs_and_blanks", replace_line(replace_line(kLf, 2, "MODE\tx\t  -3"), 5, "RES\tx\t+3"),
                   with(with(kOneToFourteen, 1, -3), 4, 3)},
        LayoutCase{"hex_real", replace_line(kLf, 5, "RES\tx\t0x1p-10"), with(kOneToFourteen, 4, 0x1p-10)},
        LayoutCase{"zero_byte_ends_value", replace_line(kLf, 5, std::string("RES\tx\t4\0" "5", 8)), kOneToFourteen},
        LayoutCase{"byte_order_mark", "\xEF\xBB\xBF" + kLf, kOneToFourteen},
        LayoutCase{"numbers_elsewhere_ignored",
                   replace_line(kLf, 1, "1\t2\t3\t4") + "x\tx\t99\n" + replace_line(kLf, 2, "MODE\t5\t1\t7\t8"),
                   kOneToFourteen},
        LayoutCase{"cells_beyond_the_tenth",
                   replace_line(kLf, 2, "MODE\tx\t1" + std::string(40, '\t') + "9"), kOneToFourteen},
        LayoutCase{"lines_beyond_the_hundredth", kLf + std::string(300, '\n') + "x\tx\t5\n", kOneToFourteen}));

TEST(TableLayout, InfinityAndNanCells) {
  std::string t = replace_line(replace_line(kLf, 6, "MASS\tx\tinf"), 13, "DT\tx\t-NaN");
  const SimState v = scan(t);
  EXPECT_EQ(v.MASS, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(v.DT));
  // The sign needs its own check, as isnan accepts a NaN of either sign.
  EXPECT_TRUE(std::signbit(v.DT));
}

TEST(TableLayout, ValueCellKeepsAtMost199Bytes) {
  // "1" and 300 zeros: only the first 199 bytes are kept, so 1e198.
  const SimState v = scan(replace_line(kLf, 4, "KF\tx\t1" + std::string(300, '0')));
  EXPECT_EQ(v.KF, 1e198);
  // The next row is still right, so the 102 dropped bytes did not spill into it.
  EXPECT_EQ(v.RES, 4.0);
}

TEST(ReadParams, StoresTheFourteenFieldsAndNothingElse) {
  servosim::testing::ScratchDir dir;
  servosim::testing::write_bytes(dir / kParamFileName, make_table(kCounting, "\r\n"));
  SimState s{};
  // These fields have no row in the table; they get nonzero values so that a read that cleared or
  // overwrote them would show.
  s.T = 0.5;
  s.CNT = 3;
  s.CNT0 = 4;
  s.IC = 6;
  s.Y[2] = 7;
  ASSERT_TRUE(read_params(s, dir / kParamFileName));
  EXPECT_EQ(s.MODE, 1);
  EXPECT_EQ(s.OFS, 2);
  EXPECT_EQ(s.KF, 3);
  EXPECT_EQ(s.RES, 4);
  EXPECT_EQ(s.MASS, 5);
  EXPECT_EQ(s.FR, 6);
  EXPECT_EQ(s.KP, 7);
  EXPECT_EQ(s.KD, 8);
  EXPECT_EQ(s.I0, 9);
  EXPECT_EQ(s.Y[0], 10);
  EXPECT_EQ(s.Y[1], 11);
  EXPECT_EQ(s.DT, 12);
  EXPECT_EQ(s.NSTEP, 13);
  EXPECT_EQ(s.NOUT, 14);
  EXPECT_EQ(s.T, 0.5);
  EXPECT_EQ(s.CNT, 3);
  EXPECT_EQ(s.CNT0, 4);
  EXPECT_EQ(s.IC, 6);
  EXPECT_EQ(s.Y[2], 7);
}

TEST(ParamRows, EachFillsOneFieldOfItsKind) {
  int integers = 0;
  for (const ParamRow& row : kParamRows) {
    // Exactly one of the two accessors is set; as_list calls the one that is_integer selects.
    EXPECT_NE(row.integer == nullptr, row.real == nullptr) << row.name;
    integers += row.is_integer();
  }
  EXPECT_EQ(integers, 3);  // MODE, NSTEP, NOUT
}

TEST(ParamRows, FoundByNameWhateverTheCase) {
  const struct {
    const char* typed;
    int line;  // 0: no such row
  } cases[] = {{"KP", 8}, {"kp", 8}, {"Y[0]", 11}, {"y[1]", 12}, {"nstep", 14}, {"Nout", 15},
               {"Y0", 11}, {"y1", 12}, {"Y2", 0}, {"Y[2]", 0}, {"K", 0}, {"KPX", 0}, {"", 0}, {"MODE ", 0}};
  for (const auto& c : cases) {
    const ParamRow* row = find_param(c.typed);
    EXPECT_EQ(row != nullptr ? row->line : 0, c.line) << c.typed;
  }
}

TEST(ReadParams, ReadsInBinarySoAControlZByteIsText) {
  // A Windows text stream would end the file at byte 0x1A.
  servosim::testing::ScratchDir dir;
  // The marker byte sits in the title, ahead of every value, so a read that ended there would
  // leave NOUT at 0.
  servosim::testing::write_bytes(dir / kParamFileName,
                                 replace_line(make_table(kCounting, "\r\n"), 1, "title \x1A more\r"));
  SimState s{};
  ASSERT_TRUE(read_params(s, dir / kParamFileName));
  EXPECT_EQ(s.NOUT, 14);
}

TEST(ReadParams, UnreadableTableLeavesTheStateUntouched) {
  servosim::testing::ScratchDir dir;
  SimState s{};
  s.KF = 42.0;
  s.NSTEP = 7;
  const Status missing = read_params(s, dir / kParamFileName);
  EXPECT_EQ(missing.code, Status::Code::input_open);
  EXPECT_EQ(missing.file, dir / kParamFileName);
  EXPECT_NE(missing.error, 0);

  // A directory in place of the file may fail at opening or only at reading, depending on the
  // platform, so only the failure and the file name in its message are checked, not the code.
  std::filesystem::create_directory(dir / kParamFileName);
  const Status folder = read_params(s, dir / kParamFileName);
  EXPECT_FALSE(folder);
  EXPECT_NE(folder.message().find("IN_FM.txt"), std::string::npos);
  // Checked after both failures, so neither may have stored anything.
  EXPECT_EQ(s.KF, 42.0);
  EXPECT_EQ(s.NSTEP, 7);
}

}  // namespace
}  // namespace servosim
