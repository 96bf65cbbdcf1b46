#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "params/params.h"
#include "core/cadence.h"
#include "run/run.h"
#include "test_support.h"
#include "string_sink.h"

namespace servosim {
namespace {

using servosim::testing::make_table;
using servosim::testing::read_bytes;
using servosim::testing::ScratchDir;
using servosim::testing::StringSink;
using servosim::testing::write_bytes;

// Accepts `budget` bytes, then fails every write.
class FailingSink final : public ResultsSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  bool write(const char* data, std::size_t size) override {
    // Counted before the budget is looked at, so a refused write counts as a call too.
    ++calls;
    // A write larger than what is left is refused whole and takes nothing from the budget; one of
    // exactly the remaining size passes. The check also keeps the unsigned subtraction below from
    // wrapping.
    if (size > budget_) return false;
    budget_ -= size;
    (void)data;
    return true;
  }
  int calls = 0;

 private:
  std::size_t budget_;
};

// A loop with gains, mass and resolution of 1, so that expected values can be worked out by hand:
// a count is the displacement rounded to a whole number. The braces value-initialise the state,
// and tests then set only the fields they are about.
SimState unit_loop(int nstep, int nout) {
  SimState s{};
  s.KF = 1;
  s.RES = 1;
  s.MASS = 1;
  s.KP = 1;
  s.DT = 0.5;
  s.NSTEP = nstep;
  s.NOUT = nout;
  return s;
}

struct QuantiseCase {
  double y0, count;
};

class Quantisation : public ::testing::TestWithParam<QuantiseCase> {};

// Halves go towards plus infinity, not away from zero: 2.5 gives 3 but -2.5 gives -2, where
// std::round would give -3.
TEST_P(Quantisation, HalfwayCasesRoundUpward) {
  SimState s = unit_loop(1, 1);
  s.Y[0] = GetParam().y0;
  StringSink out;
  ASSERT_TRUE(simulate(s, out));
  EXPECT_EQ(s.CNT, GetParam().count);
  // After its only period the run has also carried the count over as the previous one, ready for a
  // next period.
  EXPECT_EQ(s.CNT0, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Cases, Quantisation,
                         ::testing::Values(QuantiseCase{2.5, 3}, QuantiseCase{-2.5, -2},
                                           QuantiseCase{2.4, 2}, QuantiseCase{-0.5, 0},
                                           // the addition of 0.5 rounds up to 1.0
                                           QuantiseCase{0.49999999999999994, 1}));

// rows_for, which the host uses to know what to expect, counts exactly the
// rows a run writes, for every kind of cadence.
struct CadenceCase {
  // The rows expected include the one at time 0 and leave out the header. 5 periods at a cadence
  // of 2 give 4, which fits rows at periods 0, 2, 4 and the last, 5; 4 periods give 3, as the last
  // falls on the cadence.
  int nstep, nout;
  std::int64_t rows;
};

class Cadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(Cadence, RowsForCountsTheRowsARunWrites) {
  const CadenceCase& c = GetParam();
  SimState s = unit_loop(c.nstep, c.nout);
  StringSink out;
  ASSERT_TRUE(simulate(s, out));
  std::int64_t lines = 0;
  for (char ch : out.text) lines += ch == '\n';
  // One of the line ends counted belongs to the header.
  EXPECT_EQ(lines - 1, c.rows);
  EXPECT_EQ(rows_for(c.nstep, c.nout), c.rows);
}

// A negative cadence counts like its magnitude, and 0 or one beyond the run leaves the first and
// last rows. Without periods, or with a negative number of them, one row remains. INT32_MIN has no
// positive counterpart in 32 bits, so a plain negation of it would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cadence,
    ::testing::Values(CadenceCase{5, 2, 4}, CadenceCase{4, 2, 3}, CadenceCase{3, 1, 4}, CadenceCase{5, -2, 4},
                      CadenceCase{3, 10, 2}, CadenceCase{1, 1, 2}, CadenceCase{3, 0, 2}, CadenceCase{0, 1, 1},
                      CadenceCase{-4, 3, 1}, CadenceCase{7, INT32_MIN, 2}, CadenceCase{7, INT32_MAX, 2}));

TEST(Simulate, FirstPeriodSeesTheWholeInitialCountAsChange) {
  // KD only: the first period's current is -(count - 0) * KD * RES / DT.
  SimState s = unit_loop(1, 1);
  s.KP = 0;
  s.KD = 0.25;
  s.Y[0] = 4;
  StringSink out;
  ASSERT_TRUE(simulate(s, out));
  // -(4 - 0) * 0.25 * 1 / 0.5 is -2.0, with every factor exact in binary, so plain equality will
  // do.
  EXPECT_EQ(s.IC, -2.0);
}

// Even a run of no periods resets the time and the previous count and writes its first row;
// displacement, count and current stay as set. The values set all differ, so that a mix-up of two
// fields would show.
TEST(Simulate, NoPeriodsLeavesStateAsTheTableSetIt) {
  SimState s = unit_loop(0, 1);
  s.Y[0] = 1.5;
  s.T = 9;
  s.CNT = 5;
  s.CNT0 = 6;
  s.IC = 7;
  StringSink out;
  ASSERT_TRUE(simulate(s, out));
  EXPECT_EQ(s.Y[0], 1.5);
  EXPECT_EQ(s.T, 0);
  EXPECT_EQ(s.CNT0, 0);
  EXPECT_EQ(s.CNT, 5);
  EXPECT_EQ(s.IC, 7);
  EXPECT_EQ(out.text.substr(kResultsHeaderSize), "0.000000\t1.500000\t7.000000\t0.000000\r\n");
}

TEST(Simulate, SpareStateStaysZeroAndTimeIsARunningSum) {
  SimState s = unit_loop(10, 5);
  s.DT = 0.1;
  s.Y[0] = 3;
  StringSink out;
  // The same state is run three times. The time starts from 0 in each, so the sum checked is that
  // of ten steps of 0.1, which rounding leaves one bit short of 1; a product 10 * 0.1 would give
  // exactly 1.
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(simulate(s, out));
  EXPECT_EQ(s.T, 0x1.fffffffffffffp-1);
  for (int i = 2; i < kStateCapacity; ++i) EXPECT_EQ(s.Y[i], 0.0);
}

TEST(Simulate, StopsAtTheFirstFailedWrite) {
  // With a row each period, single rows would fit hundreds of times into 70000 bytes. At most 3
  // calls thus shows both that rows reach the sink in large blocks and that the run ends once a
  // block is refused.
  for (std::size_t budget : {std::size_t{0}, std::size_t{100}, std::size_t{70000}}) {
    SimState s = unit_loop(100000, 1);
    FailingSink out(budget);
    EXPECT_FALSE(simulate(s, out));
    EXPECT_LE(out.calls, 3);
  }
}

TEST(Simulate, ObserverFollowsLongRuns) {
  struct Counter final : RunObserver {
    bool periods_done(std::int32_t done, std::int32_t total) override {
      last = done;
      of = total;
      ++calls;
      return true;
    }
    std::int32_t last = 0, of = 0;
    int calls = 0;
  };
  // Few rows, and a row every period (written from the loop's hook).
  for (std::int32_t nout : {1000000, 1}) {
    Counter counter;
    SimState s = unit_loop(3 * kProgressPeriods + 5, nout);
    StringSink out;
    ASSERT_TRUE(simulate(s, out, &counter));
    EXPECT_EQ(counter.calls, 3);
    // Reports come at whole multiples of kProgressPeriods, so the 5 periods after the third get
    // none.
    EXPECT_EQ(counter.last, 3 * kProgressPeriods);
    EXPECT_EQ(counter.of, s.NSTEP);
  }
}

// The values stand in the table's order, from MODE to NOUT: DT is 0.125, with 20 periods and a row
// every 3. As 3 does not divide 20, the last row falls off the cadence.
const std::string kTable = make_table(
    {"1", "4", "2", "0.5", "4", "1", "3", "0.25", "10", "1", "0", "0.125", "20", "3"});

TEST(RunIn, WritesTheSameBytesAsSimulate) {
  ScratchDir dir;
  write_bytes(dir / kParamFileName, kTable);
  SimState from_file{};
  ASSERT_TRUE(run_in(from_file, dir.path()));

  // A second state, read afresh from the same table, so that nothing the first run left in its
  // state reaches the reference.
  SimState in_memory{};
  ASSERT_TRUE(read_params(in_memory, dir / kParamFileName));
  StringSink out;
  ASSERT_TRUE(simulate(in_memory, out));
  EXPECT_EQ(read_bytes(dir / kResultsFileName), out.text);
}

// A results table in the folder is the last run's, complete, or none.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, and the callers compare with lists in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder gets no parameter table at all, so the run fails before it starts. The state keeps
// its values, yet the earlier results go, since they would pass for those of this run.
TEST(RunIn, UnreadableTableLeavesTheStateButRemovesAnEarlierTable) {
  ScratchDir dir;
  write_bytes(dir / kResultsFileName, "earlier results");
  write_bytes(dir / "OUT_M.xls.3039-0.tmp", "left by a killed run");
  SimState s{};
  s.Y[0] = 5;
  s.T = 2;
  s.IC = 3;
  const Status status = run_in(s, dir.path());
  EXPECT_EQ(status.code, Status::Code::input_open);
  EXPECT_EQ(status.file, dir / kParamFileName);
  EXPECT_EQ(s.Y[0], 5);
  EXPECT_EQ(s.T, 2);
  EXPECT_EQ(s.IC, 3);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(RunIn, ReplacesAnEarlierTableAndATemporaryFileLeftBehind) {
  ScratchDir dir;
  write_bytes(dir / kParamFileName, kTable);
  write_bytes(dir / kResultsFileName, "earlier results");
  // What killed writers left goes, a link among them (never followed).
  write_bytes(dir / "OUT_M.xls.3039-0.tmp", "left by a killed run");
  write_bytes(dir / "elsewhere", "kept");
  // The link has the name of a temporary file. Cleaning must remove the link itself and leave its
  // target, whose bytes are checked at the end.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "OUT_M.xls.3039-1.tmp");
  SimState s{};
  ASSERT_TRUE(run_in(s, dir.path()));
  SimState again{};
  ASSERT_TRUE(read_params(again, dir / kParamFileName));
  StringSink out;
  ASSERT_TRUE(simulate(again, out));
  EXPECT_EQ(read_bytes(dir / kResultsFileName), out.text);
  // Where the system has unnamed files the call writes one and searches the
  // folder for nothing; a writer of a named temporary file removes what
  // killed ones left.
  WholeFile named;
  ASSERT_EQ(named.open(dir / kResultsFileName, {Durability::atomic, false, true, false}), 0);
  // The cleaning was done on opening; discarding gives up only this writer's own file and leaves
  // the finished table in place.
  named.discard();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"IN_FM.txt", "OUT_M.xls", "elsewhere"}));
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "kept");
}

