// The command-line host as a user meets it: the examples' pinned results
// from `servosim run`, the same bytes as main2_2 of the shared library;
// what `check` flags; `init` never writing over a table; `plot`; usage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

// Runs servosim with `args` in the folder `cwd` (this process's own folder
// when empty).
Outcome servosim(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  // Each call starts the built program as a child process, so a test sees what a shell would see:
  // the exit status, stdout and stderr. Nothing carries over from one call to the next except the
  // files left in the folder.
  ChildSetup setup;
  setup.cwd = cwd;
  return run_child(SERVOSIM_CLI_PATH, args, setup);
}

// The first line feed has to be the last character, so the text is one line and that line is
// ended. The test for empty text has to stay: there size() - 1 wraps round to npos, which is also
// what find returns when it finds nothing, and an empty string would pass as one line.
bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// main2_2 of a freshly loaded copy of the shared library, called in `dir`
// as a host calls it; returns the results table it wrote.
std::string main2_2_in(const fs::path& dir) {
  // main2_2 takes no path, so the case's folder must be the current one at the moment of the call.
  // The returned string is built before the two locals are destroyed, which happens in reverse
  // order: the CurrentDir goes first, then the library.
  LoadedLibrary lib(SERVOSIM_LIBRARY_PATH);
  CurrentDir here(dir);
  lib.main2_2();
  return read_bytes(dir / "OUT_M.xls");
}

const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

// ---------------------------------------------------------------------------
// The examples: results pinned from an independent calculation of the
// model, the same from the core, from --lib and from main2_2.

struct Example {
  // The name serves twice: as the folder under the examples directory that holds the IN_FM.txt to
  // copy, and, with its hyphens replaced, as the name of the test.
  const char* name;
  std::size_t size;
  // The fnv1a value of the whole results table, header and line ends included. With the size it
  // pins each byte; the few lines in `pinned` are there so that a failure also shows which numbers
  // moved.
  unsigned long long fnv;
  // Rows of results without the header line, so the file has rows + 1 lines.
  std::size_t rows;
  // Line numbers in the file (1 is the header) and their text.
  std::vector<std::pair<std::size_t, std::string>> pinned;
};

// GoogleTest builds a new fixture object for each test, so each one starts with a scratch folder
// of its own. in() gives a test as many separate copies of the example as it needs; copy_file
// refuses to replace an existing file, so a name can be used once per test.
class ExampleTest : public ::testing::TestWithParam<Example> {
 protected:
  ScratchDir dir;
  fs::path in(const char* sub) {
    fs::create_directory(dir / sub);
    fs::copy_file(kExamples / GetParam().name / "IN_FM.txt", dir / sub / "IN_FM.txt");
    return dir / sub;
  }
};

