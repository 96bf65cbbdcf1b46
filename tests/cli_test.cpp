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
  ChildSetup setup;
  setup.cwd = cwd;
  return run_child(SERVOSIM_CLI_PATH, args, setup);
}

bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// main2_2 of a freshly loaded copy of the shared library, called in `dir`
// as a host calls it; returns the results table it wrote.
std::string main2_2_in(const fs::path& dir) {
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
  const char* name;
  std::size_t size;
  unsigned long long fnv;
  std::size_t rows;
  // Line numbers in the file (1 is the header) and their text.
  std::vector<std::pair<std::size_t, std::string>> pinned;
};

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
  ASSERT_EQ(lines.size(), e.rows + 1);
  for (const auto& [number, text] : e.pinned) EXPECT_EQ(lines.at(number - 1), text) << "line " << number;

  // rows, file, and the last row's four numbers with their units
  std::string last[4];
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const std::size_t tab = lines.back().find('\t', start);
    last[k] = lines.back().substr(start, tab - start);
    start = tab + 1;
  }
  EXPECT_EQ(o.out, std::to_string(e.rows) + " rows written to " + (core / "OUT_M.xls").string() +
                       "; at t = " + last[0] + " s: displacement " + last[1] + " mm, current " + last[2] +
                       " A, velocity " + last[3] + " mm/s\n");
}

TEST_P(ExampleTest, CoreLibraryAndMain2_2GiveTheSameBytesAndSummary) {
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
  summary.replace(summary.find(lib.string()), lib.string().size(), core.string());
  EXPECT_EQ(summary, by_core.out);
}