// Two writers of one name at once, in one process or two: each writes a
// temporary file of its own, which no other removes while it is live, and
// the last to commit leaves its complete file.
TEST(WholeFile, ALiveWritersTemporaryFileIsNeverAnothersOrRemoved) {
  ScratchDir dir;
  const std::filesystem::path target = dir / "out.csv";
  const WholeFile::Options named{Durability::atomic, false, true, false};
  WholeFile first;
  ASSERT_EQ(first.open(target, named), 0);
  ASSERT_EQ(std::fwrite("first\n", 1, 6, first.stream()), 6u);
  WholeFile second;
  ASSERT_EQ(second.open(target, named), 0);  // cleans, but not the live one
  EXPECT_NE(first.temporary(), second.temporary());
  EXPECT_TRUE(std::filesystem::exists(first.temporary()));
  // A cleaner that is no writer itself must spare both live files as well.
  remove_leftovers(target);
  EXPECT_TRUE(std::filesystem::exists(first.temporary()));
  EXPECT_TRUE(std::filesystem::exists(second.temporary()));
  ASSERT_EQ(std::fwrite("second\n", 1, 7, second.stream()), 7u);
  ASSERT_EQ(second.commit(), 0);
  EXPECT_EQ(read_bytes(target), "second\n");
  // The order of the commits decides, not that of the opens: the first writer opened earlier but
  // commits later, so its bytes stay.
  ASSERT_EQ(first.commit(), 0);
  EXPECT_EQ(read_bytes(target), "first\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});

  // Unnamed writers (where the system has them) have no name at all until
  // complete, and the later replaces the earlier's file.
  WholeFile third, fourth;
  ASSERT_EQ(third.open(target, {Durability::atomic, false}), 0);
  ASSERT_EQ(fourth.open(target, {Durability::atomic, false}), 0);
  ASSERT_EQ(std::fwrite("third\n", 1, 6, third.stream()), 6u);
  ASSERT_EQ(std::fwrite("fourth\n", 1, 7, fourth.stream()), 7u);
  // Only where the file has no name can the folder be expected to show nothing but the finished
  // one.
  if (third.temporary().empty()) {
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
  }
  ASSERT_EQ(third.commit(), 0);
  EXPECT_EQ(read_bytes(target), "third\n");
  ASSERT_EQ(fourth.commit(), 0);
  EXPECT_EQ(read_bytes(target), "fourth\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.csv"});
}

