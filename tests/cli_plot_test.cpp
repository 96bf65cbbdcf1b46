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

// Under LeakSanitizer (the asan preset) a child ends its stderr with the
// list of leaks suppressed as third-party (tests/lsan.supp): not servosim's
// output.
Outcome without_leak_report(Outcome o) {
  const std::size_t at = o.err.find("-----------------------------------------------------\nSuppressions used:");
  if (at != std::string::npos) o.err.erase(at);
  return o;
}

Outcome servosim(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return without_leak_report(run_child(SERVOSIM_CLI_PATH, args, setup));
}

const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

// `text` with {table} and {picture} replaced.
std::string filled(std::string text, const fs::path& table, const fs::path& picture) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{table}", table.string()},
                                   std::pair<std::string, std::string>{"{picture}", picture.string()}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// The results of an example, run in a scratch folder.
fs::path run_example(const ScratchDir& dir, const char* example) {
  const fs::path folder = dir / example;
  fs::create_directory(folder);
  fs::copy_file(kExamples / example / "IN_FM.txt", folder / "IN_FM.txt");
  const Outcome o = servosim({"run", folder.string()});
  if (o.status != 0) ADD_FAILURE() << o.err;
  return folder;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes.at(at + k));
  return v;
}

// A PDF a reader opens: the header, the end, a cross-reference table whose
// every entry in use points at its object, and one page of the size given
// in points.
void expect_valid_pdf(const std::string& pdf, int width, int height) {
  EXPECT_EQ(pdf.rfind("%PDF-1.", 0), 0u);
  const std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  EXPECT_EQ(pdf.substr(pdf.find('\n', startxref + 10)), "\n%%EOF\n");
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref does not point at the table";
  std::size_t at = xref + 5;
  const std::size_t first = std::stoul(pdf.substr(at)), count = std::stoul(pdf.substr(pdf.find(' ', at)));
  at = pdf.find('\n', at) + 1;
  int objects = 0;
  for (std::size_t k = 0; k < count; ++k, at += 20) {
    if (pdf[at + 17] != 'n') continue;
    const std::size_t offset = std::stoul(pdf.substr(at, 10));
    const std::string object = std::to_string(first + k) + " 0 obj";
    EXPECT_EQ(pdf.compare(offset, object.size(), object), 0) << "entry " << first + k;
    ++objects;
  }
  EXPECT_GT(objects, 5);
  EXPECT_EQ(pdf.substr(at, 7), "trailer");
  EXPECT_NE(pdf.find("/Count 1"), std::string::npos);
  const std::string box = "/MediaBox [ 0 0 " + std::to_string(width) + " " + std::to_string(height) + " ]";
  EXPECT_NE(pdf.find(box), std::string::npos) << box;
}

// ---------------------------------------------------------------------------
// The picture: its type from the name, its size as asked.