TEST_P(ExampleTest, RunWritesThePinnedTableAndSaysSoInOneLine) {
  const Example& e = GetParam();
  const fs::path core = in("core");
  const Outcome o = servosim({"run", core.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string table = read_bytes(core / "OUT_M.xls");
  EXPECT_EQ(table.size(), e.size);
  EXPECT_EQ(fnv1a(table), e.fnv);
  const std::vector<std::string> lines = lines_of(table);
  // This has to be an ASSERT: the code below takes lines.back() for the last row of results, which
  // holds only if the line count is right. For step-response it is 301 + 1 = 302 lines.
  ASSERT_EQ(lines.size(), e.rows + 1);
  for (const auto& [number, text] : e.pinned) EXPECT_EQ(lines.at(number - 1), text) << "line " << number;

  // rows, file, and the last row's four numbers with their units
  std::string last[4];
  std::size_t start = 0;
  // Cuts the last row at its tabs into time, displacement, current and velocity, in the table's
  // order. After the fourth number no tab is left: find returns npos, substr then takes the rest
  // of the line, and the wrapped value of start is not used again because the loop ends.
  for (int k = 0; k < 4; ++k) {
    const std::size_t tab = lines.back().find('\t', start);
    last[k] = lines.back().substr(start, tab - start);
    start = tab + 1;
  }
  // The summary must repeat the numbers exactly as the table prints them, since they are compared
  // as text. For step-response it ends in "at t = 0.300000 s: displacement -0.001398 mm, current
  // 0.004000 A, velocity 0.000000 mm/s".
  EXPECT_EQ(o.out, std::to_string(e.rows) + " rows written to " + (core / "OUT_M.xls").string() +
                       "; at t = " + last[0] + " s: displacement " + last[1] + " mm, current " + last[2] +
                       " A, velocity " + last[3] + " mm/s\n");
}

TEST_P(ExampleTest, CoreLibraryAndMain2_2GiveTheSameBytesAndSummary) {
  // Each way of running writes an OUT_M.xls into the case's folder, so each gets its own copy of
  // the input. In a shared folder a run that wrote nothing could pass on the table of the run
  // before it.
  const fs::path core = in("core"), lib = in("lib"), host = in("host");
  const Outcome by_core = servosim({"run", core.string()});
  const Outcome by_lib = servosim({"run", lib.string(), "--lib", SERVOSIM_LIBRARY_PATH});
  ASSERT_EQ(by_core.status, 0) << by_core.err;
  ASSERT_EQ(by_lib.status, 0) << by_lib.err;
  EXPECT_EQ(by_lib.err, "");
  const std::string expected = read_bytes(core / "OUT_M.xls");
  EXPECT_EQ(read_bytes(lib / "OUT_M.xls"), expected);
  EXPECT_EQ(main2_2_in(host), expected);
  // The summary differs only in the folder named.
  std::string summary = by_lib.out;
  // The two summaries can be compared once the one path is put in place of the other. If the
  // summary did not name its folder, find would return npos and replace would throw
  // std::out_of_range, which GoogleTest reports as a failure.
  summary.replace(summary.find(lib.string()), lib.string().size(), core.string());
  EXPECT_EQ(summary, by_core.out);
}

TEST_P(ExampleTest, CheckFindsNothingToWarnAbout) {
  const Outcome o = servosim({"check", "--strict", in("check").string()});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The line feeds on both sides demand "no warnings" as a line of its own with other output
  // before it, so the words inside a longer message would not do.
  EXPECT_NE(o.out.find("\nno warnings\n"), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTest,
    ::testing::Values(
        Example{"step-response", 11610, 0x36e28f57e71cc579ULL, 301,
                {{2, "0.000000\t1.000000\t0.000000\t0.000000"},
                 {3, "0.001000\t0.953237\t-2.140000\t-63.060000"},
                 {102, "0.100000\t0.052251\t-0.212000\t-1.196000"},
                 {302, "0.300000\t-0.001398\t0.004000\t0.000000"}}},
        Example{"offset-mode", 15338, 0x5feec3135e89117cULL, 401,
                {{2, "0.000000\t0.100000\t0.000000\t0.000000"},
                 {3, "0.000500\t0.098450\t-12.500000\t-6.200000"},
                 {202, "0.100000\t0.000491\t0.224000\t0.053333"},
                 {402, "0.200000\t0.000528\t0.104000\t0.057333"}}},
        Example{"limit-cycle", 38653, 0xcf67c4865a86825fULL, 1001,
                {{2, "0.000000\t0.200000\t0.000000\t0.000000"},
                 {3, "0.000500\t0.198713\t-10.400000\t-5.150000"},
                 {802, "0.400000\t-0.011683\t2.040000\t-3.083333"},
                 {1002, "0.500000\t0.000160\t2.040000\t7.006667"}}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in the name of a parameterized
      // test, so "step-response" becomes "step_response". The names must also stay distinct after
      // the replacement.
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// ---------------------------------------------------------------------------
// check: what a cell's text or a value means for the run.

// The step response's values, with one cell replaced.
std::string table_with(int line, const std::string& cell) {
  std::string values[14] = {"0", "0", "1000", "0.001", "1", "10", "4", "0.06", "0", "1", "0", "0.0005", "600", "2"};
  values[line - 2] = cell;
  return make_table(values);
}

// One cell put into a table that is otherwise in order, with everything check should say about it.
// The warnings here keep their "warning: " prefix, unlike those of TableCase below.
struct CheckCase {
  const char* name;
  int line;                    // 2 to 15
  const char* cell;            // its text
  std::vector<std::string> warnings;  // the warning lines, in order
  // Compared as text, so it must be written the way check prints it: "5e-4" in the cell is
  // expected back as "0.0005", and "  +1.5" as "1.5".
  const char* value;           // the value check reports as read
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  ScratchDir dir;
};

// The warnings that check prints, each without "warning: " and joined
// again from the lines it is wrapped into (those after its first are
// indented by nine blanks); every line of check's output within 100
// columns but for a word longer than that.
std::vector<std::string> check_warnings(const std::string& out) {
  // Undoes the wrapping so that the expected warnings can be written as whole sentences, whatever
  // the places where the lines are broken. The prefix "warning: " is nine characters long, the
  // same as the indent of a continued line, so substr(9) strips either one.
  std::vector<std::string> warnings;
  bool in_warning = false;
  for (const std::string& l : lines_of(out)) {
    EXPECT_LE(l.size(), 100u) << l;
    if (l.rfind("warning: ", 0) == 0) {
      warnings.push_back(l.substr(9));
      in_warning = true;
    } else if (in_warning && l.rfind("         ", 0) == 0 && l[9] != ' ') {
      // The line was broken at a blank, so one blank joins the parts again. The condition wants
      // something other than a blank right after the nine: deeper indented text is not a
      // continuation.
      warnings.back() += " " + l.substr(9);
    } else {
      // Any other line ends the warning, so indented text further on, such as the continued note
      // on units, is not added to the last warning found.
      in_warning = false;
    }
  }
  return warnings;
}

TEST_P(CheckTest, ShowsTheValueReadAndWarnsExactly) {
  const CheckCase& c = GetParam();
  write_bytes(dir / "IN_FM.txt", table_with(c.line, c.cell));
  const Outcome o = servosim({"check", dir.path().string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 16u) << o.out;
  EXPECT_EQ(lines[0], (dir / "IN_FM.txt").string());
  // The line of the table: number, field, label, type, "cell", value read,
  // meaning.
  const std::string& row = lines[static_cast<std::size_t>(c.line)];
  EXPECT_EQ(row.rfind((c.line < 10 ? "   " : "  ") + std::to_string(c.line) + "  ", 0), 0u) << row;
  // The quoted cell is looked for together with the two blanks after it, and the value read is the
  // next word after the padding. For the cell 0,5 the search finds "0,5" in its quotes and the
  // value is the 0 behind it. A cell with blanks in it, such as 1 000, is matched whole, which
  // splitting the row at blanks would not do.
  const std::string tail = "\"" + std::string(c.cell) + "\"  ";
  const std::size_t at = row.find(tail);
  ASSERT_NE(at, std::string::npos) << row;
  const std::size_t value = row.find_first_not_of(' ', at + tail.size());
  EXPECT_EQ(row.substr(value, row.find(' ', value) - value), c.value) << row;

  std::vector<std::string> warnings;
  // check_warnings takes the prefix off; it goes back on here because the cases of this suite
  // spell it out.
  for (const std::string& w : check_warnings(o.out)) warnings.push_back("warning: " + w);
  EXPECT_EQ(warnings, c.warnings);
  // The closing line of check has three forms: none, one in the singular, and a number with the
  // plural. The message of --strict below uses the same words.
  const std::string count = c.warnings.empty() ? "no warnings"
                            : c.warnings.size() == 1 ? "1 warning"
                                                     : std::to_string(c.warnings.size()) + " warnings";
  EXPECT_EQ(lines.back(), count);

  // --strict may change the exit status and add a line on stderr, but what check prints on stdout
  // has to stay the same to the byte. With no warnings it changes nothing at all.
  const Outcome strict = servosim({"check", "--strict", dir.path().string()});
  EXPECT_EQ(strict.out, o.out);
  if (c.warnings.empty()) {
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "");
  } else {
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "servosim: " + (dir / "IN_FM.txt").string() + ": " + count + " (--strict)\n");
  }
}

// A misread cell can bring two warnings, the misreading first and then what the value does to the
// run: RES "0,5" is read as 0, and 0 makes each count infinite. The row count of IntegerOutOfRange
// follows from the clamped NSTEP: 2147483647 / 2 gives 1073741823 whole intervals, and the
// starting row and the last row make 1073741825. With a NOUT of 2049 it is 1048064 + 2 = 1048066;
// 2048 would give 1048577 rows, already more than a worksheet's lines.
INSTANTIATE_TEST_SUITE_P(
    Cells, CheckTest,
    ::testing::Values(
        CheckCase{"DecimalComma", 5, "0,5",
                  {"warning: line 5 (RES): \"0,5\" is read as 0: \",5\" is not part of the number (the decimal "
                   "point is a full stop)",
                   "warning: line 5 (RES): RES of 0 makes every count infinite: the results are meaningless"},
                  "0"},
        CheckCase{"FractionInIntegerRow", 14, "2.9",
                  {"warning: line 14 (NSTEP): \"2.9\" is read as 2: \".9\" is not part of the number (NSTEP "
                   "takes whole numbers)"},
                  "2"},
        CheckCase{"ExponentInIntegerRow", 15, "1e3",
                  {"warning: line 15 (NOUT): \"1e3\" is read as 1: \"e3\" is not part of the number (NOUT takes "
                   "whole numbers)"},
                  "1"},
        CheckCase{"NoutZero", 15, "0",
                  {"warning: line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last "
                   "rows are written"},
                  "0"},
        CheckCase{"NstepNotPositive", 14, "-1",
                  {"warning: line 14 (NSTEP): NSTEP of -1 runs no period: the results table holds only the "
                   "starting row"},
                  "-1"},
        CheckCase{"EmptyCell", 8, "",
                  {"warning: line 8 (KP): the cell is empty or missing, read as 0 (the value goes in the third "
                   "tab-separated cell)"},
                  "0"},
        CheckCase{"NoNumber", 9, "x0.06",
                  {"warning: line 9 (KD): \"x0.06\" is read as 0: it does not begin with a number"}, "0"},
        CheckCase{"MassZero", 6, "0",
                  {"warning: line 6 (MASS): MASS of 0 makes the acceleration infinite: the results are "
                   "meaningless"},
                  "0"},
        CheckCase{"DtZero", 13, "0.0",
                  {"warning: line 13 (DT): DT of 0 makes the derivative term infinite and stops the clock: the "
                   "results are meaningless"},
                  "0"},
        CheckCase{"DigitsAfterABlank", 4, "1 000",
                  {"warning: line 4 (KF): \"1 000\" is read as 1: \" 000\" is not part of the number"}, "1"},
        CheckCase{"IntegerOutOfRange", 14, "3000000000",
                  {"warning: line 14 (NSTEP): \"3000000000\" is beyond the 32-bit range of NSTEP, read as "
                   "2147483647",
                   "warning: line 15 (NOUT): the results table will hold 1073741825 rows, about 47.8 GB: more than "
                   "the 1048576 lines an Excel worksheet holds (a NOUT of 2049 gives 1048066 rows)"},
                  "2147483647"},
        // A unit glued to the number, or another unit after a blank: the
        // number is taken in the row's unit all the same.
        CheckCase{"UnitGluedToTheNumber", 13, "0.5ms",
                  {"warning: line 13 (DT): \"0.5ms\" is read as 0.5: \"ms\" is not part of the number (DT is in s)"},
                  "0.5"},
        CheckCase{"OtherUnitAfterABlank", 13, "0.5 ms",
                  {"warning: line 13 (DT): \"0.5 ms\" is read as 0.5 s: the unit after the number is not read (DT "
                   "is in s: write 0.0005)"},
                  "0.5"},
        CheckCase{"OtherLengthUnit", 11, "20 um",
                  {"warning: line 11 (Y[0]): \"20 um\" is read as 20 mm: the unit after the number is not read "
                   "(Y[0] is in mm: write 0.02)"},
                  "20"},
        CheckCase{"DecimalCommaInKD", 9, "0,06",
                  {"warning: line 9 (KD): \"0,06\" is read as 0: \",06\" is not part of the number (the decimal "
                   "point is a full stop)"},
                  "0"},
        CheckCase{"NotFinite", 10, "inf",
                  {"warning: line 10 (I0): \"inf\" is read as inf: the value is not finite"}, "inf"},
        // A unit after a blank is a remark; leading blanks and a sign are fine.
        CheckCase{"UnitAfterABlank", 7, "10 N", {}, "10"},
        CheckCase{"LeadingBlanksAndSign", 11, "  +1.5", {}, "1.5"},
        CheckCase{"ExponentInRealRow", 13, "5e-4", {}, "0.0005"}),
    [](const auto& info) { return std::string(info.param.name); });

// Warnings alone leave the status of check at 0, but a table that cannot be opened is a failure
// even without --strict. The path names the file looked for, not the folder given.
TEST(CheckCommand, MissingTableIsOneLineAndStatus1) {
  ScratchDir dir;
  const Outcome o = servosim({"check", dir.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + (dir / "IN_FM.txt").string() +
                       ": cannot open the parameter table: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// Mistakes of the whole file, labels, quotes and the size of the results:
// check lists them, run prints the same before it starts (past three,
// their number), and run --strict refuses the table.

const std::string kStepValues[14] = {"0", "0", "1000", "0.001", "1", "10", "4", "0.06",
                                     "0", "1", "0", "0.0005", "600", "2"};

// The step response's table with line `line` (1 to 15) replaced.
std::string with_line(int line, const std::string& text, std::string table = make_table(kStepValues)) {
  // Steps over line - 1 line feeds to the start of the line and replaces it up to its line feed,
  // which stays. A line feed inside `text` therefore adds a line and moves the rest down. The line
  // must exist: past the end, find returns npos and adding 1 wraps to 0. As the table is the last
  // argument, calls can be nested to change several lines, the innermost first.
  std::size_t start = 0;
  for (int k = 1; k < line; ++k) start = table.find('\n', start) + 1;
  return table.replace(start, table.find('\n', start) - start, text);
}

std::string replace_all(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

// ASCII text as UTF-16, little-endian with its byte-order mark or
// big-endian without.
std::string utf16(const std::string& text, bool little_endian) {
  // An ASCII character becomes its own byte and a zero byte, in the order of the encoding: 'K' is
  // 4B 00 in little-endian and 00 4B in big-endian. Characters beyond ASCII would come out wrong,
  // so the input must have none.
  std::string out = little_endian ? "\xFF\xFE" : "";
  for (char c : text) {
    if (!little_endian) out += '\0';
    out += c;
    if (little_endian) out += '\0';
  }
  return out;
}

// The table without `count` lines from `line` on.
std::string without_lines(int line, int count, std::string table = make_table(kStepValues)) {
  std::size_t start = 0;
  for (int k = 1; k < line; ++k) start = table.find('\n', start) + 1;
  std::size_t end = start;
  for (int k = 0; k < count; ++k) end = table.find('\n', end) + 1;
  return table.erase(start, end - start);
}

// A whole file as it might be saved, and the warnings it must bring in their order. An empty list
// stands for a clean table, which the test then also runs with --strict.
struct TableCase {
  const char* name;
  std::string table;
  std::vector<std::string> warnings;  // as check prints them, without "warning: "
  // With false the test stops after the refusals of --strict, which come before any run starts. A
  // case that sets it must have warnings, or the table would not be run at all.
  bool quick = true;                  // false: too long a run for the test, run only with --strict
};

class TableWarningTest : public ::testing::TestWithParam<TableCase> {
 protected:
  ScratchDir dir;
};

TEST_P(TableWarningTest, CheckListsThemAndRunSaysTheSameBeforeItStarts) {
  const TableCase& c = GetParam();
  write_bytes(dir / "IN_FM.txt", c.table);
  const std::string table = (dir / "IN_FM.txt").string();

  const Outcome check = servosim({"check", dir.path().string()});
  // Without --strict, check reports and still succeeds, so the status says nothing about the
  // warnings.
  EXPECT_EQ(check.status, 0) << check.err;
  const std::vector<std::string> listed = check_warnings(check.out);
  EXPECT_EQ(listed, c.warnings);

  // What run prints about the table: each warning, or past three their number.
  std::vector<std::string> said;
  // Up to three warnings run repeats each one, and from four on it gives their number and points
  // to check. TitleLineMissing has three and is listed in full; ShortFile has four and becomes the
  // single line "4 warnings about the table".
  if (c.warnings.size() <= 3) {
    for (const std::string& w : c.warnings) said.push_back("servosim: " + table + ": warning: " + w);
  } else {
    said.push_back("servosim: " + table + ": warning: " + std::to_string(c.warnings.size()) +
                   " warnings about the table: see `servosim check " + dir.path().string() + "`");
  }

  // --strict: the same lines, then the refusal; no run, no results table,
  // and an earlier one is gone.
  write_bytes(dir / "OUT_M.xls", "an earlier table");
  // Both ways of computing must refuse the table alike. The empty string stands for a run without
  // --lib, the other for one through the shared library.
  for (const char* lib : {"", SERVOSIM_LIBRARY_PATH}) {
    // A clean table is not refused, so it has nothing to show here. It gets its --strict run at
    // the end of the test, where the run is expected to succeed.
    if (c.warnings.empty()) break;
    std::vector<std::string> args = {"run", "--strict", dir.path().string()};
    if (*lib != '\0') args.insert(args.end(), {"--lib", lib});
    const Outcome strict = servosim(args);
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "");
    std::vector<std::string> expected = said;
    expected.push_back("servosim: " + table + ": " + std::to_string(c.warnings.size()) +
                       (c.warnings.size() == 1 ? " warning" : " warnings") +
                       " (--strict): no results table written");
    EXPECT_EQ(lines_of(strict.err), expected) << lib;
    // The table written beforehand must be gone: left in place, it could be taken for the result
    // of the refused run. No temporary file may stay next to it either.
    EXPECT_FALSE(fs::exists(dir / "OUT_M.xls")) << lib;
    EXPECT_TRUE(temporaries_of(dir / "OUT_M.xls").empty()) << lib;
    // Puts the earlier table back, so that the second round has something to remove as well. The
    // run without --strict further down then also starts with an old table in place, and must
    // replace it.
    write_bytes(dir / "OUT_M.xls", "an earlier table");
  }

  if (!c.quick) return;
  // Without --strict the run goes ahead and succeeds.
  const Outcome run = servosim({"run", dir.path().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> before = lines_of(run.err);
  // A run of values read as 0 may end in values that are not finite.
  const std::string not_finite =
      "servosim: " + (dir / "OUT_M.xls").string() + ": warning: the last row holds values that are not finite";
  // This warning is about the results and not about the input, so it is printed last and is not
  // among the expected ones. Only the last line is taken off: the same text anywhere else would
  // still fail the comparison.
  if (!before.empty() && before.back() == not_finite) before.pop_back();
  EXPECT_EQ(before, said);
  EXPECT_NE(run.out.find(" written to " + (dir / "OUT_M.xls").string() + "; "), std::string::npos) << run.out;
  // The earlier table did not begin with the header, so this shows that the run has replaced it.
  // The numbers are left alone, as for many of these tables they mean nothing.
  EXPECT_EQ(read_bytes(dir / "OUT_M.xls").substr(0, kHeaderBytes.size()), kHeaderBytes);
  // A clean table passes --strict.
  if (c.warnings.empty()) {
    const Outcome strict = servosim({"run", "--strict", dir.path().string()});
    EXPECT_EQ(strict.status, 0) << strict.err;
    EXPECT_EQ(strict.err, "");
  }
}

// Objects at namespace scope in one file are initialized in the order of their definitions, so
// kStepValues is ready when these two are made. They have to stay below it.
const std::string kStep = make_table(kStepValues);
const std::string kStepCrLf = make_table(kStepValues, "\r\n");

INSTANTIATE_TEST_SUITE_P(
    Tables, TableWarningTest,
    ::testing::Values(
        TableCase{"Clean", kStep, {}},
        // Misread cells: KD 0,06 reads as 0 (undamped), DT 0.5ms as 0.5 s.
        TableCase{"DecimalComma", with_line(9, "KD\tvalue\t0,06"),
                  {"line 9 (KD): \"0,06\" is read as 0: \",06\" is not part of the number (the decimal point is a "
                   "full stop)"}},
        TableCase{"UnitGluedToTheNumber", with_line(13, "DT\tvalue\t0.5ms"),
                  {"line 13 (DT): \"0.5ms\" is read as 0.5: \"ms\" is not part of the number (DT is in s)"}},
        // The line's own unit after a blank is a remark: only KD is doubtful.
        TableCase{"OwnUnitsAfterABlank", with_line(6, "MASS\tvalue\t1 kg", with_line(9, "KD\tvalue\t0,06",
                                                   with_line(5, "RES\tvalue\t.001 mm/count"))),
                  {"line 9 (KD): \"0,06\" is read as 0: \",06\" is not part of the number (the decimal point is a "
                   "full stop)"}},
        // Excel's "Unicode Text", and UTF-16 without a byte-order mark.
        TableCase{"Utf16WithByteOrderMark", utf16(kStepCrLf, true),
                  {"the file is UTF-16 text (byte-order mark FF FE), as Excel saves \"Unicode Text\": the table is "
                   "read byte by byte, so every value reads as 0; save it as \"Text (Tab delimited)\" instead"}},
        TableCase{"Utf16BigEndianWithoutMark", utf16(kStep, false),
                  {"the file is UTF-16 text (every other byte 0), as Excel saves \"Unicode Text\": the table is "
                   "read byte by byte, so every value reads as 0; save it as \"Text (Tab delimited)\" instead"}},
        TableCase{"BlanksForTabs", replace_all(kStep, '\t', ' '),
                  {"no tab on any line from 2 to 15: cells are separated by tabs, not blanks, so every value "
                   "reads as 0"}},
        TableCase{"CommaSeparated", replace_all(kStep, '\t', ','),
                  {"no tab on any line from 2 to 15: cells are separated by tabs, not commas or semicolons, so "
                   "every value reads as 0"}},
        TableCase{"EmptyFile", "", {"the file is empty: every value reads as 0"}},
        TableCase{"OneLineWithoutTab", with_line(8, "KP   proportional gain   4"),
                  {"line 8 (KP): no tab on the line: cells are separated by tabs, not blanks, so KP reads as 0"}},
        TableCase{"TwoCells", with_line(9, "KD\t0.06"),
                  {"line 9 (KD): the line has two cells: the value goes in the third, after the second tab, so KD "
                   "reads as 0"}},
        TableCase{"ShortFile", kStep.substr(0, kStep.find("Y[0]")),
                  {"the file ends after line 10: lines 11 to 15 are missing, so Y[0] to NOUT read as 0",
                   "line 13 (DT): DT of 0 makes the derivative term infinite and stops the clock: the results are "
                   "meaningless",
                   "line 14 (NSTEP): NSTEP of 0 runs no period: the results table holds only the starting row",
                   "line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last rows are "
                   "written"}},
        // Without its title line every value lands in the field before its own.
        TableCase{"TitleLineMissing", kStep.substr(kStep.find('\n') + 1),
                  {"the file ends after line 14: line 15 is missing, so NOUT reads as 0",
                   "the labels are one line above their fields (line 1 is labelled \"MODE\", the field of line 2): "
                   "the title line seems to be missing, so every value is read into the field before its own; the "
                   "first line must be a title",
                   "line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last rows are "
                   "written"}},
        // A line deleted in the middle, or MODE's under the title: the row
        // that is gone is named.
        TableCase{"ValueLineMissing", without_lines(8, 1),
                  {"the file ends after line 14: line 15 is missing, so NOUT reads as 0",
                   "the labels from line 8 on are one line above their fields (line 8 is labelled \"KD\", the field "
                   "of line 9): line 8 (KP) seems to be missing, so every value from line 8 on is read into the field "
                   "before its own; put the line back",
                   "line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last rows are "
                   "written"}},
        TableCase{"FirstValueLineMissing", without_lines(2, 1),
                  {"the file ends after line 14: line 15 is missing, so NOUT reads as 0",
                   "the labels from line 2 on are one line above their fields (line 2 is labelled \"OFS\", the field "
                   "of line 3): line 2 (MODE) seems to be missing, so every value from line 2 on is read into the "
                   "field before its own; put the line back",
                   "line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last rows are "
                   "written"}},
        TableCase{"TwoValueLinesMissing", without_lines(12, 2),
                  {"the file ends after line 13: lines 14 to 15 are missing, so NSTEP to NOUT read as 0",
                   "the labels from line 12 on are 2 lines above their fields (line 12 is labelled \"NSTEP\", the "
                   "field of line 14): lines 12 and 13 (Y[1] and DT) seem to be missing, so every value from line 12 "
                   "on is read into a field 2 before its own; put the lines back",
                   "line 14 (NSTEP): NSTEP of 0 runs no period: the results table holds only the starting row",
                   "line 15 (NOUT): NOUT of 0 gives no output interval: only the first and the last rows are "
                   "written"}},
        TableCase{"ExtraLineAmongTheValues", with_line(9, "a remark\nKD\tvalue\t0.06"),
                  {"the labels from line 10 on are one line below their fields (line 10 is labelled \"KD\", the "
                   "field of line 9): line 9 seems to be an extra line, which moves every value after it into a field "
                   "one after its own; delete it",
                   "line 9 (KD): no tab on the line: cells are separated by tabs, not blanks, so KD reads as 0",
                   "line 13 (DT): DT of 0 makes the derivative term infinite and stops the clock: the results are "
                   "meaningless",
                   "line 14 (NSTEP): \"0.0005\" is read as 0: \".0005\" is not part of the number (NSTEP takes "
                   "whole numbers)",
                   "line 14 (NSTEP): NSTEP of 0 runs no period: the results table holds only the starting row"}},
        TableCase{"ExtraLineAboveTheValues", with_line(1, "title\n"),
                  {"the labels are one line below their fields (line 3 is labelled \"MODE\", the field of line 2): "
                   "an extra line above them moves every value into a field one after its own; delete it",
                   "line 2 (MODE): the line is empty, so MODE reads as 0",
                   "line 13 (DT): DT of 0 makes the derivative term infinite and stops the clock: the results are "
                   "meaningless",
                   "line 14 (NSTEP): \"0.0005\" is read as 0: \".0005\" is not part of the number (NSTEP takes "
                   "whole numbers)",
                   "line 14 (NSTEP): NSTEP of 0 runs no period: the results table holds only the starting row"}},
        TableCase{"LabelOfAnotherField", with_line(8, "KD\tvalue\t4"),
                  {"line 8 (KP): labelled \"KD\", the field of line 9: the value on this line is read as KP"}},
        // Y0 and Y1 name Y[0] and Y[1]; labels that name no field are remarks.
        TableCase{"ShortLabelsForY", with_line(12, "y1\tv\t0", with_line(11, "Y0 (mm)\tv\t1")), {}},
        TableCase{"LabelsSwapped", with_line(12, "Y0\tv\t0", with_line(11, "Y1\tv\t1")),
                  {"line 11 (Y[0]): labelled \"Y1\", the field of line 12: the value on this line is read as Y[0]",
                   "line 12 (Y[1]): labelled \"Y0\", the field of line 11: the value on this line is read as Y[1]"}},
        TableCase{"LabelsInAnotherLanguage", with_line(8, "\xE6\xAF\x94\xE4\xBE\x8B\tv\t4"), {}},
        // As a spreadsheet saves a cell it takes for text.
        TableCase{"QuotedCell", with_line(4, "KF\tvalue\t\"1000\""),
                  {"line 4 (KF): \"\\\"1000\\\"\" is read as 0: the cell is in double quotes, as a spreadsheet may "
                   "save it, and the quotes are not read; save the table without quotes around cells"}},
        // 25 million rows: more than a worksheet holds, some 1 GB.
        TableCase{"TooManyRowsForExcel", with_line(15, "NOUT\tv\t1", with_line(14, "NSTEP\tv\t25000000")),
                  {"line 15 (NOUT): the results table will hold 25000001 rows, about 1.1 GB: more than the 1048576 "
                   "lines an Excel worksheet holds (a NOUT of 24 gives 1041668 rows)"},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCommand, ShowsTheLabelsAndTheUnits) {
  ScratchDir dir;
  write_bytes(dir / "IN_FM.txt", with_line(8, "KD\tvalue\t4"));
  const Outcome o = servosim({"check", dir.path().string()});
  const std::vector<std::string> lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 17u) << o.out;
  EXPECT_EQ(lines[1], "line  field  label    type  cell      value   meaning (unit)");
  EXPECT_EQ(lines[8], "   8  KP     \"KD\"     real  \"4\"       4       proportional gain (A/mm)");
  EXPECT_EQ(lines[4], "   4  KF     \"KF\"     real  \"1000\"    1000    force per ampere of control current (mN/A)");
  EXPECT_EQ(lines[16], "units: time in s, displacement in mm, current in A; with MASS in kg, KF is in mN/A and FR in "
                       "mN (1");
  EXPECT_EQ(lines[17], "       mN/kg = 1 mm/s^2); MASS in t with KF in N/A and FR in N, or in g with uN/A and uN, works "
                       "as");
}

// ---------------------------------------------------------------------------
// init

TEST(InitCommand, WritesTheStepResponseTableThatChecksCleanAndRuns) {
  // The program starts inside the scratch folder and the three commands name no folder, so this
  // also covers the default of init, check and run.
  ScratchDir dir;
  // No folder given: the current one.
  const Outcome o = servosim({"init"}, dir.path());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(one_line(o.out)) << o.out;
  // The table that init writes and the example file must stay equal to the byte. Whoever changes
  // the one has to change the other.
  EXPECT_EQ(read_bytes(dir / "IN_FM.txt"), read_bytes(kExamples / "step-response" / "IN_FM.txt"));

  const Outcome check = servosim({"check", "--strict"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const Outcome run = servosim({"run"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The same hash as that of step-response in the list of examples, so the two have to be changed
  // together. With no folder given, the summary names the bare file OUT_M.xls, without a folder in
  // front.
  EXPECT_EQ(fnv1a(read_bytes(dir / "OUT_M.xls")), 0x36e28f57e71cc579ULL);
  EXPECT_EQ(run.out.rfind("301 rows written to OUT_M.xls; ", 0), 0u) << run.out;
}

TEST(InitCommand, NeverWritesOverATable) {
  ScratchDir dir;
  const std::string mine = "my own table\n";
  write_bytes(dir / "IN_FM.txt", mine);
  // The refusal must leave the file as it was, which is why its bytes are read back afterwards and
  // not only its existence is checked.
  const Outcome o = servosim({"init", dir.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + (dir / "IN_FM.txt").string() +
                       ": already exists (init never writes over a table)\n");
  EXPECT_EQ(read_bytes(dir / "IN_FM.txt"), mine);

  // Nor over anything else of that name, a dangling link included.
  fs::remove(dir / "IN_FM.txt");
  // fs::exists follows links and reports a dangling one as missing, so a check of that kind before
  // writing would miss this case, and opening the name for writing would create the file the link
  // points to. That elsewhere.txt does not appear shows that init did not write through the link.
  fs::create_symlink(dir / "elsewhere.txt", dir / "IN_FM.txt");
  EXPECT_EQ(servosim({"init", dir.path().string()}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

TEST(InitCommand, CreatesAMissingFolder) {
  ScratchDir dir;
  // Neither of the two levels exists, so init has to create the parent folder as well.
  const fs::path sub = dir / "new" / "case";
  EXPECT_EQ(servosim({"init", sub.string()}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(sub / "IN_FM.txt"));
}

// ---------------------------------------------------------------------------
// plot


#ifdef SERVOSIM_HAVE_PLPLOT

class PlotTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Each test of plot begins with a real results table, the 1001 rows of limit-cycle. A failed
  // ASSERT in SetUp keeps GoogleTest from running the test's body, so no test goes on without that
  // table.
  void SetUp() override {
    fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "IN_FM.txt");
    ASSERT_EQ(servosim({"run", dir.path().string()}).status, 0);
  }
};

TEST_F(PlotTest, DrawsAPngNextToTheTableOrTheFileNamed) {
  const Outcome o = servosim({"plot", dir.path().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "plotted 1001 rows of " + (dir / "OUT_M.xls").string() + " into " +
                       (dir / "OUT_M.png").string() +
                       "; the current's scale leaves out its start, -10.4 A (--full-range shows it)\n");
  // These eight bytes are the signature that a PNG file begins with, which shows the format
  // without comparing pixels: the picture itself may differ with the drawing library.
  EXPECT_EQ(read_bytes(dir / "OUT_M.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(temporaries_of(dir / "OUT_M.png").empty());

  // The picture type comes from the ending of the name, and capitals count the same: plot.SVG must
  // come out as SVG.
  const Outcome svg = servosim({"plot", dir.path().string(), "-o", (dir / "plot.SVG").string()});
  ASSERT_EQ(svg.status, 0) << svg.err;
  EXPECT_NE(read_bytes(dir / "plot.SVG").find("<svg"), std::string::npos);
}

TEST_F(PlotTest, UnknownPictureTypeIsOneLineAndStatus1) {
  const Outcome o = servosim({"plot", dir.path().string(), "-o", (dir / "plot.jpg").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + (dir / "plot.jpg").string() +
                       ": cannot tell the picture type: use a name ending in .png, .svg or .pdf\n");
  EXPECT_FALSE(fs::exists(dir / "plot.jpg"));
}

TEST_F(PlotTest, NonFiniteValuesAreLeftOutAndCounted) {
  // The columns are time, displacement, current and velocity. Displacement has one value that is
  // not finite (nan), current has two (-inf and inf) and velocity one (-nan). All four rows still
  // count as plotted, because a bad value leaves out its own point and not the row.
  write_bytes(dir / "OUT_M.xls", kHeaderBytes +
                                     "0.000000\t1.000000\t0.000000\t0.000000\r\n"
                                     "0.500000\tnan\t-inf\t1.000000\r\n"
                                     "1.000000\t0.500000\tinf\t-nan\r\n"
                                     "1.500000\t0.250000\t1.000000\t2.000000\r\n");
  const Outcome o = servosim({"plot", dir.path().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "plotted 4 rows of " + (dir / "OUT_M.xls").string() + " into " + (dir / "OUT_M.png").string() +
                       "; not finite, so not drawn: displacement (mm) 1, velocity (mm/s) 1, current (A) 2\n");
  EXPECT_GT(fs::file_size(dir / "OUT_M.png"), 0u);
}

TEST_F(PlotTest, ATableThatIsNotResultsIsOneLineAndStatus1) {
  write_bytes(dir / "OUT_M.xls", kHeaderBytes + "0.000000\t1.000000\t0.000000\r\n");
  const Outcome o = servosim({"plot", dir.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + (dir / "OUT_M.xls").string() + ": line 2 is not a row of four numbers\n");

  // A table cut short, as a writer killed part-way leaves it, is no table.
  write_bytes(dir / "OUT_M.xls", kHeaderBytes + "0.000000\t1.000000\t0.000000\t0.000000\r\n0.500000\t0.9");
  const Outcome cut = servosim({"plot", dir.path().string()});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "servosim: " + (dir / "OUT_M.xls").string() +
                         ": line 3 ends part-way: the results table is incomplete\n");
  EXPECT_TRUE(temporaries_of(dir / "OUT_M.png").empty());

  fs::remove(dir / "OUT_M.xls");
  const Outcome missing = servosim({"plot", dir.path().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "servosim: " + (dir / "OUT_M.xls").string() +
                             ": cannot open the results table: No such file or directory\n");
}

#else

// Built in place of the tests above when SERVOSIM_HAVE_PLPLOT is not defined. The command still
// exists in such a build, and has to name the package to install.
TEST(PlotCommand, WithoutPlplotSaysHowToGetIt) {
  const Outcome o = servosim({"plot"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(one_line(o.err)) << o.err;
  EXPECT_NE(o.err.find("libplplot-dev"), std::string::npos) << o.err;
}

#endif

// ---------------------------------------------------------------------------
// usage

class HelpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpTest, EverySubcommandHasHelp) {
  const Outcome o = servosim({GetParam(), "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find(std::string("Usage: servosim ") + GetParam()), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, HelpTest, ::testing::Values("run", "check", "plot", "init", "sweep"));

// Each command's help tells what it writes and shows an example; help
// COMMAND says the same as COMMAND --help.
class CommandHelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// The first string of the parameter is the command, and the others are pieces of text its help
// must contain. They pin what the help has to tell and leave the rest of the wording free.
TEST_P(CommandHelpTest, TellsWhatItDoesWithAnExampleAndTheExitStatus) {
  const std::vector<std::string>& c = GetParam();
  const std::string& command = c[0];  // "sweep merge": a command's own
  std::vector<std::string> words;
  // Splits the command at its blanks, since each word is an argument of its own. For "sweep merge"
  // the first pass takes "sweep" and sets at to 6; the second finds no blank, takes the rest and
  // sets at to npos, which ends the loop.
  for (std::size_t at = 0, space; at != std::string::npos; at = space == std::string::npos ? space : space + 1) {
    space = command.find(' ', at);
    words.push_back(command.substr(at, space == std::string::npos ? space : space - at));
  }
  std::vector<std::string> args = words;
  args.push_back("--help");
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  for (std::size_t k = 1; k < c.size(); ++k) EXPECT_NE(o.out.find(c[k]), std::string::npos) << c[k] << "\n" << o.out;
  // An example is a line indented by two blanks that begins with the full command and goes on with
  // arguments. The usage line does not pass for one, as it begins with "Usage: ".
  EXPECT_NE(o.out.find("\n  servosim " + command + " "), std::string::npos) << "no example\n" << o.out;
  EXPECT_NE(o.out.find("\nExit status: "), std::string::npos) << o.out;
  // Turns the words into "help sweep merge", which must print the same bytes as "sweep merge
  // --help".
  words.insert(words.begin(), "help");
  const Outcome help = servosim(words);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, o.out);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandHelpTest,
    ::testing::Values(std::vector<std::string>{"run", "--lib", "--strict", "DIR/OUT_M.xls", "or IN_FM.txt itself"},
                      std::vector<std::string>{"check", "--strict", "label", "UTF-16", "Writes no file"},
                      std::vector<std::string>{"plot", "--from", "--current-range", "--size", ".pdf",
                                               "pixel column", "or OUT_M.xls (or IN_FM.txt) itself"},
                      std::vector<std::string>{"init", "Writes DIR/IN_FM.txt", "never writes over"},
                      std::vector<std::string>{"sweep", "--vary", "--jobs", "Writes FILE, CSV", "Ctrl-C", "--shard",
                                               "--skip-done", "FILE.shard-K-of-N"},
                      std::vector<std::string>{"sweep merge", "-o,--output FILE", "exactly once", "the same bytes",
                                               "is then not written"}),
    [](const auto& info) {
      std::string name = info.param[0];
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(Usage, HelpAndVersion) {
  const Outcome help = servosim({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, servosim({"--help"}).out);
  // The two blanks before the name and the one after it match an entry in the list of commands, so
  // a mention of "run" in running text is not enough.
  for (const char* command : {"run", "check", "plot", "init", "sweep", "help"})
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command << "\n" << help.out;

  const Outcome version = servosim({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("servosim ") + SERVOSIM_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

// A mistake is one line on stderr, status 1, nothing on stdout, and says
// where to look.
struct Mistake {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the line, without "servosim: " and the line end
};

class MistakeTest : public ::testing::TestWithParam<Mistake> {};

TEST_P(MistakeTest, IsOneLineThatSaysWhereToLook) {
  const Outcome o = servosim(GetParam().args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + GetParam().err + "\n");
}

// A near miss gets one suggestion: a letter too many (runn), two letters swapped (chekc) or the
// beginning of a name (ini). A word far from each of them (simulate) gets the whole list. Messages
// about a command's arguments begin with the command and point to its own help. In ExtraArgument
// the "a" is taken as the case, so only "b" is left over. For "sweep merge" the mistyped
// --skip-dne brings no suggestion, although sweep itself has --skip-done.
INSTANTIATE_TEST_SUITE_P(
    Usage, MistakeTest,
    ::testing::Values(
        Mistake{"NoCommand", {}, "no command given: run, check, plot, init, sweep, tune, fit or help (servosim help tells more)"},
        Mistake{"OneLetterExtra", {"runn", "examples/step-response"},
                "unknown command 'runn': did you mean 'run'? (servosim help lists the commands)"},
        Mistake{"TwoLettersSwapped", {"chekc"},
                "unknown command 'chekc': did you mean 'check'? (servosim help lists the commands)"},
        Mistake{"Beginning", {"ini"}, "unknown command 'ini': did you mean 'init'? (servosim help lists the commands)"},
        Mistake{"FarFromAny", {"simulate"},
                "unknown command 'simulate': the commands are run, check, plot, init, sweep, tune, fit and help (servosim help "
                "tells more)"},
        Mistake{"HelpOfAnUnknownCommand", {"help", "plott"},
                "unknown command 'plott': did you mean 'plot'? (servosim help lists the commands)"},
        Mistake{"ExtraArgument", {"run", "a", "b"},
                "run: the following argument was not expected: b (servosim run --help shows its usage)"},
        Mistake{"ExtraArgumentsInTheirOrder", {"run", "a", "b", "c"},
                "run: the following arguments were not expected: b c (servosim run --help shows its usage)"},
        Mistake{"UnknownOption", {"check", "--lenient"},
                "check: unknown option '--lenient' (servosim check --help shows its usage)"},
        Mistake{"OptionOneLetterShort", {"run", "--metric", "examples/step-response"},
                "run: unknown option '--metric': did you mean '--metrics'? (servosim run --help shows its usage)"},
        Mistake{"OptionLettersSwapped", {"plot", "--form", "0.1"},
                "plot: unknown option '--form': did you mean '--from'? (servosim plot --help shows its usage)"},
        Mistake{"OptionOfASubcommand", {"sweep", "merge", "-o", "x.csv", "--skip-dne", "y"},
                "sweep merge: unknown option '--skip-dne' (servosim sweep merge --help shows its usage)"},
        Mistake{"OptionWithoutValue", {"run", "--lib"},
                "run: --lib: 1 required TEXT missing (servosim run --help shows its usage)"},
        Mistake{"UnknownTopLevelOption", {"--verbose", "run"},
                "unknown option '--verbose': a command comes first (servosim help lists them)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A command takes the case's folder or the path of its table.

struct PathCase {
  // The path of the table must be the last argument, because the test makes the call by folder out
  // of it by changing only that one.
  const char* name;
  std::vector<std::string> args;  // "@" stands for the scratch folder
  const char* cwd;                // "" this process's folder, "@" the scratch folder
};

class TablePathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  ScratchDir dir;
};

TEST_P(TablePathTest, TheTableItselfNamesItsFolder) {
  const PathCase& c = GetParam();
  // Parameters are fixed before a scratch folder exists, so "@" holds its place until the test
  // runs: "@/case/IN_FM.txt" becomes the folder's path followed by "/case/IN_FM.txt".
  const auto arg = [&](const std::string& a) {
    return a[0] == '@' ? dir.path().string() + a.substr(1) : a;
  };
  const fs::path cwd = *c.cwd != '\0' ? fs::path(arg(c.cwd)) : fs::path();
  // As the folder, and as the table's own path: the same outcome.
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(arg(a));
  std::vector<std::string> by_folder = args;
  const std::string table_arg = by_folder.back();
  const fs::path folder = fs::path(table_arg).parent_path();
  by_folder.back() = folder.string();
  // A bare IN_FM.txt has no parent path. The argument is then left out altogether, so the table
  // named in the current folder is compared with the command's default.
  if (folder.empty()) by_folder.pop_back();

  const bool init = args[0] == "init";
  fs::create_directories(dir / "case");
  // init must not find a table, as it would refuse to write, while the other commands need one to
  // read.
  if (!init) fs::copy_file(kExamples / "step-response" / "IN_FM.txt", dir / "case" / "IN_FM.txt");
  const Outcome by_table = servosim(args, cwd);
  ASSERT_EQ(by_table.status, 0) << by_table.err;
  const std::string written = init ? read_bytes(dir / "case" / "IN_FM.txt") : "";
  // The first init has made the table, and the second would be refused because of it. Its bytes
  // are kept in `written` and the file is removed, so both calls start from the same folder and
  // the two tables can be compared below.
  if (init) fs::remove(dir / "case" / "IN_FM.txt");
  const Outcome o = servosim(by_folder, cwd);
  ASSERT_EQ(o.status, 0) << o.err;
  // The messages contain paths, so equal output means that a table's path is reduced to its folder
  // before anything is printed from it.
  EXPECT_EQ(by_table.out, o.out);
  EXPECT_EQ(by_table.err, o.err);
  if (init) {
    EXPECT_EQ(written, read_bytes(dir / "case" / "IN_FM.txt"));
  }
  if (args[0] == "run") {
    // Both runs write to the same file, so the hash is that of the second one, given by folder. It
    // is the hash of step-response again.
    EXPECT_EQ(fnv1a(read_bytes(dir / "case" / "OUT_M.xls")), 0x36e28f57e71cc579ULL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TablePathTest,
    ::testing::Values(PathCase{"Run", {"run", "@/case/IN_FM.txt"}, ""},
                      PathCase{"RunLibrary", {"run", "--lib", SERVOSIM_LIBRARY_PATH, "@/case/IN_FM.txt"}, ""},
                      PathCase{"RunInTheCurrentFolder", {"run", "IN_FM.txt"}, "@/case"},
                      PathCase{"RunRelative", {"run", "case/IN_FM.txt"}, "@"},
                      PathCase{"Check", {"check", "--strict", "@/case/IN_FM.txt"}, ""},
                      PathCase{"Init", {"init", "@/case/IN_FM.txt"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases differ in what the path is: an existing file of another name, the table's name in
// other capitals, a file name that does not exist, and a proper table path in a missing folder.
// Each has its own message, because the user has to do something different about each.
TEST(TablePath, AnotherFileIsNoFolder) {
  ScratchDir dir;
  write_bytes(dir / "mycase.txt", read_bytes(kExamples / "step-response" / "IN_FM.txt"));
  // The contents are a valid table, so the name alone is the reason for the refusal. init is
  // included because it takes its folder by the same rule.
  for (const char* command : {"run", "check", "init"}) {
    const Outcome o = servosim({command, (dir / "mycase.txt").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "servosim: " + (dir / "mycase.txt").string() +
                         ": not a folder: a case is a folder that holds IN_FM.txt; give that folder (or its "
                         "IN_FM.txt)\n");
  }
  // A table's name in other capitals is another file: the name the library
  // reads is said, for a file that is there or not.
  write_bytes(dir / "in_fm.txt", read_bytes(kExamples / "step-response" / "IN_FM.txt"));
  // The first name exists and the second does not, yet the message is the same for both: it
  // depends on the spelling alone. The test relies on a file system that tells capitals from small
  // letters.
  for (const char* file : {"in_fm.txt", "In_Fm.TXT"}) {
    const Outcome o = servosim({"run", (dir / file).string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "servosim: " + (dir / file).string() +
                         ": the file must be named IN_FM.txt (in capitals), the name the library uses: rename it\n");
  }
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
  // A table's name that is nothing: not taken for a folder to look in, or
  // for init to make.
  for (const char* command : {"run", "check", "init"}) {
    // init creates missing folders, as CreatesAMissingFolder shows, so without this rule it would
    // make a folder called case1.txt. The check after the message confirms that none of the three
    // commands left one behind.
    const Outcome o = servosim({command, (dir / "case1.txt").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "servosim: " + (dir / "case1.txt").string() +
                         ": no such file or folder: a case is a folder that holds IN_FM.txt (looked for " +
                         (dir / "case1.txt" / "IN_FM.txt").string() + ")\n");
    EXPECT_FALSE(fs::exists(dir / "case1.txt"));
  }
  // A missing table named by its path: the usual message.
  const Outcome missing = servosim({"run", (dir / "none" / "IN_FM.txt").string()});
  EXPECT_EQ(missing.err, "servosim: " + (dir / "none" / "IN_FM.txt").string() +
                             ": cannot open the parameter table: No such file or directory\n");
}

// Checks the form of the message and not its wording: one ended line with the program's name in
// front, and nothing on stdout, so that output sent to a file or a pipe stays free of error text.
// The exact texts are pinned in MistakeTest.
TEST(Usage, MistakesAreOneLineAndStatus1) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"simulate"}, {"run", "a", "b"}, {"check", "--lenient"}}) {
    const Outcome o = servosim(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(one_line(o.err)) << o.err;
    EXPECT_EQ(o.err.rfind("servosim: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace servosim::testing