// A sweep's partial file is locked from the moment it has its name: a
// thread that looks at it as fast as it can never finds it unlocked (it
// would take it for a stopped sweep's), nor keeps its writer from taking
// the lock by looking; a second one of the name is refused.
TEST(LockedFile, IsLockedFromTheMomentItHasItsName) {
  ScratchDir dir;
  const auto name = [&](int k) { return dir / ("study.csv.partial." + std::to_string(k)); };
  constexpr int kFiles = 6000;
  std::atomic<int> current{0}, removing{-1}, unlocked{0};
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!done.load()) {
      const int k = current.load();
      const std::filesystem::path file = name(k);
      std::error_code ec;
      if (!std::filesystem::exists(file, ec)) continue;
      const bool held = held_by_a_live_writer(file);
      // Not held, and not because its writer has begun to remove it.
      if (!held && removing.load() != k && current.load() == k) unlocked.fetch_add(1);
    }
  });
  int not_held = 0;
  for (int k = 0; k < kFiles; ++k) {
    current.store(k);
    int error = 0;
    std::FILE* f = create_locked(name(k), error);
    ASSERT_NE(f, nullptr) << error;
    if (!held_by_a_live_writer(name(k))) ++not_held;
    if (k == 0) {
      int again = 0;
      EXPECT_EQ(create_locked(name(k), again), nullptr);
      EXPECT_EQ(again, EEXIST);
    }
    removing.store(k);
    std::filesystem::remove(name(k));
    std::fclose(f);
  }
  done.store(true);
  looker.join();
  EXPECT_EQ(unlocked.load(), 0) << "of " << kFiles << " files";
  EXPECT_EQ(not_held, 0) << "of " << kFiles << " files";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Devices and FIFOs are written to as they are; anything else that is not a