struct PictureCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  int width, height;  // pixels for a PNG, points for SVG and PDF
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class PlotPictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PlotPictureTest, OfTheTypeNamedAndTheSizeAsked) {
  const PictureCase& c = GetParam();
  ScratchDir dir;
  const fs::path folder = run_example(dir, "limit-cycle");
  const fs::path picture = dir / c.file;
  std::vector<std::string> args{"plot", folder.string(), "-o", picture.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find(" into " + picture.string()), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(picture.string() + ".tmp"));
  const std::string bytes = read_bytes(picture);
  const std::string ext = picture.extension().string();
  if (ext == ".png" || ext == ".PNG") {
    ASSERT_EQ(bytes.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(big_endian(bytes, 16), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(big_endian(bytes, 20), static_cast<std::uint32_t>(c.height));
  } else if (ext == ".svg") {
    const std::string size =
        "width=\"" + std::to_string(c.width) + "pt\" height=\"" + std::to_string(c.height) + "pt\"";
    EXPECT_NE(bytes.find("<svg"), std::string::npos);
    EXPECT_NE(bytes.substr(0, 400).find(size), std::string::npos) << bytes.substr(0, 400);
    EXPECT_EQ(bytes.substr(bytes.size() - 7), "</svg>\n");
  } else {
    expect_valid_pdf(bytes, c.width, c.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, PlotPictureTest,
    ::testing::Values(PictureCase{"DefaultPng", "p.png", {}, 1200, 1050},
                      PictureCase{"PngInPixels", "p.PNG", {"--size", "800x700"}, 800, 700},
                      PictureCase{"PngInCm", "p.png", {"--size", "8x7cm"}, 600, 525},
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
  EXPECT_EQ(o.out, filled(c.out, folder / "OUT_M.xls", folder / "OUT_M.png"));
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
        SummaryCase{"AStartNearTheRestIsKept", "step-response", {}, "plotted 301 rows of {table} into {picture}\n"},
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
  for (const fs::path& argument : {folder, folder / "OUT_M.xls", folder / "IN_FM.txt"}) {
    const Outcome o = servosim({"plot", argument.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "plotted 301 rows of " + (folder / "OUT_M.xls").string() + " into " +
                         (folder / "OUT_M.png").string() + "\n");
  }
}

// ---------------------------------------------------------------------------
// Tables with little to draw: one row, one instant, nothing finite.

struct TableCase {
  const char* name;
  const char* rows;  // after the header
  int status;
  const char* out;  // status 0: stdout; 1: stderr
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class PlotTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PlotTableTest, DrawsWhatThereIsOrSaysWhyNot) {
  const TableCase& c = GetParam();
  ScratchDir dir;
  write_bytes(dir / "OUT_M.xls", kHeaderBytes + c.rows);
  const Outcome o = servosim({"plot", dir.path().string()});
  const std::string want = filled(c.out, dir / "OUT_M.xls", dir / "OUT_M.png");
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(c.status == 0 ? o.out : o.err, want);
  EXPECT_EQ(c.status == 0 ? o.err : o.out, "");
  EXPECT_EQ(fs::exists(dir / "OUT_M.png"), c.status == 0);
  EXPECT_FALSE(fs::exists(dir / "OUT_M.png.tmp"));
}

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
  const char* err;  // with {table}
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class PlotMistakeTest : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(PlotMistakeTest, OneLineAndStatus1) {
  const MistakeCase& c = GetParam();
  ScratchDir dir;
  const fs::path folder = run_example(dir, "limit-cycle");
  std::vector<std::string> args{"plot", folder.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, filled(c.err, folder / "OUT_M.xls", {}));
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(folder / "OUT_M.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, PlotMistakeTest,
    ::testing::Values(
        MistakeCase{"SizeWithoutHeight", {"--size", "12"},
                    "servosim: plot: --size: '12' is not a size: write WIDTHxHEIGHT, in pixels or with cm, mm or in "
                    "(1600x1200, 16x12cm) (servosim plot --help shows its usage)\n"},
        MistakeCase{"SizeTooSmall", {"--size", "100x100"},
                    "servosim: plot: --size: '100x100': each side must be 6 to 60 cm (450 to 4500 pixels) "
                    "(servosim plot --help shows its usage)\n"},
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
// A large table: memory does not grow with the rows.

// Writes a results table of `rows` rows straight, not by simulation: a row
// every 0.5 ms, the first period's kick, then a limit cycle of 1000 rows
// over and over.
void write_large_table(const fs::path& file, std::int64_t rows) {
  std::vector<std::string> cycle;
  for (int j = 0; j < 1000; ++j) {
    char cells[96];
    const double phase = 2.0 * M_PI * j / 1000.0;
    std::snprintf(cells, sizeof cells, "\t%f\t%f\t%f\r\n", 0.03 * std::sin(phase), j < 500 ? 2.04 : -2.04,
                  10.0 * std::cos(phase));
    cycle.push_back(cells);
  }
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string buffer = kHeaderBytes;
  for (std::int64_t k = 0; k < rows; ++k) {
    // k * 0.5 ms as "%f": whole seconds, a point, six decimals.
    const std::int64_t micro = k * 500;
    char text[32];
    char* p = text + sizeof text;
    std::int64_t v = micro % 1000000;
    for (int d = 0; d < 6; ++d, v /= 10) *--p = static_cast<char>('0' + v % 10);
    *--p = '.';
    v = micro / 1000000;
    do *--p = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    buffer.append(p, text + sizeof text);
    if (k == 1)
      buffer += "\t0.198713\t-10.400000\t-5.150000\r\n";
    else
      buffer += cycle[k % 1000];
    if (buffer.size() > (1u << 20)) {
      ASSERT_EQ(std::fwrite(buffer.data(), 1, buffer.size(), f), buffer.size());
      buffer.clear();
    }
  }
  ASSERT_EQ(std::fwrite(buffer.data(), 1, buffer.size(), f), buffer.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// What a plot of many rows says on a terminal: "servosim: reading F: N%"
// rewritten in place, the percentage never falling, then blanked; nothing
// else.
void expect_only_progress(const std::string& err, const fs::path& table) {
  const std::string line = "\rservosim: reading " + table.string() + ": ";
  std::size_t at = 0;
  int percent = -1, lines = 0;
  while (err.compare(at, line.size(), line) == 0) {
    at += line.size();
    const std::size_t end = err.find('%', at);
    ASSERT_NE(end, std::string::npos) << err.substr(at);
    const int p = std::stoi(err.substr(at, end - at));
    EXPECT_GE(p, percent);
    EXPECT_LE(p, 100);
    percent = p, at = end + 1, ++lines;
  }
  EXPECT_GT(lines, 0) << err;
  ASSERT_LT(at, err.size()) << err;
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
  const std::int64_t sizes[2] = {2000000, 20000000};
  for (int k = 0; k < 2; ++k) {
    write_large_table(dir / "OUT_M.xls", sizes[k]);
    const auto start = std::chrono::steady_clock::now();
    ChildSetup setup;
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
    fs::remove(dir / "OUT_M.xls");
  }
  EXPECT_GT(peak[0], 0);
  EXPECT_LT(std::labs(peak[1] - peak[0]), 4096) << "KiB more for ten times the rows";
}

#endif

}  // namespace
}  // namespace servosim::testing