TEST_P(ExampleTest, CheckFindsNothingToWarnAbout) {
  const Outcome o = servosim({"check", "--strict", in("check").string()});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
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

struct CheckCase {
  const char* name;
  int line;                    // 2 to 15
  const char* cell;            // its text
  std::vector<std::string> warnings;  // the warning lines, in order
  const char* value;           // the value check reports as read
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  ScratchDir dir;
};

TEST_P(CheckTest, ShowsTheValueReadAndWarnsExactly) {
  const CheckCase& c = GetParam();
  write_bytes(dir / "IN_FM.txt", table_with(c.line, c.cell));
  const Outcome o = servosim({"check", dir.path().string()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  std::vector<std::string> lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 16u) << o.out;
  EXPECT_EQ(lines[0], (dir / "IN_FM.txt").string());
  // The line of the table: number, field, ..., "cell", value read.
  const std::string& row = lines[static_cast<std::size_t>(c.line)];
  EXPECT_EQ(row.rfind((c.line < 10 ? "   " : "  ") + std::to_string(c.line) + "  ", 0), 0u) << row;
  const std::string tail = "\"" + std::string(c.cell) + "\"";
  const std::size_t at = row.find(tail);
  ASSERT_NE(at, std::string::npos) << row;
  EXPECT_EQ(row.substr(row.find_last_of(' ') + 1), c.value) << row;

  std::vector<std::string> warnings;
  for (const std::string& l : lines)
    if (l.rfind("warning: ", 0) == 0) warnings.push_back(l);
  EXPECT_EQ(warnings, c.warnings);
  const std::string count = c.warnings.empty() ? "no warnings"
                            : c.warnings.size() == 1 ? "1 warning"
                                                     : std::to_string(c.warnings.size()) + " warnings";
  EXPECT_EQ(lines.back(), count);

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

TEST(CheckCommand, MissingTableIsOneLineAndStatus1) {
  ScratchDir dir;
  const Outcome o = servosim({"check", dir.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + (dir / "IN_FM.txt").string() +
                       ": cannot open the parameter table: No such file or directory\n");
}

// ---------------------------------------------------------------------------
// check shows the labels and the units.

const std::string kStepValues[14] = {"0", "0", "1000", "0.001", "1", "10", "4", "0.06",
                                     "0", "1", "0", "0.0005", "600", "2"};

// The step response's table with line `line` (1 to 15) replaced.
std::string with_line(int line, const std::string& text, std::string table = make_table(kStepValues)) {
  std::size_t start = 0;
  for (int k = 1; k < line; ++k) start = table.find('\n', start) + 1;
  return table.replace(start, table.find('\n', start) - start, text);
}

TEST(CheckCommand, ShowsTheLabelsAndTheUnits) {
  ScratchDir dir;
  write_bytes(dir / "IN_FM.txt", with_line(8, "KD\tvalue\t4"));
  const Outcome o = servosim({"check", dir.path().string()});
  const std::vector<std::string> lines = lines_of(o.out);
  ASSERT_GE(lines.size(), 17u) << o.out;
  EXPECT_EQ(lines[1].rfind("line  field  label    meaning (unit)", 0), 0u) << lines[1];
  EXPECT_EQ(lines[8].rfind("   8  KP     \"KD\"     proportional gain (A/mm)", 0), 0u) << lines[8];
  EXPECT_EQ(lines[4].rfind("   4  KF     \"KF\"     force per ampere of control current (mN/A)", 0), 0u) << lines[4];
  EXPECT_EQ(lines[16].rfind("units: time in s, displacement in mm, current in A; with MASS in kg, KF is in mN/A "
                            "and FR in mN (1 mN/kg = 1 mm/s^2)",
                            0),
            0u)
      << lines[16];
}

// ---------------------------------------------------------------------------
// init

TEST(InitCommand, WritesTheStepResponseTableThatChecksCleanAndRuns) {
  ScratchDir dir;
  // No folder given: the current one.
  const Outcome o = servosim({"init"}, dir.path());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(one_line(o.out)) << o.out;
  EXPECT_EQ(read_bytes(dir / "IN_FM.txt"), read_bytes(kExamples / "step-response" / "IN_FM.txt"));

  const Outcome check = servosim({"check", "--strict"}, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const Outcome run = servosim({"run"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fnv1a(read_bytes(dir / "OUT_M.xls")), 0x36e28f57e71cc579ULL);
  EXPECT_EQ(run.out.rfind("301 rows written to OUT_M.xls; ", 0), 0u) << run.out;
}

TEST(InitCommand, NeverWritesOverATable) {
  ScratchDir dir;
  const std::string mine = "my own table\n";
  write_bytes(dir / "IN_FM.txt", mine);
  const Outcome o = servosim({"init", dir.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + (dir / "IN_FM.txt").string() +
                       ": already exists (init never writes over a table)\n");
  EXPECT_EQ(read_bytes(dir / "IN_FM.txt"), mine);

  // Nor over anything else of that name, a dangling link included.
  fs::remove(dir / "IN_FM.txt");
  fs::create_symlink(dir / "elsewhere.txt", dir / "IN_FM.txt");
  EXPECT_EQ(servosim({"init", dir.path().string()}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

TEST(InitCommand, CreatesAMissingFolder) {
  ScratchDir dir;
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
  void SetUp() override {
    fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "IN_FM.txt");
    ASSERT_EQ(servosim({"run", dir.path().string()}).status, 0);
  }
};

TEST_F(PlotTest, DrawsAPngNextToTheTableOrTheFileNamed) {
  const Outcome o = servosim({"plot", dir.path().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "plotted 1001 rows of " + (dir / "OUT_M.xls").string() + " into " +
                       (dir / "OUT_M.png").string() + "\n");
  EXPECT_EQ(read_bytes(dir / "OUT_M.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(fs::exists(dir / "OUT_M.png.tmp"));

  const Outcome svg = servosim({"plot", dir.path().string(), "-o", (dir / "plot.SVG").string()});
  ASSERT_EQ(svg.status, 0) << svg.err;
  EXPECT_NE(read_bytes(dir / "plot.SVG").find("<svg"), std::string::npos);
}

TEST_F(PlotTest, UnknownPictureTypeIsOneLineAndStatus1) {
  const Outcome o = servosim({"plot", dir.path().string(), "-o", (dir / "plot.jpg").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + (dir / "plot.jpg").string() +
                       ": cannot tell the picture type: use a name ending in .png or .svg\n");
  EXPECT_FALSE(fs::exists(dir / "plot.jpg"));
}

TEST_F(PlotTest, NonFiniteValuesAreLeftOutAndCounted) {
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
  EXPECT_FALSE(fs::exists(dir / "OUT_M.png.tmp"));

  fs::remove(dir / "OUT_M.xls");
  const Outcome missing = servosim({"plot", dir.path().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "servosim: " + (dir / "OUT_M.xls").string() +
                             ": cannot open the results table: No such file or directory\n");
}

#else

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

INSTANTIATE_TEST_SUITE_P(Subcommands, HelpTest, ::testing::Values("run", "check", "plot", "init"));

TEST(Usage, HelpAndVersion) {
  const Outcome help = servosim({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, servosim({"--help"}).out);
  for (const char* command : {"run", "check", "plot", "init", "help"})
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

INSTANTIATE_TEST_SUITE_P(
    Usage, MistakeTest,
    ::testing::Values(
        Mistake{"NoCommand", {}, "no command given: run, check, plot, init or help (servosim help tells more)"},
        Mistake{"OneLetterExtra", {"runn", "examples/step-response"},
                "unknown command 'runn': did you mean 'run'? (servosim help lists the commands)"},
        Mistake{"TwoLettersSwapped", {"chekc"},
                "unknown command 'chekc': did you mean 'check'? (servosim help lists the commands)"},
        Mistake{"Beginning", {"ini"}, "unknown command 'ini': did you mean 'init'? (servosim help lists the commands)"},
        Mistake{"FarFromAny", {"simulate"},
                "unknown command 'simulate': the commands are run, check, plot, init and help (servosim help tells "
                "more)"},
        Mistake{"HelpOfAnUnknownCommand", {"help", "plott"},
                "unknown command 'plott': did you mean 'plot'? (servosim help lists the commands)"},
        Mistake{"ExtraArgument", {"run", "a", "b"},
                "run: the following argument was not expected: b (servosim run --help shows its usage)"},
        Mistake{"UnknownOption", {"check", "--lenient"},
                "check: the following argument was not expected: --lenient (servosim check --help shows its usage)"},
        Mistake{"OptionWithoutValue", {"run", "--lib"},
                "run: --lib: 1 required TEXT missing (servosim run --help shows its usage)"},
        Mistake{"UnknownTopLevelOption", {"--verbose", "run"},
                "unknown option '--verbose': a command comes first (servosim help lists them)"}),
    [](const auto& info) { return std::string(info.param.name); });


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