// file is refused, and a folder stays.
TEST(WholeFile, WritesADeviceOrAFifoDirectly) {
  ScratchDir dir;
  WholeFile null;
  ASSERT_EQ(null.open("/dev/null"), 0);
  EXPECT_TRUE(null.direct());
  ASSERT_EQ(std::fwrite("x", 1, 1, null.stream()), 1u);
  ASSERT_EQ(null.commit(), 0);
  // A commit that renamed a temporary file over the name would have left a regular file here.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  WholeFile full;
  ASSERT_EQ(full.open("/dev/full"), 0);
  // A buffering stream would take this byte and fail only on a flush, so the failure of fwrite
  // itself shows that bytes go straight through.
  EXPECT_NE(std::fwrite("x", 1, 1, full.stream()), 1u);  // every write checked: ENOSPC
  full.discard();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

  // A link to a device: written through when the writer follows links (a
  // name the user gave), else replaced.
  std::filesystem::create_symlink("/dev/null", dir / "null-link");
  WholeFile through;
  ASSERT_EQ(through.open(dir / "null-link", {Durability::atomic, true}), 0);
  EXPECT_TRUE(through.direct());
  through.discard();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "null-link"));

  std::filesystem::create_directory(dir / "folder");
  WholeFile folder;
  EXPECT_EQ(folder.open(dir / "folder"), EISDIR);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "null-link"}));
}

