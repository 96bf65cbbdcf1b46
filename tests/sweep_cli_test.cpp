// servosim sweep and run --metrics as a user meets them: the same CSV bytes
// for any --jobs; cases that are the library's own runs of their tables,
// their metrics what main2_2's rows show; bad input refused in one line
// with nothing written; Ctrl-C leaving no results.
#include <gtest/gtest.h>

#include <charconv>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "metrics_from_rows.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

Outcome servosim(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return run_child(SERVOSIM_CLI_PATH, args, setup);
}

const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

std::vector<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return {names.begin(), names.end()};
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(separator, start);
    cells.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return cells;
    start = at + 1;
  }
}

// The CSV as a header and rows of cells; every line ends in CR LF.
struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::string cell(std::size_t row, const std::string& column) const {
    for (std::size_t k = 0; k < header.size(); ++k)
      if (header[k] == column) return rows.at(row).at(k);
    throw std::runtime_error("no column " + column);
  }
};

Csv read_csv(const fs::path& file) {
  const std::vector<std::string> lines = crlf_lines(read_bytes(file));
  Csv csv;
  if (lines.empty()) return csv;
  csv.header = split(lines[0], ',');
  for (std::size_t k = 1; k < lines.size(); ++k) {
    csv.rows.push_back(split(lines[k], ','));
    EXPECT_EQ(csv.rows.back().size(), csv.header.size()) << "line " << k + 1;
  }
  return csv;
}

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The limit-cycle example as the base, in a folder of its own.
class SweepTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path base() {
    if (!fs::exists(dir / "base" / "IN_FM.txt")) {
      fs::create_directory(dir / "base");
      fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "base" / "IN_FM.txt");
    }
    return dir / "base";
  }
};

// Linear and log spacing, both distributions: the same bytes from one
// thread, two and every core, and the bytes pinned (they are the same on
// every build: tests/cross/run_all.sh compares them).
TEST_F(SweepTest, TheSameBytesForAnyJobs) {
  const std::vector<std::string> vary = {"sweep", base().string(), "--vary", "OFS=0:200:5", "--vary",
                                         "KD=0.005:0.5:5:log", "--vary", "FR=uniform(50,150)", "--vary",
                                         "KP=normal(2,0.3)", "--samples", "4", "--seed", "11"};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string first;
  for (const unsigned jobs : {1u, 2u, cores}) {
    std::vector<std::string> args = vary;
    const fs::path out = dir / ("jobs-" + std::to_string(jobs) + ".csv");
    args.insert(args.end(), {"--jobs", std::to_string(jobs), "-o", out.string()});
    const Outcome o = servosim(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("100 cases written to " + out.string() + " in ", 0), 0u) << o.out;
    const std::string bytes = read_bytes(out);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << jobs << " jobs";
  }
  const Csv csv = read_csv(dir / "jobs-1.csv");
  EXPECT_EQ(csv.header, split("case,OFS,KD,FR,KP,final_mm,final_count,final_A,final_mm_s,overshoot_mm,overshoot_pct,"
                              "settle_s,tail_pp_counts,hunt_hz,max_abs_A,rms_A,finite,nonfinite_s",
                              ','));
  ASSERT_EQ(csv.rows.size(), 100u);
  for (std::size_t k = 0; k < 100; ++k) {
    EXPECT_EQ(csv.rows[k][0], std::to_string(k));
    // OFS slowest, then KD, then the samples.
    EXPECT_EQ(csv.rows[k][1], std::to_string(50 * (k / 20)));
    EXPECT_EQ(csv.rows[k][2], split("0.005,0.0158113883008419,0.05,0.158113883008419,0.5", ',')[k / 4 % 5]);
  }
  // settle_s empty where the stretch within the band is shorter than the tail.
  EXPECT_EQ(first.size(), 20946u);
  EXPECT_EQ(fnv1a(first), 0x3ee87f6cc81e247eULL);
}

