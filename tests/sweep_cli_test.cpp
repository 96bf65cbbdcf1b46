// servosim sweep and run --metrics as a user meets them: the same CSV bytes
// for any --jobs; cases that are the library's own runs of their tables,
// their metrics what main2_2's rows show; bad input refused in one line
// with nothing written; Ctrl-C leaving no results.
#include <gtest/gtest.h>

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
  EXPECT_EQ(first.size(), 21291u);
  EXPECT_EQ(fnv1a(first), 0x711d9240e638a91dULL);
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
      const std::string value = csv.cell(k, words.at(0));
      EXPECT_EQ(words.at(1), value.empty() ? (words[0] == "settle_s" ? "never" : "none") : value) << lines[j];
    }
  }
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
        BadInput{"BadBand", {"--vary", "KD=0.01", "--band", "-1"},
                 "sweep: --band: must be a number of counts, 0 or more (it is -1) (servosim sweep --help shows its usage)"},
        BadInput{"BadTail", {"--vary", "KD=0.01", "--tail", "1.5"},
                 "sweep: --tail: must be a fraction above 0, at most 1 (it is 1.5) (servosim sweep --help shows its "
                 "usage)"},
        BadInput{"KeepResultsWithoutTables", {"--vary", "KD=0.01", "--keep-results"},
                 "sweep: --keep-results requires --tables (servosim sweep --help shows its usage)"},
        BadInput{"OutputInAMissingFolder", {"--vary", "KD=0.01", "-o", "{out}/no/such/folder.csv"},
                 "{out}/no/such/folder.csv: cannot create the sweep results: No such file or directory"},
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
