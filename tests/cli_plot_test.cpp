// `servosim plot` as a user meets it: PNG, SVG and PDF of the size asked,
// the summary line with the time window and the current's scale, tables
// with one row or nothing finite, mistakes in the options, and a table of
// twenty million rows drawn in the memory of two million.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

#ifdef SERVOSIM_HAVE_PLPLOT

namespace fs = std::filesystem;

// Runs the command-line program as a child process and hands back its exit status, stdout and
// stderr. The tests compare stderr as exact text, so the outcome passes through
// without_leak_report before any test looks at it. The setup argument is needed where stderr has
// to be a terminal, as in the large-table test.
Outcome servosim(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return without_leak_report(run_child(SERVOSIM_CLI_PATH, args, setup));
}

// The build passes this folder in as a macro. Tests copy from it into a scratch folder and run
// there, so the examples themselves are not written to.
const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

// `text` with {table} and {picture} replaced.
std::string filled(std::string text, const fs::path& table, const fs::path& picture) {
  // The paths are known only once the scratch folder exists, while the expected texts are fixed in
  // the case tables. The placeholders join the two.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{table}", table.string()},
                                   std::pair<std::string, std::string>{"{picture}", picture.string()}}) {
    // The search starts again from the front after each replacement, so a key that occurs twice is
    // replaced twice. The loop ends because the inserted path does not hold the key itself. An
    // empty path, as the mistake tests pass for the picture, just deletes the key.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The results of an example, run in a scratch folder.
fs::path run_example(const ScratchDir& dir, const char* example) {
  // Only the input table is copied, so an OUT_M.xls found here later was made by this run and not
  // shipped with the example.
  const fs::path folder = dir / example;
  fs::create_directory(folder);
  fs::copy_file(kExamples / example / "IN_FM.txt", folder / "IN_FM.txt");
  const Outcome o = servosim({"run", folder.string()});
  // ADD_FAILURE and not ASSERT: a fatal assertion returns without a value, which a function
  // returning a path cannot do. The test therefore goes on after a failed run, with the run's own
  // error text already in the log.
  if (o.status != 0) ADD_FAILURE() << o.err;
  return folder;
}

// Reads the four-byte numbers of a PNG, which stores the most significant byte first. The bytes 00
// 00 04 B0 give 4 * 256 + 176 = 1200.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
  // would set all the higher bits of the result. at() throws on a file that is too short, so a
  // truncated picture fails the test instead of reading past the end.
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes.at(at + k));
  return v;
}

// A PDF a reader opens: the header, the end, a cross-reference table whose
// every entry in use points at its object, and one page of the size given
// in points.
void expect_valid_pdf(const std::string& pdf, int width, int height) {
  // rfind with position 0 can match at the very start only, so this is a test for a prefix.
  EXPECT_EQ(pdf.rfind("%PDF-1.", 0), 0u);
  // The last startxref is the one a reader follows, hence the search from the end. The word and
  // its newline are 10 characters, which is the 10 added below to reach the number.
  const std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // What follows the number must be the end marker and nothing more, so both a cut-off file and
  // trailing bytes fail here.
  EXPECT_EQ(pdf.substr(pdf.find('\n', startxref + 10)), "\n%%EOF\n");
  // stoul stops at the first character that is no digit, so the rest of the file may stay in the
  // substring. The number is the byte offset of the cross-reference table from the start of the
  // file.
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref does not point at the table";
  std::size_t at = xref + 5;
  // The line after "xref" holds two numbers, the first object's number and the count of entries,
  // such as "0 12". The second stoul starts at the blank between them and skips it.
  const std::size_t first = std::stoul(pdf.substr(at)), count = std::stoul(pdf.substr(pdf.find(' ', at)));
  at = pdf.find('\n', at) + 1;
  int objects = 0;
  // An entry is exactly 20 bytes: ten digits of offset, a blank, five digits of generation, a
  // blank, a letter and a two-byte line end. That puts the letter at 10 + 1 + 5 + 1 = 17 and lets
  // the loop step by a fixed 20.
  for (std::size_t k = 0; k < count; ++k, at += 20) {
    // The letter n marks an entry in use and f a free one, whose number is no file offset and so
    // is not followed.
    if (pdf[at + 17] != 'n') continue;
    const std::size_t offset = std::stoul(pdf.substr(at, 10));
    const std::string object = std::to_string(first + k) + " 0 obj";
    // The offset must land on the object's own opening, such as "7 0 obj". An offset wrong by a
    // single byte fails, and the message names the entry.
    EXPECT_EQ(pdf.compare(offset, object.size(), object), 0) << "entry " << first + k;
    ++objects;
  }
  // A table without entries in use would pass the loop with nothing compared, so a minimum number
  // of objects is asked for as well.
  EXPECT_GT(objects, 5);
  // After the loop the position is just behind the last entry counted. Finding the trailer there
  // shows that the count in the table's head agrees with the entries present.
  EXPECT_EQ(pdf.substr(at, 7), "trailer");
  EXPECT_NE(pdf.find("/Count 1"), std::string::npos);
  // The text is compared as written, blanks included, so the page must have whole points for its
  // size: 454 and not 453.54.
  const std::string box = "/MediaBox [ 0 0 " + std::to_string(width) + " " + std::to_string(height) + " ]";
  EXPECT_NE(pdf.find(box), std::string::npos) << box;
}