TEST(RunIn, StoppedByTheObserverLeavesNoTable) {
  ScratchDir dir;
  write_bytes(dir / kParamFileName, make_table({"0", "0", "1", "1", "1", "0", "1", "0", "0", "1", "0", "0.5",
                                                std::to_string(5 * kProgressPeriods), "1"}));
  write_bytes(dir / kResultsFileName, "earlier results");
  struct StopAtTheSecond final : RunObserver {
    // True lets the run go on and false ends it: the first report passes and the second stops the
    // run, well before its 5 * kProgressPeriods periods are over.
    bool periods_done(std::int32_t, std::int32_t) override { return ++calls < 2; }
    int calls = 0;
  } stop;
  SimState s{};
  const Status status = run_in(s, dir.path(), &stop);
  EXPECT_EQ(status.code, Status::Code::interrupted);
  EXPECT_EQ(stop.calls, 2);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
}

TEST(RunIn, AnObserverThatDeclinesTheTableGetsNoRunAndNoTable) {
  ScratchDir dir;
  write_bytes(dir / kParamFileName, kTable);
  write_bytes(dir / kResultsFileName, "earlier results");
  write_bytes(dir / (std::string(kResultsFileName) + ".3039-0.tmp"), "left by a killed run");
  struct Decline final : RunObserver {
    bool table_read(const ParamTable& table) override {
      // The table is offered once it is read and before any period runs. The -1 set below tells a
      // call that never came from one that saw a real number of periods.
      seen = table.values.NSTEP;
      return false;
    }
    bool periods_done(std::int32_t, std::int32_t) override { return ++periods, true; }
    std::int32_t seen = -1;
    int periods = 0;
  } decline;
  SimState s{};
  const Status status = run_in(s, dir.path(), &decline);
  EXPECT_EQ(status.code, Status::Code::declined);
  EXPECT_EQ(status.file, dir / kParamFileName);
  EXPECT_EQ(decline.seen, s.NSTEP);
  EXPECT_GT(decline.seen, 0);
  EXPECT_EQ(decline.periods, 0);
  // The 20 periods of 0.125 would have brought the time to 2.5.
  EXPECT_EQ(s.T, 0.0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
}

TEST(RunIn, ReportsResultsTableThatCannotBeCreated) {
  ScratchDir dir;
  write_bytes(dir / kParamFileName, kTable);
  std::filesystem::create_directory(dir / kResultsFileName);
  SimState s{};
  const Status status = run_in(s, dir.path());
  EXPECT_EQ(status.code, Status::Code::output_create);
  EXPECT_EQ(status.file, dir / kResultsFileName);
  EXPECT_EQ(status.error, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(dir / kResultsFileName));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"IN_FM.txt", "OUT_M.xls"}));
}

TEST(RunIn, ReportsAndRemovesAResultsTableThatFailsPartWay) {
  ScratchDir dir;
  // 20001 rows of at least 37 bytes come to some 740000 bytes, far beyond the limit set below, so
  // the write fails with part of the table written.
  write_bytes(dir / kParamFileName, make_table({"0", "0", "1", "1", "1", "0", "1", "0", "0", "1", "0", "0.5",
                                                "20000", "1"}));
  write_bytes(dir / kResultsFileName, "earlier results");
  // The file system is full after 100000 bytes.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return EFBIG
  // instead.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; with the hard limit kept, the old value can be restored
  // without privileges.
  const rlimit limit{100000, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  SimState s{};
  const Status status = run_in(s, dir.path());
  // Limit and handler belong to the whole process, so both are put back before the checks, which
  // may write output of their own.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(status.code, Status::Code::output_write);
  EXPECT_EQ(status.error, EFBIG);
  EXPECT_NE(status.message().find("OUT_M.xls"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
}

}  // namespace
}  // namespace servosim
