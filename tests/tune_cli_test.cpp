// servosim tune and fit as a user meets them: answers known by
// construction, constraints that move them, an infeasible problem with its
// own exit status, the same bytes for any --jobs, fits of traces the model
// made, and bad input refused in one line with nothing written.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

Outcome servosim(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return run_child(SERVOSIM_CLI_PATH, args, setup);
}

const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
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

// The third cell of the table's line for `field`.
std::string cell_of(const fs::path& table, const std::string& field) {
  for (const std::string& line : lines_of(read_bytes(table))) {
    const std::vector<std::string> cells = split(line, '\t');
    if (cells.size() >= 3 && cells[0] == field) return cells[2];
  }
  return "(no " + field + ")";
}

// A constant current: KP = KD = FR = 0, so the current is I0 throughout,
// max_abs_A is |I0| and the axis moves 125 I0 mm in the 0.5 s
// (KF/MASS = 1000 mm/s^2 per A).
const std::string kConstantCurrent =
    make_table({"0", "0", "1000", "0.001", "1", "0", "0", "0", "1", "0", "0", "0.0005", "1000", "1"});

class TuneTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path folder(const std::string& name, const std::string& table) {
    fs::create_directories(dir / name);
    write_bytes(dir / name / "IN_FM.txt", table);
    return dir / name;
  }
  fs::path example(const std::string& name) { return folder(name, read_bytes(kExamples / name / "IN_FM.txt")); }
};