// A field is typed as a table's label may spell it: Y0 is Y[0], kd is KD;
// the CSV names it one way.
TEST_F(SweepTest, FieldsByAnyOfTheirSpellings) {
  std::string first;
  for (const auto& [y, k] : {std::pair{"Y[0]", "KD"}, {"y0", "kd"}, {"Y0", "Kd"}}) {
    const fs::path out = dir / (std::string(k) + ".csv");
    const Outcome o = servosim({"sweep", base().string(), "--vary", std::string(y) + "=0.1,0.2", "--vary",
                                std::string(k) + "=0.01,0.02", "-o", out.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string bytes = read_bytes(out);
    EXPECT_EQ(bytes.rfind("case,Y[0],KD,final_mm,", 0), 0u) << bytes;
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << y;
  }
}

// For 50 cases picked at random: --tables wrote the case's IN_FM.txt, and
// --keep-results its OUT_M.xls, the same bytes as main2_2 of a freshly
// loaded library writes for that table; and every metric of the case's row
// is what those rows show (tests/metrics_from_rows.h).
TEST_F(SweepTest, FiftyCasesAreTheLibrarysOwnRuns) {
  const fs::path tables = dir / "cases";
  const Outcome o = servosim({"sweep", base().string(), "--vary", "OFS=0:200:5", "--vary", "KD=0.005:0.5:8:log",
                              "--vary", "FR=uniform(50,150)", "--vary", "RES=uniform(0.01,0.03)", "--samples", "5",
                              "--tables", tables.string(), "--keep-results"});
  ASSERT_EQ(o.status, 0) << o.err;
  const Csv csv = read_csv(base() / "sweep.csv");
  ASSERT_EQ(csv.rows.size(), 200u);
  EXPECT_TRUE(fs::is_regular_file(tables / "case-000199" / "IN_FM.txt"));

  std::mt19937 random(14);
  std::set<std::size_t> picked;
  while (picked.size() < 50) picked.insert(random() % 200);
  for (const std::size_t k : picked) {
    SCOPED_TRACE("case " + std::to_string(k));
    char name[32];
    std::snprintf(name, sizeof name, "case-%06zu", k);
    const std::string table = read_bytes(tables / name / "IN_FM.txt");
    ScratchDir here;
    write_bytes(here / "IN_FM.txt", table);
    {
      LoadedLibrary lib(SERVOSIM_LIBRARY_PATH);
      CurrentDir cd(here.path());
      lib.main2_2();
    }
    const std::string results = read_bytes(here / "OUT_M.xls");
    EXPECT_EQ(read_bytes(tables / name / "OUT_M.xls"), results);

    const TableValues v = table_values(table);
    EXPECT_EQ(number(csv.cell(k, "OFS")), v.OFS);
    EXPECT_EQ(number(csv.cell(k, "FR")), v.FR);
    EXPECT_EQ(number(csv.cell(k, "RES")), v.RES);
    EXPECT_EQ(number(csv.cell(k, "KD")), v.KD);
    const RowMetrics r = metrics_from_rows(results_rows(results), v);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(csv.cell(k, "finite"), "1");
    // Exactly, as doubles:
    EXPECT_EQ(number(csv.cell(k, "final_count")), r.final_count);
    EXPECT_EQ(number(csv.cell(k, "final_A")), r.final_A);
    EXPECT_EQ(number(csv.cell(k, "tail_pp_counts")), r.tail_pp_counts);
    EXPECT_EQ(number(csv.cell(k, "hunt_hz")), r.hunt_hz);
    EXPECT_EQ(number(csv.cell(k, "max_abs_A")), r.max_abs_A);
    EXPECT_EQ(number(csv.cell(k, "rms_A")), r.rms_A);
    // At the six decimals of the rows:
    EXPECT_EQ(fixed6(number(csv.cell(k, "final_mm"))), r.final_mm);
    EXPECT_EQ(fixed6(number(csv.cell(k, "final_mm_s"))), r.final_mm_s);
    EXPECT_EQ(fixed6(number(csv.cell(k, "overshoot_mm"))), r.overshoot_mm);
    EXPECT_EQ(number(csv.cell(k, "overshoot_pct")), (100.0 * number(csv.cell(k, "overshoot_mm"))) / std::fabs(v.Y0));
    if (r.settled)
      EXPECT_EQ(fixed6(number(csv.cell(k, "settle_s"))), r.settle_s);
    else
      EXPECT_EQ(csv.cell(k, "settle_s"), "");
    EXPECT_EQ(csv.cell(k, "nonfinite_s"), "");
  }
}

// A case folder re-run by `servosim run --metrics` prints the sweep's
// numbers, and --metrics does not change a byte of OUT_M.xls.
TEST_F(SweepTest, RunMetricsPrintsTheCasesRow) {
  const fs::path tables = dir / "cases";
  ASSERT_EQ(servosim({"sweep", base().string(), "--vary", "KD=0.01,0.04", "--tables", tables.string()}).status, 0);
  const Csv csv = read_csv(base() / "sweep.csv");
  for (std::size_t k = 0; k < 2; ++k) {
    const fs::path one = tables / ("case-00000" + std::to_string(k));
    ASSERT_EQ(servosim({"run", one.string()}).status, 0);
    const std::string plain = read_bytes(one / "OUT_M.xls");
    const Outcome o = servosim({"run", one.string(), "--metrics"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_bytes(one / "OUT_M.xls"), plain);
    const std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 15u) << o.out;
    EXPECT_EQ(lines[1], "loop metrics (--band 1 counts, --tail 0.2 of the periods):");
    for (std::size_t j = 2; j < lines.size(); ++j) {
      std::vector<std::string> words;
      for (const std::string& w : split(lines[j], ' '))
        if (!w.empty()) words.push_back(w);
      // For people six significant digits; the CSV every bit.
      const std::string value = csv.cell(k, words.at(0));
      std::string six;
      if (!value.empty()) {
        double v = 0.0;
        std::from_chars(value.data(), value.data() + value.size(), v);
        char text[32];
        six.assign(text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6).ptr);
      }
      EXPECT_EQ(words.at(1), value.empty() ? (words[0] == "settle_s" ? "never" : "none") : six) << lines[j];
    }
  }
}

// Memory flat in every input: a base table of 32 MB of remarks is held
// once at 8 threads (each case's table is pieces of it), not once a
// thread; a stray shard file of 64 MB without a line feed is refused
// after its first 4 MiB.
// The files are written in pieces: a child's peak counts what this
// process holds when it forks.
void append_repeated(const fs::path& file, const std::string& piece, std::size_t bytes) {
  std::FILE* f = std::fopen(file.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  for (std::size_t n = 0; n < bytes; n += piece.size()) std::fwrite(piece.data(), 1, piece.size(), f);
  std::fclose(f);
}

TEST_F(SweepTest, BaseTableHeldOnceAndStrayFilesReadInAFewMegabytes) {
  // Against the same runs on small inputs, so that the bounds hold in any
  // build (the sanitizers' own memory included).
  constexpr std::size_t kBase = 32 << 20;
  const auto sweep = [&] {
    return servosim({"sweep", base().string(), "--vary", "KP=1:5:32", "--vary", "NSTEP=50", "--jobs", "8", "-o",
                     (dir / "s.csv").string()});
  };
  const Outcome small = sweep();
  ASSERT_EQ(small.status, 0) << small.err;
  append_repeated(base() / "IN_FM.txt", "a remark line of the base table, never read\r\n", kBase);
  const Outcome o = sweep();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_csv(dir / "s.csv").rows.size(), 32u);
  // Once, and a little: 8 copies were 256 MB more.
  EXPECT_LT((o.peak_rss_kib - small.peak_rss_kib) * 1024, static_cast<long>(kBase + kBase / 2));

  const auto merge = [&](const fs::path& file) {
    return servosim({"sweep", "merge", "-o", (dir / "m.csv").string(), file.string()});
  };
  write_bytes(dir / "junk.csv.shard-0-of-4", "junk\r\n");
  const Outcome junk = merge(dir / "junk.csv.shard-0-of-4");
  write_bytes(dir / "stray.csv.shard-0-of-4", "servosim sweep shard\r\n");
  append_repeated(dir / "stray.csv.shard-0-of-4", std::string(1 << 16, 'x'), std::size_t{64} << 20);
  const Outcome merged = merge(dir / "stray.csv.shard-0-of-4");
  EXPECT_EQ(merged.status, 1);
  EXPECT_NE(merged.err.find("damaged: a line longer than 4 MiB"), std::string::npos) << merged.err;
  // The 4 MiB cap, its string grown in steps (which AddressSanitizer keeps
  // for a while): far below the 64 MB of the file.
  EXPECT_LT((merged.peak_rss_kib - junk.peak_rss_kib) * 1024, 24l << 20);
}

// A case that diverges, or has RES 0, is a row like any other.
TEST_F(SweepTest, DivergingAndZeroResolutionCasesAreRows) {
  const fs::path out = dir / "r.csv";
  const Outcome o =
      servosim({"sweep", base().string(), "--vary", "RES=0,0.02", "--vary", "KD=0.02,-5", "-o", out.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("; 3 not finite\n"), std::string::npos) << o.out;
  const Csv csv = read_csv(out);
  ASSERT_EQ(csv.rows.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const bool finite = k == 2;  // RES 0.02, KD 0.02: the example itself
    EXPECT_EQ(csv.cell(k, "finite"), finite ? "1" : "0");
    for (const char* metric : {"final_mm", "final_count", "max_abs_A", "rms_A", "hunt_hz"})
      EXPECT_EQ(csv.cell(k, metric).empty(), !finite) << k << " " << metric;
    EXPECT_EQ(csv.cell(k, "nonfinite_s").empty(), finite);
  }
  EXPECT_EQ(csv.cell(0, "nonfinite_s"), "0.0005");  // after the first period
}

// The base table as carefully as run: its warnings on stderr (but for the
// cells of fields varied, which no case reads), --strict refusing it with
// nothing written (no CSV, shard file or case folder); a list that looks
// like a decimal comma taken as two values, and said.
struct BaseTableCase {
  const char* name;
  const char* kd;  // the base table's KD cell
  std::vector<std::string> args;  // after "sweep BASE -o OUT"
  int status;
  std::string err;  // {base}: the base table's path
  std::size_t rows;  // of the CSV; 0: none written
};

class BaseTableTest : public ::testing::TestWithParam<BaseTableCase> {
 protected:
  ScratchDir dir;
};

TEST_P(BaseTableTest, WarnsAsRunDoesAndStrictRefuses) {
  const BaseTableCase& c = GetParam();
  const fs::path base = dir / "base";
  fs::create_directory(base);
  std::string table = read_bytes(kExamples / "limit-cycle" / "IN_FM.txt");
  const std::size_t kd = table.find("\nKD\t");
  const std::size_t cell = table.find('\t', table.find('\t', kd + 1) + 1) + 1;
  table.replace(cell, table.find_first_of("\t\r\n", cell) - cell, c.kd);
  write_bytes(base / "IN_FM.txt", table);
  const fs::path out = dir / "study.csv";
  std::vector<std::string> args = {"sweep", base.string(), "-o", out.string(), "--tables", (dir / "cases").string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, c.status) << o.err;
  std::string err = c.err;
  for (std::size_t at; (at = err.find("{base}")) != std::string::npos;) err.replace(at, 6, (base / "IN_FM.txt").string());
  EXPECT_EQ(o.err, err);
  if (c.rows == 0) {
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>({"base", "base/IN_FM.txt"}));
  } else {
    EXPECT_EQ(read_csv(out).rows.size(), c.rows);
  }
}

const std::string kCommaWarning =
    "servosim: {base}: warning: line 9 (KD): \"0,06\" is read as 0: \",06\" is not part of the number (the "
    "decimal point is a full stop)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseTableTest,
    ::testing::Values(
        BaseTableCase{"CleanTableNoWord", "0.02", {"--vary", "KP=1.5,2.5", "--strict"}, 0, "", 2},
        BaseTableCase{"MisreadCellWarned", "0,06", {"--vary", "KP=1.5,2.5"}, 0, kCommaWarning, 2},
        BaseTableCase{"StrictRefusesIt", "0,06", {"--vary", "KP=1.5,2.5", "--strict"}, 1,
                      kCommaWarning + "servosim: {base}: 1 warning (--strict): no results written\n", 0},
        BaseTableCase{"StrictRefusesAShardToo", "0,06", {"--vary", "KP=1.5,2.5", "--strict", "--shard", "0/2"}, 1,
                      kCommaWarning + "servosim: {base}: 1 warning (--strict): no results written\n", 0},
        // KD varied: the misread cell is never read.
        BaseTableCase{"VariedCellNotWarned", "0,06", {"--vary", "KD=0.02,0.06", "--strict"}, 0, "", 2},
        BaseTableCase{"DecimalCommaInAList", "0.02", {"--vary", "KP=0,5"}, 0,
                      "servosim: warning: --vary KP=0,5: two values, 0 and 5 (the decimal point is a full stop: "
                      "for one value write 0.5)\n",
                      2},
        BaseTableCase{"DecimalCommaAfterAWholeNumber", "0.02", {"--vary", "KD=1,05"}, 0,
                      "servosim: warning: --vary KD=1,05: two values, 1 and 05 (the decimal point is a full stop: "
                      "for one value write 1.05)\n",
                      2},
        // A list more often than a decimal comma: no word.
        BaseTableCase{"TwoWholeNumbersNoWord", "0.02", {"--vary", "KP=1,2"}, 0, "", 2},
        // An integer field takes no decimal comma: a list of two.
        BaseTableCase{"IntegerFieldListNoWord", "0.02", {"--vary", "MODE=0,1"}, 0, "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad input: one line naming the flag and what is wrong, exit status 1,
// nothing written.
struct BadInput {
  const char* name;
  std::vector<std::string> args;  // after "sweep BASE"; {out} stands for a file in the scratch folder
  std::string message;            // after "servosim: "; {base}, {out} as above
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {
 protected:
  ScratchDir dir;
};

std::string with_paths(std::string text, const fs::path& base, const fs::path& out) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{base}", base.string()}, {"{out}", out.string()}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(BadInputTest, OneLineStatus1NothingWritten) {
  const BadInput& b = GetParam();
  const fs::path base = dir / "base", out = dir / "out";
  fs::create_directory(base);
  fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", base / "IN_FM.txt");
  fs::create_directory(out);
  write_bytes(out / "a-file", "in the way");
  // What an earlier study with --tables out/old left: case folders beyond
  // a small study's, and one of other digits.
  fs::create_directories(out / "old" / "case-000001");
  fs::create_directories(out / "old" / "case-000007");
  fs::create_directories(out / "old" / "case-12");
  const std::vector<std::string> before = names_in(dir.path());

  std::vector<std::string> args = {"sweep", base.string()};
  for (const std::string& a : b.args) args.push_back(with_paths(a, base, out));
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "servosim: " + with_paths(b.message, base, out) + "\n");
  EXPECT_EQ(names_in(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInput{"UnknownField", {"--vary", "KX=1,2"},
                 "--vary KX=1,2: unknown field \"KX\" (the fields: MODE, OFS, KF, RES, MASS, FR, KP, KD, I0, Y[0], "
                 "Y[1], DT, NSTEP, NOUT)"},
        BadInput{"MalformedValues", {"--vary", "KP=1:2"}, "--vary KP=1:2: expected a:b:n or a:b:n:log"},
        BadInput{"NotANumber", {"--vary", "KP=1,2x"}, "--vary KP=1,2x: \"2x\" is not a number"},
        BadInput{"NBelowOne", {"--vary", "KD=0.01:0.1:0"}, "--vary KD=0.01:0.1:0: n must be at least 1 (it is 0)"},
        BadInput{"FractionForAnIntegerField", {"--vary", "NSTEP=100,150.5"},
                 "--vary NSTEP=100,150.5: NSTEP takes whole numbers: 150.5 is not one"},
        BadInput{"LogThroughZero", {"--vary", "KD=0:0.1:5:log"},
                 "--vary KD=0:0.1:5:log: log spacing needs a and b above 0"},
        BadInput{"LogNegative", {"--vary", "OFS=-10:-1:3:log"},
                 "--vary OFS=-10:-1:3:log: log spacing needs a and b above 0"},
        BadInput{"FieldTwice", {"--vary", "KD=0.01,0.02", "--vary", "kd=0.03"}, "--vary kd=0.03: KD is varied twice"},
        BadInput{"NoVary", {}, "--vary: a sweep needs at least one --vary NAME=VALUES"},
        BadInput{"SamplesWithoutRandom", {"--vary", "KD=0.01,0.02", "--samples", "10"},
                 "--samples 10: no --vary draws random values (uniform(a,b) or normal(m,sd))"},
        BadInput{"RandomWithoutSamples", {"--vary", "FR=normal(100,10)"},
                 "--vary FR=normal(100,10): random values need --samples N"},
        BadInput{"SamplesNotANumber", {"--vary", "FR=normal(100,10)", "--samples", "ten"},
                 "--samples ten: must be a whole number, 1 or more"},
        BadInput{"SeedNotANumber", {"--vary", "FR=normal(100,10)", "--samples", "3", "--seed", "-1"},
                 "--seed -1: must be a whole number from 0 to 18446744073709551615"},
        BadInput{"NoJobs", {"--vary", "KD=0.01", "--jobs", "0"}, "--jobs 0: must be a whole number from 1 to 4096"},
        // --band: 0 to the largest double; --tail: above 0, at most 1.
        BadInput{"BadBand", {"--vary", "KD=0.01", "--band", "-1"},
                 "sweep: --band: must be a finite number of counts, 0 or more (it is -1) (servosim sweep --help shows "
                 "its usage)"},
        BadInput{"InfiniteBand", {"--vary", "KD=0.01", "--band", "inf"},
                 "sweep: --band: must be a finite number of counts, 0 or more (it is inf) (servosim sweep --help shows "
                 "its usage)"},
        BadInput{"BandNotANumber", {"--vary", "KD=0.01", "--band", "nan"},
                 "sweep: --band: must be a finite number of counts, 0 or more (it is nan) (servosim sweep --help shows "
                 "its usage)"},
        BadInput{"BadTail", {"--vary", "KD=0.01", "--tail", "1.5"},
                 "sweep: --tail: must be a fraction above 0, at most 1 (it is 1.5) (servosim sweep --help shows its "
                 "usage)"},
        BadInput{"ZeroTail", {"--vary", "KD=0.01", "--tail", "0"},
                 "sweep: --tail: must be a fraction above 0, at most 1 (it is 0) (servosim sweep --help shows its "
                 "usage)"},
        BadInput{"TailNotANumber", {"--vary", "KD=0.01", "--tail", "x"},
                 "sweep: --tail: must be a fraction above 0, at most 1 (it is \"x\") (servosim sweep --help shows its "
                 "usage)"},
        // At most one shard a case: what bounds a merge.
        BadInput{"MoreShardsThanCases", {"--vary", "KD=0.01,0.02", "--shard", "0/3"},
                 "--shard 0/3: 3 shards for a study of 2 cases: at most one shard a case"},
        BadInput{"EmptyTablesFolder", {"--vary", "KD=0.01", "--tables", ""}, "--tables '': the folder's name is empty"},
        BadInput{"EmptyOutput", {"--vary", "KD=0.01", "-o", ""}, "-o '': the file's name is empty"},
        // out/ holds case-000007 and case-12 beside a-file: not of a
        // study of 2 cases.
        BadInput{"CaseFoldersOfAnotherStudy",
                 {"--vary", "KD=0.01,0.02", "--tables", "{out}/old", "-o", "{out}/s.csv"},
                 "{out}/old: holds case-000007 and 1 more, not of this study's 2 cases (an earlier study's?): remove "
                 "them or give another --tables folder"},
        BadInput{"KeepResultsWithoutTables", {"--vary", "KD=0.01", "--keep-results"},
                 "sweep: --keep-results requires --tables (servosim sweep --help shows its usage)"},
        BadInput{"OutputInAMissingFolder", {"--vary", "KD=0.01", "-o", "{out}/no/such/folder.csv"},
                 "{out}/no/such/folder.csv: cannot create the sweep results: No such file or directory"},
        BadInput{"OutputNotCsv", {"--vary", "KD=0.01", "-o", "{out}/r.xlsx"},
                 "{out}/r.xlsx: the results are CSV, not .xlsx: give a name ending in .csv (Excel and LibreOffice "
                 "open it)"},
        BadInput{"OutputIsAFolder", {"--vary", "KD=0.01", "-o", "{out}"},
                 "{out}: cannot create the sweep results: Is a directory"},
        BadInput{"ShardBeyondN", {"--vary", "KD=0.01", "--shard", "4/4"},
                 "--shard 4/4: K must be below N (the shards of N are 0 to N - 1)"},
        BadInput{"ShardWithoutN", {"--vary", "KD=0.01", "--shard", "2"},
                 "--shard 2: expected K/N (shard K of N, K from 0 to N - 1, such as 0/4) or auto"},
        BadInput{"ShardOfNoShards", {"--vary", "KD=0.01", "--shard", "0/0"},
                 "--shard 0/0: expected K/N (shard K of N, K from 0 to N - 1, such as 0/4) or auto"},
        BadInput{"ShardsWithShardKOfN", {"--vary", "KD=0.01", "--shard", "1/4", "--shards", "4"},
                 "--shards 4: goes with --shard auto only (--shard K/N gives N)"},
        BadInput{"NoShards", {"--vary", "KD=0.01", "--shard", "auto", "--shards", "0"},
                 "--shards 0: must be a whole number, 1 or more"},
        BadInput{"SkipDoneWithoutShard", {"--vary", "KD=0.01", "--skip-done"},
                 "sweep: --skip-done requires --shard (servosim sweep --help shows its usage)"},
        BadInput{"TablesWhereAFileIs", {"--vary", "KD=0.01", "-o", "{out}/r.csv", "--tables", "{out}/a-file"},
                 "{out}/a-file: cannot create the folder of the case tables: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base table unreadable: the message of every reader of a table.
TEST(SweepCommand, UnreadableBaseTableIsOneLine) {
  ScratchDir dir;
  const Outcome o = servosim({"sweep", dir.path().string(), "--vary", "KD=0.01"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + (dir / "IN_FM.txt").string() +
                       ": cannot open the parameter table: No such file or directory\n");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Ctrl-C stops a sweep promptly, even within a long case, and leaves no
// results file, not even part of one; the program ends as interrupted.
TEST(SweepCommand, CtrlCLeavesNoResults) {
  ScratchDir dir;
  write_bytes(dir / "IN_FM.txt", make_table({"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0",
                                              "0.001", "2000000000", "100000"}));
  ChildSetup setup;
  bool started = false;
  setup.meanwhile = [&](pid_t pid) {
    for (int k = 0; k < 2000 && !started; ++k) {
      started = writing(pid, dir / "sweep.csv");
      usleep(5000);
    }
    usleep(100000);
    kill(pid, SIGINT);
  };
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = servosim({"sweep", dir.path().string(), "--vary", "KP=1:3:9", "--jobs", "4"}, setup);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(started);
  EXPECT_EQ(o.status, -1) << "not ended as interrupted: " << o.err;
  EXPECT_EQ(o.err, "servosim: " + (dir / "sweep.csv").string() + ": the sweep was interrupted: no results written\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
}

// A sweep that does not end keeps its finished cases in FILE.partial,
// which never looks like the results; --resume continues it, also after a
// SIGKILL (no last line, perhaps a row cut short) and a resumed sweep
// stopped again, into the bytes of the sweep that ran through. Without
// --resume a partial file is not replaced; one of another study is not
// resumed. The study lasts some seconds on two cores: at 200 000 periods a
// fast machine ran it through before its first rows reached the partial
// file, a tick after the start.
TEST(SweepCommand, StoppedAndKilledSweepsResumeToTheSameBytes) {
  ScratchDir dir;
  fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "IN_FM.txt");
  const std::vector<std::string> study = {"sweep", dir.path().string(), "--vary", "OFS=0:200:20", "--vary",
                                          "KD=0.005:0.5:20:log", "--vary", "NSTEP=2000000", "--jobs", "2"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = study;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  ASSERT_EQ(servosim(with({"-o", (dir / "whole.csv").string()})).status, 0);
  const std::string whole = read_bytes(dir / "whole.csv");
  const fs::path csv = dir / "s.csv", partial = dir / "s.csv.partial";
  // Stops the sweep with `signal` once its partial file holds some rows.
  const auto stopped_by = [&](int signal, std::uintmax_t beyond) {
    ChildSetup setup;
    setup.meanwhile = [&partial, signal, beyond](pid_t pid) {
      std::error_code ec;
      for (int k = 0; k < 4000 && !(fs::exists(partial, ec) && fs::file_size(partial, ec) > beyond + 3000); ++k)
        usleep(2000);
      kill(pid, signal);
    };
    return setup;
  };

  Outcome o = servosim(with({"-o", csv.string()}), stopped_by(SIGINT, 0));
  EXPECT_EQ(o.status, -1) << o.err;
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(csv));
  const std::string kept = read_bytes(partial);
  EXPECT_EQ(kept.rfind("servosim sweep partial\r\n", 0), 0u);
  EXPECT_NE(o.err.find(": the sweep was interrupted: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" of 400 cases kept in " + partial.string() + " (the same command with --resume continues it)"),
            std::string::npos)
      << o.err;

  o = servosim(with({"-o", csv.string()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + partial.string() +
                       ": the finished cases of a sweep that did not end: --resume continues it (or remove it)\n");
  o = servosim(with({"-o", csv.string(), "--band", "2", "--resume"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("of another study or shard: \"band: 1\", not \"band: 2\": not resumed"), std::string::npos)
      << o.err;
  EXPECT_EQ(read_bytes(partial), kept);

  // Resumed, then killed outright; resumed again to the end.
  o = servosim(with({"-o", csv.string(), "--resume"}), stopped_by(SIGKILL, kept.size()));
  EXPECT_EQ(o.status, -1);
  EXPECT_GT(read_bytes(partial).size(), kept.size());
  o = servosim(with({"-o", csv.string(), "--resume"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(" of them resumed from " + partial.string()), std::string::npos) << o.out;
  EXPECT_EQ(read_bytes(csv), whole);
  EXPECT_FALSE(fs::exists(partial));
}

// A disk that fills while the results are written: one line, exit 1, and
// neither the results nor their temporary file.
TEST(SweepCommand, ResultsThatCannotBeWrittenWholeAreNotWritten) {
  ScratchDir dir;
  fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "IN_FM.txt");
  ChildSetup setup;
  setup.file_size_limit = 4096;  // the header and some twenty rows
  const Outcome o = servosim({"sweep", dir.path().string(), "--vary", "OFS=0:200:100"}, setup);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "servosim: " + (dir / "sweep.csv").string() + ": cannot write the sweep results: File too large\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
}

}  // namespace
}  // namespace servosim::testing