// A picture of the type its name says, of the size given (pixels for a
// PNG, points for SVG and PDF), complete, in its place.
void expect_picture(const fs::path& picture, int width, int height) {
  // Besides the picture itself, no temporary file belonging to it may be left beside it once the
  // command has ended.
  EXPECT_TRUE(temporaries_of(picture).empty());
  const std::string bytes = read_bytes(picture);
  const std::string ext = picture.extension().string();
  // The capital form is here because one case asks for p.PNG. A name that is neither of these nor
  // .svg is checked as a PDF, so a new picture type needs its own branch.
  if (ext == ".png" || ext == ".PNG") {
    // The length 16 is given because the literal holds zero bytes, at which a plain conversion to
    // std::string would stop. The 16 bytes are the 8-byte signature, the header chunk's length of
    // 13 (the \r) and its type, so the width follows at 16 and the height at 20.
    ASSERT_EQ(bytes.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(big_endian(bytes, 16), static_cast<std::uint32_t>(width));
    EXPECT_EQ(big_endian(bytes, 20), static_cast<std::uint32_t>(height));
    // A complete PNG ends with the type IEND and a four-byte checksum. The type therefore starts 8
    // bytes before the end, and a file cut short has something else there.
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");
  } else if (ext == ".svg") {
    const std::string size = "width=\"" + std::to_string(width) + "pt\" height=\"" + std::to_string(height) + "pt\"";
    EXPECT_NE(bytes.find("<svg"), std::string::npos);
    // Looking at the first 400 bytes alone ties the size to the opening svg element, so that a
    // match deeper in the drawing does not count. The same 400 bytes are printed on failure.
    EXPECT_NE(bytes.substr(0, 400).find(size), std::string::npos) << bytes.substr(0, 400);
    // The closing tag and its newline are 7 characters. They come last in the file, so their
    // presence shows that the drawing was written to its end.
    EXPECT_EQ(bytes.substr(bytes.size() - 7), "</svg>\n");
  } else {
    expect_valid_pdf(bytes, width, height);
  }
}

// servosim plot with `args` (the input and the options), writing `picture`:
// exit 0, silent on stderr, the picture named on stdout, whole, of its type
// and of the size given.
void expect_plotted(std::vector<std::string> args, const std::vector<std::string>& options,
                    const fs::path& picture, int width, int height) {
  // args is a copy, so the caller's list stays as it was. The options follow -o, and the call
  // comes out as plot, input, -o, picture, options.
  args.insert(args.end(), {"-o", picture.string()});
  args.insert(args.end(), options.begin(), options.end());
  const Outcome o = servosim(args);
  // Fatal, because without a picture the checks below would only add noise. It ends this helper
  // alone: the calling test runs on.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Only the piece naming the picture is looked for, since the rest of the line depends on the
  // input. The summary tests compare whole lines.
  EXPECT_NE(o.out.find(" into " + picture.string()), std::string::npos) << o.out;
  expect_picture(picture, width, height);
}

// ---------------------------------------------------------------------------
// The picture: its type from the name, its size as asked.

struct PictureCase {
  // Becomes the last part of the test's name through the lambda given to the suite. GoogleTest
  // takes letters, digits and underscores there and wants each name once in a suite.
  const char* name;
  // A bare file name, joined to the scratch folder by the test. Its ending chooses the picture
  // type and, in expect_picture, the checks.
  const char* file;
  std::vector<std::string> args;
  int width, height;  // pixels for a PNG, points for SVG and PDF
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name.
// Without it a failure would show the raw bytes of the struct, pointers included.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own; TEST_P needs a class to tie the body to the parameters. Each test
// makes its own scratch folder, so the cases do not depend on their order.
class PlotPictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PlotPictureTest, OfTheTypeNamedAndTheSizeAsked) {
  const PictureCase& c = GetParam();
  ScratchDir dir;
  // The simulation runs anew for each case. The picture goes beside the example's folder and not
  // into it, under the name the case gives.
  const fs::path folder = run_example(dir, "limit-cycle");
  expect_plotted({"plot", folder.string()}, c.args, dir / c.file, c.width, c.height);
}

// The expected sizes follow from 75 pixels to the cm and 72 points to the inch. A PNG of 12 x 10
// cm is 12 * 75 = 900 by 750 pixels. An SVG of 12 x 9 cm is 340.2 x 255.1 points, rounded to 340 x
// 255, and 6 x 5 in is 432 x 360. The last case also passes an empty title and a limit that starts
// with a minus sign, each as an argument of its own.
INSTANTIATE_TEST_SUITE_P(
    Types, PlotPictureTest,
    ::testing::Values(PictureCase{"DefaultPng", "p.png", {}, 1200, 1050},
                      PictureCase{"PngInPixels", "p.PNG", {"--size", "900x700"}, 900, 700},
                      PictureCase{"PngInCm", "p.png", {"--size", "12x10cm"}, 900, 750},
                      // 16 x 14 cm, in whole points.
                      PictureCase{"DefaultSvg", "p.svg", {}, 454, 397},
                      PictureCase{"SvgInCm", "p.svg", {"--size", "12x9cm"}, 340, 255},
                      PictureCase{"DefaultPdf", "p.pdf", {}, 454, 397},
                      PictureCase{"PdfInInches", "p.pdf", {"--size", "6x5in"}, 432, 360},
                      PictureCase{"PdfOfAWindowUntitled",
                                  "p.pdf",
                                  {"--from", "0.1", "--to", "0.2", "--title", "", "--current-range", "-3", "3"},
                                  454,
                                  397}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The summary line: rows, window, the current's scale.

struct SummaryCase {
  const char* name;
  const char* example;
  // Put after the folder on the command line. No case gives -o, so the picture's place is the
  // program's own choice, and the expected text checks it.
  std::vector<std::string> args;
  const char* out;  // with {table} and {picture}
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class PlotSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(PlotSummaryTest, SaysWhatWasDrawn) {
  const SummaryCase& c = GetParam();
  ScratchDir dir;
  const fs::path folder = run_example(dir, c.example);
  std::vector<std::string> args{"plot", folder.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The whole of stdout is compared, so a changed word or a missing newline fails. The picture is
  // expected beside the table, with the table's name and the ending .png.
  EXPECT_EQ(o.out, filled(c.out, folder / "OUT_M.xls", folder / "OUT_M.png"));
  // A glance at the file is enough here, since the picture tests look at its contents.
  EXPECT_GT(fs::file_size(folder / "OUT_M.png"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlotSummaryTest,
    ::testing::Values(
        // The first period's derivative kick, -12.5 A, would flatten +-0.3 A.
        SummaryCase{"TheKickIsLeftOutOfTheCurrentsScale", "offset-mode", {},
                    "plotted 401 rows of {table} into {picture}; the current's scale leaves out its start, "
                    "-12.5 A (--full-range shows it)\n"},
        SummaryCase{"FullRangeKeepsIt", "offset-mode", {"--full-range"},
                    "plotted 401 rows of {table} into {picture}\n"},
        SummaryCase{"LimitsAsGiven", "offset-mode", {"--current-range", "-0.5", "0.5"},
                    "plotted 401 rows of {table} into {picture}\n"},
        SummaryCase{"LimitsAsOneArgument", "offset-mode", {"--current-range=-0.5,0.5", "--velocity-range", "-7", "1"},
                    "plotted 401 rows of {table} into {picture}\n"},
        // A row every 2 periods: the first row shown is no lone kick.
        SummaryCase{"AStartNearTheRestIsKept", "step-response", {},
                    "plotted 301 rows of {table} into {picture}; a row every 2 periods\n"},
        SummaryCase{"Window", "limit-cycle", {"--from", "0.1", "--to", "0.2"},
                    "plotted 201 of 1001 rows (0.1 to 0.2 s) of {table} into {picture}\n"},
        SummaryCase{"WindowToTheEnd", "limit-cycle", {"--from", "0.45"},
                    "plotted 101 of 1001 rows (0.45 to 0.5 s) of {table} into {picture}\n"},
        SummaryCase{"WindowFromTheStartTakesTheKick", "limit-cycle", {"--to", "0.05"},
                    "plotted 101 of 1001 rows (0 to 0.05 s) of {table} into {picture}; the current's scale leaves "
                    "out its start, -10.4 A (--full-range shows it)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlotCommand, TakesTheCaseFolderOrEitherOfItsTables) {
  ScratchDir dir;
  const fs::path folder = run_example(dir, "step-response");
  // The three arguments must lead to the same table and picture, down to the same line on stdout.
  // Each round draws over the picture of the one before.
  for (const fs::path& argument : {folder, folder / "OUT_M.xls", folder / "IN_FM.txt"}) {
    const Outcome o = servosim({"plot", argument.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "plotted 301 rows of " + (folder / "OUT_M.xls").string() + " into " +
                         (folder / "OUT_M.png").string() + "; a row every 2 periods\n");
  }
  // The rows every NOUT periods are said only while the table beside the
  // results gives as many rows as there are: not for a table changed since.
  std::string table = read_bytes(folder / "IN_FM.txt");
  // The step count is found as a whole cell, with the tabs on both sides, so that 600 inside a
  // longer number does not match. Cell and tabs are 5 characters, the length replaced below.
  const std::size_t nstep = table.find("\t600\t");
  ASSERT_NE(nstep, std::string::npos);
  // 600 periods with a row every 2 make 600 / 2 + 1 = 301 rows, as in the results. With 700 the
  // input table promises 351, so it no longer describes these results and the remark on the
  // periods has to go.
  write_bytes(folder / "IN_FM.txt", table.replace(nstep, 5, "\t700\t"));
  const Outcome changed = servosim({"plot", folder.string()});
  EXPECT_EQ(changed.out, "plotted 301 rows of " + (folder / "OUT_M.xls").string() + " into " +
                             (folder / "OUT_M.png").string() + "\n");
}

// ---------------------------------------------------------------------------
// Tables with little to draw: one row, one instant, nothing finite.

struct TableCase {
  const char* name;
  // Complete lines, each with its \r\n. The cells are time, displacement, current and velocity,
  // whereas the program's message lists velocity before current.
  const char* rows;  // after the header
  // Also decides which stream is compared and whether a picture may exist, so a case states its
  // outcome once.
  int status;
  const char* out;  // status 0: stdout; 1: stderr
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class PlotTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PlotTableTest, DrawsWhatThereIsOrSaysWhyNot) {
  const TableCase& c = GetParam();
  ScratchDir dir;
  // The table is written by hand and not simulated, which gives exact control over the nan and inf
  // cells. No input table lies beside it, so no remark on periods can appear.
  write_bytes(dir / "OUT_M.xls", kHeaderBytes + c.rows);
  const Outcome o = servosim({"plot", dir.path().string()});
  const std::string want = filled(c.out, dir / "OUT_M.xls", dir / "OUT_M.png");
  EXPECT_EQ(o.status, c.status);
  // The text is looked for on the stream that belongs to the status, and the next line wants the
  // other stream empty. A success that warns on stderr fails here, as does an error that also
  // prints a summary.
  EXPECT_EQ(c.status == 0 ? o.out : o.err, want);
  EXPECT_EQ(c.status == 0 ? o.err : o.out, "");
  // Holds both ways: a success must leave a picture and a failure must not.
  EXPECT_EQ(fs::exists(dir / "OUT_M.png"), c.status == 0);
  EXPECT_TRUE(temporaries_of(dir / "OUT_M.png").empty());
}

// The counts in the messages are per column, and inf counts just like nan. In
// OnlyOnePanelHasValues the current is 1 and -1, finite in both rows, so it is not named, while
// displacement and velocity lack 2 values each. One finite value in any column is enough for a
// picture; with none, or with no finite time, the command fails.
INSTANTIATE_TEST_SUITE_P(
    Tables, PlotTableTest,
    ::testing::Values(
        // NSTEP 0: the starting row alone.
        TableCase{"OneRow", "0.000000\t1.000000\t0.000000\t0.000000\r\n", 0,
                  "plotted 1 row of {table} into {picture}\n"},
        // DT 0: every row at t = 0 (and not finite after the first).
        TableCase{"OneInstant",
                  "0.000000\t1.000000\t0.000000\t0.000000\r\n0.000000\tnan\tnan\tnan\r\n"
                  "0.000000\tnan\tnan\tnan\r\n",
                  0,
                  "plotted 3 rows of {table} into {picture}; not finite, so not drawn: displacement (mm) 2, "
                  "velocity (mm/s) 2, current (A) 2\n"},
        // MASS 0: nothing finite after the first row.
        TableCase{"DivergedAfterTheFirstRow",
                  "0.000000\t1.000000\t0.000000\t0.000000\r\n0.001000\tnan\tinf\tnan\r\n"
                  "0.002000\tnan\tnan\tnan\r\n0.003000\tnan\tnan\tnan\r\n",
                  0,
                  "plotted 4 rows of {table} into {picture}; not finite, so not drawn: displacement (mm) 3, "
                  "velocity (mm/s) 3, current (A) 3\n"},
        // DT nan: the time itself.
        TableCase{"TimeNotFiniteAfterTheFirstRow",
                  "0.000000\t1.000000\t0.000000\t0.000000\r\nnan\tnan\tnan\tnan\r\nnan\tnan\tnan\tnan\r\n", 0,
                  "plotted 3 rows of {table} into {picture}; not finite, so not drawn: displacement (mm) 2, "
                  "velocity (mm/s) 2, current (A) 2\n"},
        TableCase{"OnlyOnePanelHasValues",
                  "0.000000\tnan\t1.000000\tnan\r\n0.500000\tnan\t-1.000000\tinf\r\n", 0,
                  "plotted 2 rows of {table} into {picture}; not finite, so not drawn: displacement (mm) 2, "
                  "velocity (mm/s) 2\n"},
        TableCase{"NoFiniteValue", "0.000000\tnan\tnan\tnan\r\n0.500000\tnan\t-inf\tnan\r\n", 1,
                  "servosim: {table}: nothing to draw: no value is a finite number\n"},
        TableCase{"NoFiniteTime", "nan\t1.000000\t0.000000\t0.000000\r\ninf\t1.000000\t0.000000\t0.000000\r\n", 1,
                  "servosim: {table}: nothing to draw: no row has a finite time\n"},
        TableCase{"HeaderOnly", "", 1, "servosim: {table}: the results table has no rows\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Mistakes: one line, status 1, no picture.

struct MistakeCase {
  const char* name;
  std::vector<std::string> args;
  // The complete expected stderr, newline included, so a second line of output would fail the
  // test.
  const char* err;  // with {table}
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class PlotMistakeTest : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(PlotMistakeTest, OneLineAndStatus1) {
  const MistakeCase& c = GetParam();
  ScratchDir dir;
  // The example is run first so that the table is good and the mistake in the options is the one
  // thing wrong.
  const fs::path folder = run_example(dir, "limit-cycle");
  std::vector<std::string> args{"plot", folder.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 1);
  // No message here names the picture, so an empty path stands in for it.
  EXPECT_EQ(o.err, filled(c.err, folder / "OUT_M.xls", {}));
  EXPECT_EQ(o.out, "");
  // The run itself makes no picture, so one found here could come only from the plot command that
  // was meant to refuse.
  EXPECT_FALSE(fs::exists(folder / "OUT_M.png"));
}

// The size limits are the same in both units: 12 cm * 75 = 900 pixels, 9 cm * 75 = 675 and 60 cm *
// 75 = 4500. In WindowBetweenTwoRows the rows lie at 0.2000 and 0.2005 s, so the window from
// 0.2001 to 0.2004 is inside the table's time and still holds no row. That gets a message
// different from a window after the end.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, PlotMistakeTest,
    ::testing::Values(
        MistakeCase{"SizeWithoutHeight", {"--size", "12"},
                    "servosim: plot: --size: '12' is not a size: write WIDTHxHEIGHT, in pixels or with cm, mm or in "
                    "(1600x1200, 16x12cm) (servosim plot --help shows its usage)\n"},
        MistakeCase{"SizeTooSmall", {"--size", "100x100"},
                    "servosim: plot: --size: '100x100': a picture is 12 to 60 cm wide and 9 to 60 cm high (900x675 to "
                    "4500x4500 pixels): smaller, its text would overlap (servosim plot --help shows its usage)\n"},
        MistakeCase{"TimeWithADecimalComma", {"--from", "0,1"},
                    "servosim: plot: --from: '0,1' is not a number (servosim plot --help shows its usage)\n"},
        MistakeCase{"WindowBackwards", {"--from", "0.3", "--to", "0.1"},
                    "servosim: plot: --from: the window must start before it ends (--to 0.1) (servosim plot --help "
                    "shows its usage)\n"},
        MistakeCase{"LimitsEqual", {"--current-range", "1", "1"},
                    "servosim: plot: --current-range: the low limit 1 must be below the high limit 1 (servosim plot "
                    "--help shows its usage)\n"},
        MistakeCase{"WindowAfterTheEnd", {"--from", "0.6"},
                    "servosim: {table}: no rows in the time window: the table runs from 0 to 0.5 s\n"},
        MistakeCase{"WindowBetweenTwoRows", {"--from", "0.2001", "--to", "0.2004"},
                    "servosim: {table}: no rows between 0.2001 and 0.2004 s: the table runs from 0 to 0.5 s\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A sweep's results: heat maps, a metric against a field.

// OFS 0, 50, 100 by KD 0.01, 0.1, 1 (geometric steps), settle_s of each
// from 1 to 5; one case never settles, one is not finite.
std::string study() {
  // Each entry holds the field values in the order of the names, then the settle_s text: a number,
  // empty for a case that never settles, or the words "not finite". The colour test relies on
  // these values one by one, and the summary and mistake tests on their counts, so a change here
  // reaches all of them.
  return sweep_results({"OFS", "KD"}, {{{"0", "0.01"}, "2"},
                                       {{"0", "0.1"}, ""},
                                       {{"0", "1"}, "1"},
                                       {{"50", "0.01"}, "3"},
                                       {{"50", "0.1"}, "not finite"},
                                       {{"50", "1"}, "1"},
                                       {{"100", "0.01"}, "5"},
                                       {{"100", "0.1"}, "4"},
                                       {{"100", "1"}, "3"}});
}

// Random draws of KP and FR: no grid.
std::string samples() {
  // All five values of each field differ, so a grid would need 5 x 5 = 25 cells for 5 cases. That
  // is what makes the program draw points and refuse a heat map.
  return sweep_results({"KP", "FR"}, {{{"1.93", "9.1"}, "0.2"},
                                      {{"2.07", "10.4"}, "0.18"},
                                      {{"2.01", "11.9"}, ""},
                                      {{"1.88", "8.7"}, "0.25"},
                                      {{"2.12", "10.1"}, "0.17"}});
}

struct SweepPictureCase {
  const char* name;
  // The contents of study.csv, not its path: the scratch folder does not exist yet when the cases
  // are built.
  std::string csv;
  const char* file;
  std::vector<std::string> args;
  int width, height;  // pixels for a PNG, points for SVG and PDF
};

void PrintTo(const SweepPictureCase& c, std::ostream* os) { *os << c.name; }

class SweepPictureTest : public ::testing::TestWithParam<SweepPictureCase> {};

TEST_P(SweepPictureTest, OfTheTypeNamedAndTheSizeAsked) {
  const SweepPictureCase& c = GetParam();
  ScratchDir dir;
  // The table is written directly, without running a sweep. TakesAFolderForItsSweepCsv below
  // covers the way through a real sweep.
  write_bytes(dir / "study.csv", c.csv);
  expect_plotted({"plot", (dir / "study.csv").string()}, c.args, dir / c.file, c.width, c.height);
}

// The defaults are those of a results table, 1200 x 1050 pixels or 454 x 397 points. LinesPng asks
// for 900 x 675, the smallest size allowed. The limits of --range appear both as two arguments and
// as one with a comma.
INSTANTIATE_TEST_SUITE_P(
    Types, SweepPictureTest,
    ::testing::Values(
        SweepPictureCase{"HeatMapPng", study(), "h.png", {"--x", "OFS", "--y", "KD", "--z", "settle_s"}, 1200, 1050},
        SweepPictureCase{"HeatMapSvgInCm", study(), "h.svg",
                         {"--x", "OFS", "--y", "KD", "--z", "settle_s", "--size", "12x9cm"}, 340, 255},
        SweepPictureCase{"HeatMapPdfOfLogColoursUntitled", study(), "h.pdf",
                         {"--x", "OFS", "--y", "KD", "--z", "settle_s", "--log-z", "--range", "0.1", "10",
                          "--title", ""},
                         454, 397},
        SweepPictureCase{"LinesPng", study(), "l.PNG", {"--x", "KD", "--y", "settle_s", "--size", "900x675"}, 900,
                         675},
        SweepPictureCase{"LinesSvgOfALogMetric", study(), "l.svg", {"--x", "OFS", "--y", "settle_s", "--log-y"}, 454,
                         397},
        SweepPictureCase{"PointsPdf", samples(), "p.pdf", {"--x", "FR", "--y", "settle_s", "--range", "0,1"}, 454,
                         397}),
    [](const auto& info) { return std::string(info.param.name); });

// The cells of a heat map drawn as SVG: each a path filled and edged in
// one colour, 0.3 pt wide; its centre on the page (y down) and its colour
// in per cent.
struct Cell {
  double x, y;
  double rgb[3];
};

// Picks the cells out of the drawing's text by their style, not by parsing XML, and gives them in
// the order drawn. A path that does not look like a cell is skipped without a word, so callers
// must check how many came back.
std::vector<Cell> svg_cells(const std::string& svg) {
  std::vector<Cell> cells;
  // Reads one colour of the style, such as fill:rgb(20%,40%,60%). It returns false if that
  // property is no rgb colour, for instance "none", and then leaves out untouched. The 5 skips
  // ":rgb(" after the key.
  const auto rgb = [](const std::string& style, const std::string& key, double (&out)[3]) {
    const std::size_t at = style.find(key + ":rgb(");
    if (at == std::string::npos) return false;
    std::sscanf(style.c_str() + at + key.size() + 5, "%lf%%,%lf%%,%lf%%", &out[0], &out[1], &out[2]);
    return true;
  };
  // The loop's own step moves one character past a match, so the next search cannot find the same
  // path again.
  for (std::size_t at = 0; (at = svg.find("<path style=\"", at)) != std::string::npos; ++at) {
    const std::string path = svg.substr(at, svg.find("/>", at) - at);
    // The opening <path style=" is 13 characters, so the style runs from there to the next quote.
    const std::string style = path.substr(13, path.find('"', 13) - 13);
    double fill[3], edge[3];
    // The order matters: fill and edge are compared only after both were read, since either lambda
    // call returning false ends the condition. Comparing the doubles exactly is right here,
    // because equal colours come from equal text.
    if (style.find("stroke-width:0.3;") == std::string::npos || !rgb(style, "fill", fill) ||
        !rgb(style, "stroke", edge) || fill[0] != edge[0] || fill[1] != edge[1] || fill[2] != edge[2])
      continue;
    double x0, y0, x1, y1, x2, y2;
    // The blank before d keeps an attribute that merely ends in d, such as id, from matching. The
    // text searched for is 6 characters, skipped before the numbers.
    const std::size_t d = path.find(" d=\"M ");
    // Three corners are needed. A path with fewer points or with curves does not yield six numbers
    // and is passed over.
    if (d == std::string::npos ||
        std::sscanf(path.c_str() + d + 6, "%lf %lf L %lf %lf L %lf %lf", &x0, &y0, &x1, &y1, &x2, &y2) != 6)
      continue;
    // Where it lands on the page: through the path's transform.
    double m[6] = {1, 0, 0, 1, 0, 0};
    // A path without a transform keeps the identity set above, so its points are page positions
    // already. The 19 is the length of the text searched for, up to the first number.
    if (const std::size_t t = path.find(" transform=\"matrix("); t != std::string::npos)
      std::sscanf(path.c_str() + t + 19, "%lf,%lf,%lf,%lf,%lf,%lf", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    // The first and the third corner of a rectangle lie opposite each other, so their midpoint is
    // its centre. Corners (0, 0), (10, 0) and (10, 4) give (5, 2).
    const double x = (x0 + x2) / 2, y = (y0 + y2) / 2;
    // SVG's matrix(a,b,c,d,e,f) takes x to a*x + c*y + e and y to b*x + d*y + f, which is why the
    // indices run 0, 2, 4 and 1, 3, 5.
    cells.push_back({m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5], {fill[0], fill[1], fill[2]}});
  }
  return cells;
}

// 8-bit colours as Cairo writes them, in per cent.
void expect_colour(const Cell& cell, int r, int g, int b, const std::string& what) {
  // One step of an 8-bit colour is 100 / 255 = 0.39 per cent, far above the tolerance of 0.0001. A
  // colour off by one step therefore fails, while the rounding of the printed digits passes: 59 is
  // written as about 23.137.
  EXPECT_NEAR(cell.rgb[0], r * 100.0 / 255.0, 1e-4) << what;
  EXPECT_NEAR(cell.rgb[1], g * 100.0 / 255.0, 1e-4) << what;
  EXPECT_NEAR(cell.rgb[2], b * 100.0 / 255.0, 1e-4) << what;
}

TEST(SweepHeatMap, ACellAtEveryPairOfValuesInItsColour) {
  ScratchDir dir;
  write_bytes(dir / "study.csv", study());
  const fs::path picture = dir / "h.svg";
  const Outcome o =
      servosim({"plot", (dir / "study.csv").string(), "--x", "OFS", "--y", "KD", "--z", "settle_s", "-o",
                picture.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<Cell> cells = svg_cells(read_bytes(picture));
  // Fatal, because the checks below index nine cells. It also shows that the cases without a value
  // get a cell too, and that nothing else in the drawing was taken for one.
  ASSERT_EQ(cells.size(), 9u);
  // From the bottom row (KD 0.01) up, each row left to right (OFS 0 to 100).
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    // The rows of cells are told apart by more than 1 pt in y; within that, two cells count as one
    // row and x decides. Comparing y exactly would let rounding scatter a row. The larger y comes
    // first because y grows downwards on the page.
    return std::fabs(a.y - b.y) > 1.0 ? a.y > b.y : a.x < b.x;
  });
  // settle_s 1 to 5: viridis at 0, 1/4, 1/2, 3/4 and 1, matplotlib's
  // colours there; the grey of "never", the red of "not finite".
  struct Want {
    int r, g, b;
    const char* what;
  };
  // In the order of the sort above, the bottom row first. A value's place on the colour scale is
  // (settle_s - 1) / (5 - 1), so 2 s lies at 1/4 and 4 s at 3/4.
  const Want want[9] = {{59, 82, 139, "OFS 0, KD 0.01: 2 s"},       {33, 144, 140, "OFS 50, KD 0.01: 3 s"},
                        {253, 231, 37, "OFS 100, KD 0.01: 5 s"},     {204, 204, 204, "OFS 0, KD 0.1: never"},
                        {215, 48, 39, "OFS 50, KD 0.1: not finite"}, {93, 200, 99, "OFS 100, KD 0.1: 4 s"},
                        {68, 1, 84, "OFS 0, KD 1: 1 s"},             {68, 1, 84, "OFS 50, KD 1: 1 s"},
                        {33, 144, 140, "OFS 100, KD 1: 3 s"}};
  for (int k = 0; k < 9; ++k) expect_colour(cells[k], want[k].r, want[k].g, want[k].b, want[k].what);
  // Cells of one size (Cairo writes 1/256 pt): OFS in even steps, KD in
  // geometric steps on a log axis.
  for (int k = 1; k < 9; ++k) {
    // Cells 0, 3 and 6 begin a row and have no neighbour on their left, so they are left out of
    // the comparison in x.
    if (k % 3 != 0) {
      EXPECT_NEAR(cells[k].x - cells[k - 1].x, cells[1].x - cells[0].x, 0.02) << k;
    }
    // Cell k - 3 is the one below cell k. From KD 0.01 to 0.1 and from 0.1 to 1 are equal steps on
    // a log axis, but 0.09 and 0.9 on a linear one, so equal distances show that the axis became
    // logarithmic without being asked.
    if (k >= 3) {
      EXPECT_NEAR(cells[k - 3].y - cells[k].y, cells[0].y - cells[3].y, 0.02) << k;
    }
  }
}

struct SweepSummaryCase {
  const char* name;
  std::string csv;
  std::vector<std::string> args;
  // The full line on stdout. As no case gives -o, {picture} stands for study.png beside study.csv.
  const char* out;  // with {table} and {picture}
};

void PrintTo(const SweepSummaryCase& c, std::ostream* os) { *os << c.name; }

class SweepSummaryTest : public ::testing::TestWithParam<SweepSummaryCase> {};

TEST_P(SweepSummaryTest, SaysWhatWasDrawn) {
  const SweepSummaryCase& c = GetParam();
  ScratchDir dir;
  write_bytes(dir / "study.csv", c.csv);
  std::vector<std::string> args{"plot", (dir / "study.csv").string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, filled(c.out, dir / "study.csv", dir / "study.png"));
  EXPECT_GT(fs::file_size(dir / "study.png"), 0u);
}

// The counts come from the two tables above. OFS=100 leaves 3 of the 9 cases, all with a value, so
// nothing is reported as missing. The list 0,1e2 is matched as numbers: 1e2 picks the rows written
// 100, and 6 cases remain, one of them never settling. With settle_s as x, the two cases without
// it have no place on the axis and are left out, hence 7 of 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepSummaryTest,
    ::testing::Values(
        SweepSummaryCase{"HeatMap", study(), {"--x", "OFS", "--y", "KD", "--z", "settle_s"},
                         "plotted settle_s over OFS and KD, 3 x 3 cells, from 9 cases of {table} into {picture}; "
                         "without a value: never 1, not finite 1\n"},
        SweepSummaryCase{"NamesInAnyCase", study(), {"--x", "kd", "--y", "ofs", "--z", "Tail_PP_Counts"},
                         "plotted tail_pp_counts over KD and OFS, 3 x 3 cells, from 9 cases of {table} into "
                         "{picture}; without a value: not finite 1\n"},
        SweepSummaryCase{"ALineForEachValueOfTheOtherField", study(), {"--x", "KD", "--y", "settle_s"},
                         "plotted settle_s against KD, a line for each OFS, from 9 cases of {table} into {picture}; "
                         "without a value: never 1, not finite 1\n"},
        SweepSummaryCase{"WhereChoosesTheCases", study(), {"--x", "KD", "--y", "settle_s", "--where", "OFS=100"},
                         "plotted settle_s against KD, one line, from 3 of 9 cases of {table} (OFS 100) into "
                         "{picture}\n"},
        SweepSummaryCase{"WhereWithAList", study(), {"--x", "KD", "--y", "settle_s", "--where", "ofs=0,1e2"},
                         "plotted settle_s against KD, a line for each OFS, from 6 of 9 cases of {table} (OFS 0,100) "
                         "into {picture}; without a value: never 1\n"},
        SweepSummaryCase{"HeatMapOfOneRow", study(),
                         {"--x", "OFS", "--y", "KD", "--z", "settle_s", "--where", "KD=0.01"},
                         "plotted settle_s over OFS and KD, 3 x 1 cells, from 3 of 9 cases of {table} (KD 0.01) "
                         "into {picture}\n"},
        SweepSummaryCase{"PointsForRandomSamples", samples(), {"--x", "KP", "--y", "settle_s"},
                         "plotted settle_s against KP, a point a case (not a grid), from 5 cases of {table} into "
                         "{picture}; without a value: never 1\n"},
        SweepSummaryCase{"MetricAgainstMetric", study(), {"--x", "settle_s", "--y", "final_mm"},
                         "plotted final_mm against settle_s, a point a case (not a grid), from 7 of 9 cases of "
                         "{table} into {picture}; left out for want of settle_s: 2 cases\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SweepPlotCommand, TakesAFolderForItsSweepCsv) {
  ScratchDir dir;
  // The sweep itself, 100 periods of the limit-cycle example a case.
  fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "IN_FM.txt");
  // Three values of OFS by two of KD by one of NSTEP make 6 cases. NSTEP is a varied field as
  // well, but with a single value it splits no cell, so the heat map needs no --where.
  const Outcome sweep = servosim({"sweep", dir.path().string(), "--vary", "OFS=0:100:3", "--vary",
                                  "KD=0.01,0.1", "--vary", "NSTEP=100", "--jobs", "2"});
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  // Only the folder is named, so the program has to find sweep.csv in it by itself. The input
  // table lies there too, and the --x option tells it that the sweep is meant.
  const Outcome o = servosim({"plot", dir.path().string(), "--x", "OFS", "--y", "kd", "--z", "hunt_hz"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "plotted hunt_hz over OFS and KD, 3 x 2 cells, from 6 cases of " + (dir / "sweep.csv").string() +
                       " into " + (dir / "sweep.png").string() + "\n");
  // No size and no -o were given, so the default size and the name taken from sweep.csv are
  // checked together.
  expect_picture(dir / "sweep.png", 1200, 1050);
}

struct SweepMistakeCase {
  const char* name;
  std::string csv;  // study.csv
  std::vector<std::string> args;
  // A std::string and not a char pointer, since many of the texts are put together with kUsage or
  // run up to a shared ending.
  std::string err;  // with {table}
};

void PrintTo(const SweepMistakeCase& c, std::ostream* os) { *os << c.name; }

class SweepMistakeTest : public ::testing::TestWithParam<SweepMistakeCase> {};

TEST_P(SweepMistakeTest, OneLineAndStatus1AndNoPicture) {
  const SweepMistakeCase& c = GetParam();
  ScratchDir dir;
  write_bytes(dir / "study.csv", c.csv);
  std::vector<std::string> args{"plot", (dir / "study.csv").string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 1);
  // The message is compared whole, with the table's path filled in. The other half of the rule
  // follows below: nothing on stdout, and neither a picture nor a temporary file left.
  EXPECT_EQ(o.err, filled(c.err, dir / "study.csv", {}));
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(dir / "study.png"));
  EXPECT_TRUE(temporaries_of(dir / "study.png").empty());
}

// The ending of messages about the command line itself; a message about the table's contents
// starts with the table's path and goes without it. Being a char pointer, it has to be wrapped in
// std::string before it can be joined to a literal.
const char* const kUsage = " (servosim plot --help shows its usage)\n";

// Three fields varied, two drawn.
std::string study_of_three() {
  // 2 x 2 x 2 = 8 cases. Each pair of OFS and KD occurs twice, once for each NSTEP, so a heat map
  // over the two has two cases a cell until --where chooses an NSTEP. The values stand in the
  // order of the header, not in that of the loops.
  std::vector<SweepRow> rows;
  for (const char* nstep : {"1000", "2000"})
    for (const char* ofs : {"0", "50"})
      for (const char* kd : {"0.01", "0.1"}) rows.push_back({{ofs, kd, nstep}, "1"});
  return sweep_results({"OFS", "KD", "NSTEP"}, rows);
}

// KD 13 values, OFS 2.
std::string study_of_thirteen() {
  // 13 x 2 = 26 cases. Drawn against OFS they need a line for each KD, and 13 is one more than the
  // 12 lines allowed.
  std::vector<SweepRow> rows;
  for (int kd = 1; kd <= 13; ++kd)
    for (const char* ofs : {"0", "50"}) rows.push_back({{std::to_string(kd), ofs}, "1"});
  return sweep_results({"KD", "OFS"}, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, SweepMistakeTest,
    ::testing::Values(
        SweepMistakeCase{"NoSuchColumn", study(), {"--x", "OFS", "--y", "KD", "--z", "settle"},
                         "servosim: {table}: no column \"settle\" (--z): the columns are case, OFS, KD, final_mm, "
                         "final_count, final_A, final_mm_s, overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, "
                         "hunt_hz, max_abs_A, rms_A, finite, nonfinite_s\n"},
        SweepMistakeCase{"FieldNotVaried", study(), {"--x", "KP", "--y", "settle_s"},
                         "servosim: {table}: no column \"KP\" (--x): the columns are case, OFS, KD, final_mm, "
                         "final_count, final_A, final_mm_s, overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, "
                         "hunt_hz, max_abs_A, rms_A, finite, nonfinite_s\n"},
        SweepMistakeCase{"ZWithoutY", study(), {"--x", "OFS", "--z", "settle_s"},
                         "servosim: plot: --z settle_s: needs --y: a heat map is --x FIELD --y FIELD --z METRIC; "
                          "settle_s against OFS is --x OFS --y settle_s" + std::string(kUsage)},
        SweepMistakeCase{"YFieldWithoutZ", study(), {"--x", "OFS", "--y", "KD"},
                         "servosim: {table}: --y KD without --z: a heat map over OFS and KD takes the metric to "
                         "colour by as --z (--z settle_s); a metric against OFS is --y METRIC\n"},
        SweepMistakeCase{"XAlone", study(), {"--x", "OFS"},
                         "servosim: plot: --x OFS: needs the metric to draw: --y METRIC for it against OFS, or --y "
                          "FIELD --z METRIC for a heat map" + std::string(kUsage)},
        SweepMistakeCase{"NoX", study(), {"--y", "settle_s"},
                         "servosim: plot: --x: a sweep's results are drawn with --x FIELD --y METRIC, or --x FIELD "
                          "--y FIELD --z METRIC for a heat map" + std::string(kUsage)},
        SweepMistakeCase{"NothingAsked", study(), {},
                         "servosim: plot: --x: a sweep's results are drawn with --x FIELD --y METRIC, or --x FIELD "
                          "--y FIELD --z METRIC for a heat map" + std::string(kUsage)},
        SweepMistakeCase{"OneColumnTwice", study(), {"--x", "OFS", "--y", "ofs", "--z", "settle_s"},
                         "servosim: {table}: --x and --y both name OFS\n"},
        SweepMistakeCase{"RandomSamplesAreNoGrid", samples(), {"--x", "KP", "--y", "FR", "--z", "settle_s"},
                         "servosim: {table}: KP and FR do not form a grid: 5 cases for 5 x 5 cells (random "
                         "samples?): draw settle_s against one of them with --x KP --y settle_s\n"},
        SweepMistakeCase{"SeveralCasesACell", study_of_three(), {"--x", "OFS", "--y", "KD", "--z", "settle_s"},
                         "servosim: {table}: the cells of OFS and KD hold several cases: NSTEP takes 2 values; "
                         "choose with --where NSTEP=1000 (or a list of values)\n"},
        SweepMistakeCase{"TwoCasesInACell",
                         sweep_results({"OFS", "KD"}, {{{"0", "1"}, "1"}, {{"50", "1"}, "1"}, {{"0", "1"}, "2"}}),
                         {"--x", "OFS", "--y", "KD", "--z", "settle_s"},
                         "servosim: {table}: cases 0 and 2 have the same OFS and KD (0 and 1): a heat map takes one "
                         "case a cell\n"},
        SweepMistakeCase{"TooManyLines", study_of_thirteen(), {"--x", "OFS", "--y", "settle_s"},
                         "servosim: {table}: 13 lines, one for each value of KD: more than 12 to tell apart; choose "
                         "some with --where KD=1,2\n"},
        SweepMistakeCase{"WhereNoSuchValue", study(), {"--x", "OFS", "--y", "settle_s", "--where", "KD=0.2"},
                         "servosim: {table}: --where KD=0.2: no case has KD 0.2 (KD takes 0.01, 0.1, 1)\n"},
        SweepMistakeCase{"WhereNoSuchColumn", study(), {"--x", "OFS", "--y", "settle_s", "--where", "KP=2"},
                         "servosim: {table}: no column \"KP\" (--where): the columns are case, OFS, KD, final_mm, "
                         "final_count, final_A, final_mm_s, overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, "
                         "hunt_hz, max_abs_A, rms_A, finite, nonfinite_s\n"},
        SweepMistakeCase{"WhereWithoutValue", study(), {"--x", "OFS", "--y", "settle_s", "--where", "KD="},
                         "servosim: plot: --where KD=: write NAME=VALUE or NAME=V1,V2,... (--where NSTEP=4000)" +
                          std::string(kUsage)},
        SweepMistakeCase{"LogAxisThroughZero", study(), {"--x", "OFS", "--y", "KD", "--z", "settle_s", "--log-x"},
                         "servosim: {table}: --log-x: OFS takes 0, which a log scale cannot show\n"},
        SweepMistakeCase{"LogColoursWithoutZ", study(), {"--x", "OFS", "--y", "settle_s", "--log-z"},
                         "servosim: plot: --log-z: is for a heat map's colours (--z)" + std::string(kUsage)},
        SweepMistakeCase{"RangeBackwards", study(), {"--x", "OFS", "--y", "settle_s", "--range", "2", "1"},
                         "servosim: plot: --range: the low limit 2 must be below the high limit 1" +
                          std::string(kUsage)},
        SweepMistakeCase{"AResultsTablesOption", study(), {"--x", "OFS", "--y", "settle_s", "--from", "0.1"},
                         "servosim: plot: --from: is for a results table; {table} is a sweep's results (servosim "
                         "plot --help shows its usage)\n"},
        SweepMistakeCase{"NotASweeps", "time,x\r\n0,1\r\n", {"--x", "x", "--y", "time"},
                         "servosim: {table}: not a sweep's results: the first column is \"time\" (a sweep's results "
                         "begin with case, the varied fields, then final_mm, final_count, final_A, final_mm_s, "
                         "overshoot_mm, overshoot_pct, settle_s, tail_pp_counts, hunt_hz, max_abs_A, rms_A, finite, "
                         "nonfinite_s)\n"},
        SweepMistakeCase{"HeaderOnly", "case,OFS," + kMetricNames + "\r\n", {"--x", "OFS", "--y", "settle_s"},
                         "servosim: {table}: no cases: the sweep's results hold the header line alone\n"},
        SweepMistakeCase{"ABrokenLine", study().substr(0, study().size() - 8), {"--x", "OFS", "--y", "settle_s"},
                         "servosim: {table}: line 10: 13 fields where the header has 16\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SweepPlotCommand, MistakesOfTheFiles) {
  ScratchDir dir;
  write_bytes(dir / "study.csv", study());
  // Added to every case below, so the options are right for a sweep and the file is what is wrong.
  // In the last case this turns round: the file is a results table, and the options do not suit
  // it.
  const std::vector<std::string> draw{"--x", "OFS", "--y", "settle_s"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Run before the cases, as the last one needs a results table. Its folder is therefore one of
  // the two names allowed in the listing at the end.
  const fs::path folder = run_example(dir, "step-response");
  // In order: a table that is missing, a folder without sweep.csv, a picture in a folder that does
  // not exist, an ending that is no picture type, and a results table given with a sweep's
  // options.
  const Case cases[] = {
      {{"plot", (dir / "missing.csv").string()},
       "servosim: " + (dir / "missing.csv").string() +
           ": cannot open the sweep's results: No such file or directory\n"},
      {{"plot", dir.path().string()},
       "servosim: " + (dir / "sweep.csv").string() + ": cannot open the sweep's results: No such file or directory\n"},
      {{"plot", (dir / "study.csv").string(), "-o", (dir / "no" / "p.png").string()},
       "servosim: " + (dir / "no" / "p.png").string() + ": cannot write the picture: No such file or directory\n"},
      {{"plot", (dir / "study.csv").string(), "-o", (dir / "p.gif").string()},
       "servosim: " + (dir / "p.gif").string() + ": cannot tell the picture type: use a name ending in .png, .svg "
                                                 "or .pdf\n"},
      {{"plot", (folder / "OUT_M.xls").string()},
       "servosim: plot: --x: is for a sweep's results: give FILE.csv or the folder of its sweep.csv, not " +
           (folder / "OUT_M.xls").string() + " (servosim plot --help shows its usage)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), draw.begin(), draw.end());
    const Outcome o = servosim(args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // The scratch folder must hold just what the test put there. This catches a picture under any
  // name, such as p.gif, and also temporary files, without having to know what they are called.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == "study.csv" || e.path().filename() == "step-response") << e.path();
}

// ---------------------------------------------------------------------------
// A large table: memory does not grow with the rows.

// Writes a results table of `rows` rows straight, not by simulation: a row
// every 0.5 ms, the first period's kick, then a limit cycle of 1000 rows
// over and over.
void write_large_table(const fs::path& file, std::int64_t rows) {
  // The 1000 different row endings are formatted once and then copied, so the slow snprintf runs
  // 1000 times and not twenty million.
  std::vector<std::string> cycle;
  for (int j = 0; j < 1000; ++j) {
    char cells[96];
    const double phase = 2.0 * M_PI * j / 1000.0;
    // The cells are displacement, current and velocity: a sine of 0.03 mm, a current that jumps
    // between 2.04 and -2.04 A, and a cosine of 10 mm/s. Against these 2 A the start's -10.4 A
    // stands out, as the summary line expects.
    std::snprintf(cells, sizeof cells, "\t%f\t%f\t%f\r\n", 0.03 * std::sin(phase), j < 500 ? 2.04 : -2.04,
                  10.0 * std::cos(phase));
    cycle.push_back(cells);
  }
  // Binary mode, so that the \r\n of the rows reaches the file unchanged.
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string buffer = kHeaderBytes;
  for (std::int64_t k = 0; k < rows; ++k) {
    // k * 0.5 ms as "%f": whole seconds, a point, six decimals.
    const std::int64_t micro = k * 500;
    char text[32];
    // The number is built from its last digit towards the front, so p starts at the end of the
    // array and in the end points to the first character. For k = 2001 there are 1000500
    // microseconds, and the text becomes 1.000500.
    char* p = text + sizeof text;
    std::int64_t v = micro % 1000000;
    // Always six digits, so leading zeros of the fraction are kept: 500 microseconds become
    // 000500.
    for (int d = 0; d < 6; ++d, v /= 10) *--p = static_cast<char>('0' + v % 10);
    *--p = '.';
    v = micro / 1000000;
    // The body runs before the test, so that zero whole seconds still give a 0 before the point.
    do *--p = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    buffer.append(p, text + sizeof text);
    // Row 1 takes the place of the cycle's second row and is the one with the kick; the cycle does
    // not repeat it later.
    if (k == 1)
      buffer += "\t0.198713\t-10.400000\t-5.150000\r\n";
    else
      buffer += cycle[k % 1000];
    // The buffer is written out whenever it passes 1 MiB, so this process's memory does not depend
    // on the number of rows. The child's reported peak includes that memory, so a growing buffer
    // here would spoil the comparison.
    if (buffer.size() > (1u << 20)) {
      ASSERT_EQ(std::fwrite(buffer.data(), 1, buffer.size(), f), buffer.size());
      buffer.clear();
    }
  }
  // What is left after the last full buffer. For a small table this is the whole file, header
  // included.
  ASSERT_EQ(std::fwrite(buffer.data(), 1, buffer.size(), f), buffer.size());
  // fclose writes out what the C library still holds, so a full disk may show up only here.
  ASSERT_EQ(std::fclose(f), 0);
}

// What a plot of many rows says on a terminal: "servosim: reading F: N%"
// rewritten in place, the percentage never falling, then blanked; nothing
// else.
void expect_only_progress(const std::string& err, const fs::path& table) {
  // Each update starts with \r, which takes the cursor back to the line's start, so on a terminal
  // the updates cover each other while here they follow one another in the text.
  const std::string line = "\rservosim: reading " + table.string() + ": ";
  std::size_t at = 0;
  // Starting at -1 lets a first update of 0% pass the comparison that keeps the percentage from
  // falling.
  int percent = -1, lines = 0;
  while (err.compare(at, line.size(), line) == 0) {
    at += line.size();
    const std::size_t end = err.find('%', at);
    // Fatal, because without the percent sign there is no number to cut out and no place to go on
    // from.
    ASSERT_NE(end, std::string::npos) << err.substr(at);
    const int p = std::stoi(err.substr(at, end - at));
    EXPECT_GE(p, percent);
    EXPECT_LE(p, 100);
    percent = p, at = end + 1, ++lines;
  }
  // Without this, an empty stderr or a quite different text would get past the loop unchecked.
  EXPECT_GT(lines, 0) << err;
  ASSERT_LT(at, err.size()) << err;
  // After the last update comes the blanking: \r, a run of blanks and a final \r. The first
  // character that is no blank must be the very last one, so no text can hide in between.
  EXPECT_EQ(err[at], '\r') << err.substr(at);
  EXPECT_EQ(err.find_first_not_of(' ', at + 1), err.size() - 1) << err.substr(at);
  EXPECT_EQ(err.back(), '\r');
}

// Some 12 s in a release build on one core, 3 of them writing the tables
// (80 MB, then 830 MB, removed at once); some 40 s with the sanitizers.
// The peak resident set a child reports includes this process's at the
// fork, so the table is written through one small buffer, without a
// memory allocation per row.
TEST(PlotLargeTable, TwentyMillionRowsInTheMemoryOfTwoMillion) {
  ScratchDir dir;
  long peak[2] = {0, 0};
  // The smaller table comes first and serves as the measure for the larger one.
  const std::int64_t sizes[2] = {2000000, 20000000};
  for (int k = 0; k < 2; ++k) {
    write_large_table(dir / "OUT_M.xls", sizes[k]);
    const auto start = std::chrono::steady_clock::now();
    ChildSetup setup;
    // Progress is shown to a terminal, so stderr has to be one for the child. stdout is still
    // compared as exact text.
    setup.stderr_terminal = true;
    const Outcome o = servosim({"plot", dir.path().string()}, setup);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(o.status, 0) << o.err;
    // Twenty million rows take more than the second after which progress shows.
    if (k == 1) expect_only_progress(o.err, dir / "OUT_M.xls");
    EXPECT_EQ(o.out, "plotted " + std::to_string(sizes[k]) + " rows of " + (dir / "OUT_M.xls").string() +
                         " into " + (dir / "OUT_M.png").string() +
                         "; the current's scale leaves out its start, -10.4 A (--full-range shows it)\n");
    peak[k] = o.peak_rss_kib;
    std::cout << "plot of " << sizes[k] << " rows (" << fs::file_size(dir / "OUT_M.xls") / 1000000
              << " MB): peak resident " << peak[k] << " KiB, " << seconds << " s\n";
    // Removed before the next table is written, so that the two never take up disk space together.
    fs::remove(dir / "OUT_M.xls");
  }
  // A peak that was not measured would be 0 in both runs and make the comparison below pass
  // without meaning.
  EXPECT_GT(peak[0], 0);
  // 4096 KiB for 18 million more rows is less than a quarter of a byte a row, so keeping even one
  // byte for each row would fail. The difference is taken without its sign, since the second run
  // may also need a little less.
  EXPECT_LT(std::labs(peak[1] - peak[0]), 4096) << "KiB more for ten times the rows";
}

// The search of tune and fit: a small CSV of each, drawn to the size
// asked, with the best candidate named; a --x for a sweep is refused.
TEST(StudyPlot, TheSearchOfTuneAndFit) {
  ScratchDir dir;
  const std::string tune_header = "case,KP,KD,final_mm,final_count,final_A,final_mm_s,overshoot_mm,overshoot_pct,"
                                  "settle_s,tail_pp_counts,hunt_hz,max_abs_A,rms_A,finite,nonfinite_s,round,"
                                  "candidate,feasible,objective\r\n";
  std::string tune = tune_header;
  // KP, KD, round, candidate and objective, all as text. The third has an empty objective, and the
  // loop below also marks it as not feasible.
  const char* rows[][5] = {{"1", "0.01", "0", "0", "0.3"}, {"2", "0.01", "0", "1", "0.2"}, {"2", "0.1", "1", "2", ""},
                           {"4", "0.01", "1", "3", "0.1"}};
  // Each candidate gets two cases, numbered 2 * k + draw, which differ in nothing but that number.
  // Eight cases thus make four candidates, the number the summary must report. The run of commas
  // leaves the metrics empty up to finite, which is 1.
  for (int k = 0; k < 4; ++k)
    for (int draw = 0; draw < 2; ++draw)
      tune += std::to_string(2 * k + draw) + "," + rows[k][0] + "," + rows[k][1] + ",,,,,,,,,,,,1,," + rows[k][2] +
              "," + rows[k][3] + "," + (k == 2 ? "0" : "1") + "," + rows[k][4] + "\r\n";
  write_bytes(dir / "tune.csv", tune);
  expect_plotted({"plot", (dir / "tune.csv").string()}, {"--size", "1000x900"}, dir / "t.png", 1000, 900);
  Outcome o = servosim({"plot", (dir / "tune.csv").string(), "-o", (dir / "t.svg").string()});
  // The best is the lowest objective, 0.1 at candidate 3. The counting of candidates starts at 0.
  EXPECT_EQ(o.out, "plotted the search of " + (dir / "tune.csv").string() +
                       ", 4 candidates, the best 0.1 at candidate 3 into " + (dir / "t.svg").string() + "\n");
  // One case for each candidate here, with cost as the measure. Candidate 2 has none, so the best
  // of the three is the 3 of candidate 1, and the empty cell must not be taken for a zero.
  write_bytes(dir / "fit.csv", "case,FR,KF,cost,round,candidate\r\n0,10,100,400,0,0\r\n1,20,100,3,0,1\r\n"
                               "2,20,200,,1,2\r\n");
  expect_plotted({"plot", (dir / "fit.csv").string()}, {}, dir / "f.pdf", 454, 397);
  // With fit's samples beside the fitted run in fitted/trace.csv: drawn too.
  fs::create_directory(dir / "fitted");
  // The program looks for this file by itself, in the folder fitted beside fit.csv. The summary
  // line then says that the trace was drawn too, though the command names nothing but fit.csv.
  write_bytes(dir / "fitted" / "trace.csv", "time (s),trace,model\r\n0,10,10\r\n0.001,9,9\r\n0.002,7,8\r\n");
  o = servosim({"plot", (dir / "fit.csv").string()});
  EXPECT_EQ(o.out, "plotted the search of " + (dir / "fit.csv").string() +
                       ", 3 candidates, the best 3 at candidate 1, with the trace and the fitted run into " +
                       (dir / "fit.png").string() + "\n");
  // A time window belongs to a results table. It is refused with a message that names the kind of
  // file given, not quietly ignored.
  o = servosim({"plot", (dir / "fit.csv").string(), "--from", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: plot: --from: is for a results table; " + (dir / "fit.csv").string() +
                       " is the search of tune or fit (servosim plot --help shows its usage)\n");
}

#endif

}  // namespace
}  // namespace servosim::testing