// The lattice of I0=-2:2 (grid 5, 6 halvings) has steps of 1/64 A.
TEST_F(TuneTest, KnownOptimumAndAConstraintThatMovesItToTheBoundary) {
  const fs::path free = folder("free", kConstantCurrent);
  Outcome o = servosim({"tune", free.string(), "--vary", "I0=-2:2", "--minimize", "max_abs_A"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind("tuned I0=0: max_abs_A 0, candidate 2; ", 0), 0u) << o.out;
  EXPECT_EQ(cell_of(free / "tuned" / "IN_FM.txt", "I0"), "0");
  // The tuned table is the base with the one cell changed.
  std::string expected = kConstantCurrent;
  expected.replace(expected.find("\t1\n", expected.find("I0\t")), 3, "\t0\n");
  EXPECT_EQ(read_bytes(free / "tuned" / "IN_FM.txt"), expected);

  // final_mm = 125 I0 <= -25 needs I0 <= -0.2: the lattice's -13/64.
  const fs::path bound = folder("bound", kConstantCurrent);
  o = servosim({"tune", bound.string(), "--vary", "I0=-2:2", "--minimize", "max_abs_A", "--subject-to",
                "final_mm<=-25"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(cell_of(bound / "tuned" / "IN_FM.txt", "I0"), "-0.203125");
  // servosim run of the tuned table gives the chosen case's numbers.
  const Outcome run = servosim({"run", (bound / "tuned").string(), "--metrics"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  final_mm        -25.3906 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  max_abs_A       0.203125 "), std::string::npos) << run.out;
  const std::vector<std::string> lines = crlf_lines(read_bytes(bound / "tune.csv"));
  EXPECT_EQ(lines[0],
            "case,I0,final_mm,final_count,final_A,final_mm_s,overshoot_mm,overshoot_pct,settle_s,tail_pp_counts,"
            "hunt_hz,max_abs_A,rms_A,finite,nonfinite_s,round,candidate,feasible,objective");
  // Its neighbour on the lattice, -12/64, was run and is infeasible.
  bool neighbour = false;
  for (const std::string& line : lines) {
    const std::vector<std::string> c = split(line, ',');
    if (c[1] == "-0.1875") {
      neighbour = true;
      EXPECT_EQ(c[17], "0") << line;
    }
  }
  EXPECT_TRUE(neighbour);
}

TEST_F(TuneTest, NoFeasibleCaseHasItsOwnExitStatusAndStillWritesTheCsv) {
  const fs::path f = folder("none", kConstantCurrent);
  const Outcome o = servosim({"tune", f.string(), "--vary", "I0=-2:2", "--minimize", "max_abs_A", "--subject-to",
                              "final_mm<=-1000", "--subject-to", "max_abs_A<=1"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("servosim: no case satisfies final_mm<=-1000 and max_abs_A<=1: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("written to " + (f / "tune.csv").string() + "; no table written\n"), std::string::npos);
  const std::vector<std::string> lines = crlf_lines(read_bytes(f / "tune.csv"));
  EXPECT_GE(lines.size(), 6u);  // the header and the grid at least
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(split(lines[k], ',')[17], "0");
  EXPECT_FALSE(fs::exists(f / "tuned"));
}

// With tolerance draws: the CSV and the tuned table the same bytes from one
// thread, two and every core, and pinned (the same on every build).
TEST_F(TuneTest, TheSameBytesForAnyJobs) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string first_csv, first_table;
  for (const unsigned jobs : {1u, 2u, cores}) {
    const fs::path f = example("limit-cycle");
    const Outcome o = servosim({"tune", f.string(), "--vary", "MODE=0:1", "--vary", "KP=0.5:8", "--vary",
                                "KD=0.001:0.2:log", "--minimize", "settle_s", "--subject-to", "max_abs_A<=3",
                                "--subject-to", "hunt_hz<=0", "--robust", "FR=uniform(80,120)", "--samples", "6",
                                "--seed", "5", "--budget", "600", "--jobs", std::to_string(jobs)});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string csv = read_bytes(f / "tune.csv"), table = read_bytes(f / "tuned" / "IN_FM.txt");
    if (first_csv.empty()) {
      first_csv = csv;
      first_table = table;
    }
    EXPECT_EQ(csv, first_csv) << jobs << " jobs";
    EXPECT_EQ(table, first_table) << jobs << " jobs";
    fs::remove_all(f);
  }
  const std::vector<std::string> lines = crlf_lines(first_csv);
  EXPECT_EQ(lines[0].rfind("case,MODE,KP,KD,FR,final_mm,", 0), 0u);
  // Each candidate's six draws of FR are the same for every candidate.
  for (std::size_t k = 7; k < lines.size(); ++k) EXPECT_EQ(split(lines[k], ',')[4], split(lines[k - 6], ',')[4]);
  EXPECT_EQ(first_csv.size(), 129869u);
  EXPECT_EQ(fnv1a(first_csv), 0x176e714e6a98610bULL);
  EXPECT_EQ(fnv1a(first_table), 0x421df9a80445a149ULL);
}

TEST_F(TuneTest, BadInputIsOneLineAndNothingWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--vary", "I0=-2:2", "--minimize", "speed"}, "--minimize speed: no metric is called that (the metrics: "},
      {{"--vary", "IO=-2:2", "--minimize", "max_abs_A"}, "--vary IO=-2:2: unknown field \"IO\""},
      {{"--vary", "I0=2:-2", "--minimize", "max_abs_A"}, "--vary I0=2:-2: the bounds are reversed: LO 2 is above HI -2"},
      {{"--vary", "I0=-2:2", "--minimize", "max_abs_A", "--subject-to", "amps<=3"},
       "--subject-to amps<=3: no metric is called \"amps\""},
      {{"--vary", "FR=0:100", "--minimize", "max_abs_A", "--robust", "FR=uniform(1,2)", "--samples", "3"},
       "--robust FR=uniform(1,2): FR is also tuned (--vary FR=0:100)"},
      {{"--vary", "I0=-2:2", "--minimize", "max_abs_A", "--robust", "FR=uniform(1,2)"},
       "--robust FR=uniform(1,2): give the number of draws with --samples N"},
      {{"--vary", "I0=-2:2", "--vary", "KP=0:1", "--minimize", "max_abs_A", "--budget", "24"},
       "--budget 24: the search needs at least 25 cases to start (its coarse grid of 25 candidates)"},
      {{"--vary", "I0=-2:2", "--minimize", "max_abs_A", "--quantile", "1.5", "--robust", "FR=uniform(1,2)",
        "--samples", "3"},
       "--quantile 1.5: must be above 0 and at most 1"},
  };
  for (const Case& c : cases) {
    const fs::path f = folder("bad", kConstantCurrent);
    std::vector<std::string> args = {"tune", f.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = servosim(args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.err.rfind("servosim: " + c.message, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(names_in(f), std::set<std::string>{"IN_FM.txt"}) << c.message;
    fs::remove_all(f);
  }
}

// The base table's warnings as run gives them, but for the fields varied;
// --strict refuses a table with any and writes nothing.
TEST_F(TuneTest, BaseTableWarningsAndStrict) {
  std::string table = kConstantCurrent;
  table.replace(table.find("\t0\n", table.find("FR\t")), 3, "\t0abc\n");
  const fs::path f = folder("warned", table);
  const std::string warning = "servosim: " + (f / "IN_FM.txt").string() +
                              ": warning: line 7 (FR): \"0abc\" is read as 0: \"abc\" is not part of the number (FR "
                              "is in mN)\n";
  Outcome o = servosim({"tune", f.string(), "--vary", "I0=-2:2", "--minimize", "max_abs_A", "--strict"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, warning + "servosim: " + (f / "IN_FM.txt").string() + ": 1 warning (--strict): nothing written\n");
  EXPECT_EQ(names_in(f), std::set<std::string>{"IN_FM.txt"});
  write_bytes(dir / "trace.csv", "time,displacement\n0,0\n0.001,0.001\n");
  o = servosim({"fit", f.string(), "--data", (dir / "trace.csv").string(), "--vary", "I0=-2:2", "--strict"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, warning + "servosim: " + (f / "IN_FM.txt").string() + ": 1 warning (--strict): nothing written\n");
  EXPECT_EQ(names_in(f), std::set<std::string>{"IN_FM.txt"});
  o = servosim({"tune", f.string(), "--vary", "I0=-2:2", "--vary", "FR=0:1", "--minimize", "max_abs_A", "--strict"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");  // FR varied: its cell is never read
}

// Ctrl-C stops the search within a long case and leaves nothing; the
// program ends as interrupted.
TEST_F(TuneTest, CtrlCLeavesNothing) {
  const fs::path f = folder("long", make_table({"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0",
                                                "0.001", "2000000000", "100000"}));
  ChildSetup setup;
  bool started = false;
  setup.meanwhile = [&](pid_t pid) {
    for (int k = 0; k < 2000 && !started; ++k) {
      started = writing(pid, f / "tune.csv");
      usleep(5000);
    }
    usleep(100000);
    kill(pid, SIGINT);
  };
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = servosim({"tune", f.string(), "--vary", "KP=1:3", "--minimize", "settle_s", "--jobs", "4"}, setup);
  EXPECT_TRUE(started);
  EXPECT_EQ(o.status, -1) << "not ended as interrupted: " << o.err;
  EXPECT_EQ(o.err, "servosim: " + (f / "tune.csv").string() + ": the search was interrupted: nothing written\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(names_in(f), std::set<std::string>{"IN_FM.txt"});
}

// A trace the model made from a table the fit does not see (FR 37.5, KF
// 700 instead of 10 and 1000): as the OUT_M.xls it wrote and as encoder
// counts. The fit starts from the base's range and recovers both to within
// two steps of its lattice (1/4096 of each range), each within the range
// it reports.
TEST_F(TuneTest, FitRecoversTheValuesOfATraceTheModelMade) {
  std::string truth = read_bytes(kExamples / "step-response" / "IN_FM.txt");
  const auto set = [&](const std::string& field, const std::string& value) {
    const std::size_t line = truth.find("\n" + field + "\t") + 1;
    const std::size_t cell = truth.find('\t', truth.find('\t', line) + 1) + 1;
    truth.replace(cell, truth.find_first_of("\t\r\n", cell) - cell, value);
  };
  set("FR", "37.5");
  set("KF", "700");
  const fs::path hidden = folder("hidden", truth);
  ASSERT_EQ(servosim({"run", hidden.string()}).status, 0);
  // The counts of the displacements it shows (RES 0.001 mm).
  std::string counts = "time (s),count\n";
  for (const std::string& line : crlf_lines(read_bytes(hidden / "OUT_M.xls"))) {
    const std::vector<std::string> c = split(line, '\t');
    if (c.size() < 2 || c[0].empty() || c[0][0] < '0' || c[0][0] > '9') continue;
    counts += c[0] + "," + std::to_string(std::llround(std::strtod(c[1].c_str(), nullptr) / 0.001)) + "\n";
  }
  write_bytes(dir / "counts.csv", counts);

  for (const fs::path& trace : {hidden / "OUT_M.xls", dir / "counts.csv"}) {
    const fs::path f = example("step-response");
    const Outcome o = servosim({"fit", f.string(), "--data", trace.string(), "--vary", "FR=0:100", "--vary",
                                "KF=100:1000"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_EQ(lines[0].rfind("fitted FR=", 0), 0u) << o.out;
    const struct {
      const char* name;
      double truth, step;
    } fields[] = {{"FR", 37.5, 100.0 / 4096}, {"KF", 700.0, 900.0 / 4096}};
    for (std::size_t k = 0; k < 2; ++k) {
      // "  FR 37.52 in [37.37, 37.62]"
      const std::vector<std::string> w = split(lines[2 + k], ' ');
      ASSERT_EQ(w.size(), 7u) << lines[2 + k];
      EXPECT_EQ(w[2], fields[k].name);
      const double value = std::strtod(w[3].c_str(), nullptr);
      const double lo = std::strtod(w[5].c_str() + 1, nullptr), hi = std::strtod(w[6].c_str(), nullptr);
      EXPECT_LE(std::fabs(value - fields[k].truth), 2 * fields[k].step) << o.out;
      EXPECT_LE(lo, value) << o.out;
      EXPECT_LE(value, hi) << o.out;
      EXPECT_EQ(cell_of(f / "fitted" / "IN_FM.txt", fields[k].name), w[3]);
    }
    EXPECT_TRUE(fs::exists(f / "fit.csv"));
    // The samples beside the fitted run: the cost is theirs.
    const std::vector<std::string> samples = crlf_lines(read_bytes(f / "fitted" / "trace.csv"));
    EXPECT_EQ(samples[0], "time (s),trace,model");
    EXPECT_EQ(samples.size(), 302u);  // 301 rows of OUT_M.xls (NOUT 2), the header
    fs::remove_all(f);
  }
}

TEST_F(TuneTest, FitBadInputIsOneLineAndNothingWritten) {
  write_bytes(dir / "empty.csv", "time,displacement\n");
  write_bytes(dir / "off.csv", "time,displacement\n0,1\n0.0007,1\n");
  write_bytes(dir / "ok.csv", "time,displacement\n0,1\n0.001,0.9\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--data", (dir / "empty.csv").string(), "--vary", "FR=0:100"},
       "--data " + (dir / "empty.csv").string() + ": no usable rows"},
      {{"--data", (dir / "off.csv").string(), "--vary", "FR=0:100"},
       "--data " + (dir / "off.csv").string() + ": line 3: the time 0.0007 s is off the period grid of DT 0.0005 s"},
      {{"--data", (dir / "ok.csv").string(), "--vary", "FR=0:100", "--vary", "KF=100:1000", "--vary", "MASS=0.5:2"},
       "--vary: KF, MASS and FR together: the motion depends on KF/MASS and FR/MASS only"},
      {{"--data", (dir / "ok.csv").string(), "--vary", "FR=100:0"},
       "--vary FR=100:0: the bounds are reversed"},
      {{"--data", (dir / "missing.csv").string(), "--vary", "FR=0:100"},
       "--data " + (dir / "missing.csv").string() + ": cannot open it"},
  };
  for (const Case& c : cases) {
    const fs::path f = example("step-response");
    std::vector<std::string> args = {"fit", f.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = servosim(args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_EQ(o.err.rfind("servosim: " + c.message, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(names_in(f), std::set<std::string>{"IN_FM.txt"}) << c.message;
    fs::remove_all(f);
  }
}

}  // namespace
}  // namespace servosim::testing
