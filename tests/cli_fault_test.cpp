// `servosim run` meeting the faults of the file system and unusual tables,
// with the built-in core and through the shared library (--lib): a fault
// gives exit status 1 and one line on stderr naming the file and the
// reason, and leaves a complete results table or none; an unusual table is
// no fault and gives the complete table.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

Outcome servosim(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  return without_leak_report(run_child(SERVOSIM_CLI_PATH, args, setup));
}

// The two ways of running: the built-in core, and the library as a host loads it.
enum class Through { core, library };

std::vector<std::string> run_args(Through through, const fs::path& dir) {
  if (through == Through::core) return {"run", dir.string()};
  return {"run", dir.string(), "--lib", SERVOSIM_LIBRARY_PATH};
}


// Read and write for everyone.
constexpr fs::perms kOpen = fs::perms::all;
// Read (and enter) for everyone, write for nobody.
constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kReadOnlyFolder = kReadOnly | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_exec;

// What a failed run leaves under the name OUT_M.xls.
enum class Left {
  nothing,  // no results table: a failed run leaves none
  earlier,  // the earlier one, unchanged: it may not be written, so nothing changed
  folder,   // the folder of that name, as it was
  emptied,  // the earlier one, which could not be removed, emptied: no host takes it for a table
};

struct Fault {
  const char* name;
  const char* file;  // the file the message must name
  // Makes the fault in the folder, which holds a readable IN_FM.txt and the
  // complete OUT_M.xls of an earlier run.
  std::function<void(const fs::path&)> make;
  ChildSetup child;
  int error;                 // errno whose text the message gives
  const char* library_text;  // what --lib reports instead, where the library is silent
  Left left;
  const char* text = nullptr;  // the reason as the message gives it, when not an errno's text
};

void remove_results(const fs::path& dir) { fs::remove(dir / "OUT_M.xls"); }

// 20000 rows: the table passes the file size limit of 100000 bytes part-way.
const std::string kLongTable = make_table(
    {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001", "20000", "1"});

const Fault kFaults[] = {
    {"MissingTable", "IN_FM.txt", [](const fs::path& d) { fs::remove(d / "IN_FM.txt"); }, {}, ENOENT, nullptr,
     Left::nothing},
    {"TableIsAFolder", "IN_FM.txt",
     [](const fs::path& d) {
       fs::remove(d / "IN_FM.txt");
       fs::create_directory(d / "IN_FM.txt");
     },
     {}, EISDIR, nullptr, Left::nothing},
    {"TableNotReadable", "IN_FM.txt",
     [](const fs::path& d) {
       // A different table, and a results table anybody may write: had
       // the table been read, the results table would change.
       write_bytes(d / "IN_FM.txt", kLongTable);
       fs::permissions(d / "IN_FM.txt", fs::perms::none);
       fs::permissions(d, kOpen);
       fs::permissions(d / "OUT_M.xls", kOpen);
     },
     {.unprivileged = true}, EACCES, nullptr, Left::nothing},
    {"ResultsFolderNotWritable", "OUT_M.xls",
     [](const fs::path& d) {
       remove_results(d);
       fs::permissions(d, kReadOnlyFolder);
     },
     {.unprivileged = true}, EACCES, nullptr, Left::nothing},
    {"EarlierResultsNotWritable", "OUT_M.xls",
     [](const fs::path& d) {
       fs::permissions(d / "OUT_M.xls", kReadOnly);
       fs::permissions(d, kReadOnlyFolder);
     },
     {.unprivileged = true}, EACCES, nullptr, Left::earlier},
    {"EarlierResultsNotRemovable", "OUT_M.xls",
     [](const fs::path& d) {
       fs::permissions(d / "OUT_M.xls", kOpen);
       fs::permissions(d, kReadOnlyFolder);
     },
     {.unprivileged = true}, EACCES, nullptr, Left::emptied},
    {"EarlierResultsALinkNotRemovable", "OUT_M.xls",
     [](const fs::path& d) {
       // A link that cannot be removed is never followed to empty its file.
       fs::rename(d / "OUT_M.xls", d / "victim");
       fs::create_symlink(d / "victim", d / "OUT_M.xls");
       fs::permissions(d / "victim", kOpen);
       fs::permissions(d, kReadOnlyFolder);
     },
     {.unprivileged = true}, EACCES, nullptr, Left::earlier},
    {"StickyFolderEarlierResultsOfAnotherUser", "OUT_M.xls",
     [](const fs::path& d) {
       // As in /tmp: anybody may write in the folder, only the owner of a
       // file may remove it; the earlier table is root's, writable by all.
       fs::permissions(d / "OUT_M.xls", kOpen);
       fs::permissions(d, kOpen | fs::perms::sticky_bit);
     },
     {.unprivileged = true}, EPERM, nullptr, Left::emptied},
    {"TableIsAFifo", "IN_FM.txt",
     [](const fs::path& d) {
       fs::remove(d / "IN_FM.txt");
       ASSERT_EQ(::mkfifo((d / "IN_FM.txt").c_str(), 0644), 0);
     },
     {}, 0, nullptr, Left::nothing, "it is a device or a FIFO, not a file"},
    {"TableIsADevice", "IN_FM.txt",
     [](const fs::path& d) {
       fs::remove(d / "IN_FM.txt");
       fs::create_symlink("/dev/zero", d / "IN_FM.txt");
     },
     {}, 0, nullptr, Left::nothing, "it is a device or a FIFO, not a file"},
    {"ResultsTableIsAFolder", "OUT_M.xls",
     [](const fs::path& d) {
       remove_results(d);
       fs::create_directory(d / "OUT_M.xls");
     },
     {}, EISDIR, nullptr, Left::folder},
    {"FileSystemFullPartWay", "OUT_M.xls",
     [](const fs::path& d) {
       remove_results(d);
       write_bytes(d / "IN_FM.txt", kLongTable);
     },
     {.file_size_limit = 100000}, EFBIG, "the library wrote no results table", Left::nothing},
};

class CliFaultTest : public ::testing::TestWithParam<std::tuple<Fault, Through>> {
 protected:
  ScratchDir dir;
};

TEST_P(CliFaultTest, ExitsWithOneLineAndLeavesACompleteTableOrNone) {
  const auto& [fault, through] = GetParam();
  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  const Outcome first = servosim(run_args(through, dir.path()));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string earlier = read_bytes(dir / "OUT_M.xls");

  fault.make(dir.path());
  const Outcome o = servosim(run_args(through, dir.path()), fault.child);
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);

  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.err.empty());
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "not one line: " << o.err;
  EXPECT_EQ(o.err.rfind("servosim: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find((dir / fault.file).string()), std::string::npos) << "the file is not named: " << o.err;
  const std::string reason = through == Through::library && fault.library_text ? fault.library_text
                             : fault.text                                       ? fault.text
                                                                                : std::strerror(fault.error);
  EXPECT_NE(o.err.find(reason), std::string::npos) << "the reason is not given: " << o.err;
  EXPECT_TRUE(o.out.empty()) << o.out;

  const fs::path results = dir / "OUT_M.xls";
  switch (fault.left) {
    case Left::earlier: EXPECT_EQ(read_bytes(results), earlier); break;
    case Left::folder: EXPECT_TRUE(fs::is_directory(results) && fs::is_empty(results)); break;
    case Left::emptied: EXPECT_EQ(read_bytes(results), ""); break;
    case Left::nothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(results))) << "a results table is left";
      break;
  }
  EXPECT_TRUE(temporaries_of(dir / "OUT_M.xls").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CliFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Through::core, Through::library)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Through::core ? "_Core" : "_Library");
                         });

// A run killed at any point leaves OUT_M.xls absent or complete, never a
// part of it and never an earlier run's; the next run in the folder
// succeeds and leaves nothing behind. strace kills the process at a chosen
// system call on a chosen file.
struct KillPoint {
  const char* name;
  const char* call;  // the system call at which the process is killed
  const char* file;  // the file it must concern; empty: any (the run makes no other)
  int when;          // the how-manieth such call
  // Instead of strace: killed (SIGXFSZ) by the write that takes a file
  // past this many bytes. Each temporary file has a name of its own, and
  // the run writes no other file.
  rlim_t size = RLIM_INFINITY;
};

const KillPoint kKillPoints[] = {
    {"ReadingTheTable", "read", "IN_FM.txt", 1},  // the earlier table gone already
    {"FirstWrite", "", "", 0, 1},
    {"MidWrite", "", "", 0, 5 * 65536},
    {"TakingItsName", "linkat", "", 1},  // the unnamed file linked in (on a system without: "rename")
};

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// About 770 kB of results, written in a dozen pieces.
const std::string kManyRows = make_table(
    {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001", "20000", "1"});

class KilledRunTest : public ::testing::TestWithParam<std::tuple<KillPoint, Through>> {
 protected:
  ScratchDir dir;
};

TEST_P(KilledRunTest, LeavesTheCompleteTableOrNoneAndTheNextRunCleansUp) {
  const auto& [point, through] = GetParam();
  const fs::path here = dir / "case";
  fs::create_directory(here);
  const fs::path other = dir / "complete";
  fs::create_directory(other);
  write_bytes(other / "IN_FM.txt", kManyRows);
  ASSERT_EQ(servosim(run_args(through, other)).status, 0);
  const std::string complete = read_bytes(other / "OUT_M.xls");

  // An earlier, different table's results.
  write_bytes(here / "IN_FM.txt", kRealisticTable);
  ASSERT_EQ(servosim(run_args(through, here)).status, 0);
  const std::string earlier = read_bytes(here / "OUT_M.xls");
  write_bytes(here / "IN_FM.txt", kManyRows);

  // The library works in the folder and names its files without it.
  Outcome killed;
  if (point.size != RLIM_INFINITY) {
    killed = servosim(run_args(through, here), {.file_size_limit = point.size, .killed_at_file_size = true});
  } else {
    std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
    if (*point.file != '\0') {
      for (const std::string& p : {(here / point.file).string(), std::string(point.file)}) {
        args.push_back("-P");
        args.push_back(p);
      }
    }
    for (const std::string& a : {std::string("-e") + "trace=" + point.call,
                                 std::string("-e") + "inject=" + point.call + ":signal=SIGKILL:when=" +
                                     std::to_string(point.when),
                                 std::string(SERVOSIM_CLI_PATH)})
      args.push_back(a);
    for (const std::string& a : run_args(through, here)) args.push_back(a);
    killed = run_child(SERVOSIM_STRACE_PATH, args);
  }
  ASSERT_EQ(killed.status, -1) << "the run was not killed: " << killed.err;

  const fs::path results = here / "OUT_M.xls";
  if (fs::exists(results)) {
    const std::string left = read_bytes(results);
    EXPECT_FALSE(left == earlier) << "an earlier run's table is left";
    EXPECT_TRUE(left == complete) << "a partial table is left: " << left.size() << " of " << complete.size()
                                  << " bytes";
  }

  const Outcome next = servosim(run_args(through, here));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(read_bytes(results) == complete);
  EXPECT_EQ(names_in(here), (std::vector<std::string>{"IN_FM.txt", "OUT_M.xls"}));
}

INSTANTIATE_TEST_SUITE_P(Points, KilledRunTest,
                         ::testing::Combine(::testing::ValuesIn(kKillPoints),
                                            ::testing::Values(Through::core, Through::library)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Through::core ? "_Core" : "_Library");
                         });

// Ctrl-C on a long run: it stops promptly, says so in one line naming the
// results table, ends as interrupted, and leaves no table, not even part of
// one; the next run in the folder succeeds and leaves nothing behind.
class InterruptedRunTest : public ::testing::TestWithParam<Through> {
 protected:
  ScratchDir dir;
};

TEST_P(InterruptedRunTest, LeavesNoTableAndSaysSo) {
  // Two thousand million periods: far longer than the test waits.
  write_bytes(dir / "IN_FM.txt", make_table({"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0",
                                              "0.001", "2000000000", "100000"}));
  write_bytes(dir / "OUT_M.xls", "an earlier table");
  ChildSetup setup;
  bool started = false;
  setup.meanwhile = [&](pid_t pid) {
    // Once the run writes, Ctrl-C.
    for (int k = 0; k < 2000 && !started; ++k) {
      started = writing(pid, dir / "OUT_M.xls");
      usleep(5000);
    }
    kill(pid, SIGINT);
  };
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = servosim(run_args(GetParam(), dir.path()), setup);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(started) << "the run did not start writing";
  EXPECT_EQ(o.status, -1) << "not ended as interrupted: " << o.err;
  EXPECT_EQ(o.err, "servosim: " + (dir / "OUT_M.xls").string() +
                       ": the run was interrupted: no results table written\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});

  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  EXPECT_EQ(servosim(run_args(GetParam(), dir.path())).status, 0);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"IN_FM.txt", "OUT_M.xls"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, InterruptedRunTest, ::testing::Values(Through::core, Through::library),
                         [](const auto& info) { return info.param == Through::core ? "Core" : "Library"; });

// Ctrl-C or SIGTERM at any moment of a run, short or long: while the table
// is read, as the table takes its name. The run ends as interrupted,
// says so, and leaves no table (not even the one it had just renamed) and
// no temporary file. strace sends the signal at that system call.
struct SignalPoint {
  const char* name;
  const char* call;
  const char* file;  // empty: any
  const char* signal;
};

const SignalPoint kSignalPoints[] = {
    {"CtrlCReadingTheTable", "read", "IN_FM.txt", "SIGINT"},
    {"CtrlCTakingItsName", "linkat", "", "SIGINT"},  // the table whole, as it takes its name
    {"SigtermTakingItsName", "linkat", "", "SIGTERM"},
};

class SignalledRunTest : public ::testing::TestWithParam<std::tuple<SignalPoint, Through>> {
 protected:
  ScratchDir dir;
};

TEST_P(SignalledRunTest, StopsAndLeavesNothingThatLooksComplete) {
  const auto& [point, through] = GetParam();
  // A short run: 1000 periods, 11 rows.
  write_bytes(dir / "IN_FM.txt", make_table({"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0",
                                              "0.001", "1000", "100"}));
  write_bytes(dir / "OUT_M.xls", "an earlier table");
  std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
  if (*point.file != '\0') {
    for (const std::string& p : {(dir / point.file).string(), std::string(point.file)}) {
      args.push_back("-P");
      args.push_back(p);
    }
  }
  args.push_back(std::string("-e") + "trace=" + point.call);
  args.push_back(std::string("-e") + "inject=" + point.call + ":signal=" + point.signal + ":when=1");
  args.push_back(SERVOSIM_CLI_PATH);
  for (const std::string& a : run_args(through, dir.path())) args.push_back(a);
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = run_child(SERVOSIM_STRACE_PATH, args);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, -1) << "not ended by the signal: " << o.err;
  EXPECT_EQ(o.err, "servosim: " + (dir / "OUT_M.xls").string() +
                       ": the run was interrupted: no results table written\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IN_FM.txt"});
  EXPECT_LT(took, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Points, SignalledRunTest,
                         ::testing::Combine(::testing::ValuesIn(kSignalPoints),
                                            ::testing::Values(Through::core, Through::library)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Through::core ? "_Core" : "_Library");
                         });

// Values the run takes as they come: the table is complete, the same from
// the core and from the library, with the rows the cadence gives, and the
// run succeeds with its summary on stdout.
struct Unusual {
  const char* name;
  std::string values[14];  // MODE OFS KF RES MASS FR KP KD I0 Y[0] Y[1] DT NSTEP NOUT
  std::size_t rows;
  std::vector<std::string> warnings;  // the start of what each warning line on stderr says, in order
};

class CliUnusualTest : public ::testing::TestWithParam<Unusual> {};

TEST_P(CliUnusualTest, RunsToACompleteTable) {
  std::string tables[2];
  for (Through through : {Through::core, Through::library}) {
    ScratchDir dir;
    write_bytes(dir / "IN_FM.txt", make_table(GetParam().values));
    const Outcome o = servosim(run_args(through, dir.path()));
    EXPECT_EQ(o.status, 0) << o.err;
    // A warning a line, naming the file, for values that leave the results
    // without meaning; the run itself succeeded.
    std::vector<std::string> lines;
    for (std::size_t start = 0, lf; (lf = o.err.find('\n', start)) != std::string::npos; start = lf + 1)
      lines.push_back(o.err.substr(start, lf - start));
    ASSERT_EQ(lines.size(), GetParam().warnings.size()) << o.err;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].rfind("servosim: " + dir.path().string() + "/", 0), 0u) << lines[k];
      EXPECT_NE(lines[k].find(": warning: " + GetParam().warnings[k]), std::string::npos) << lines[k];
    }
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    tables[static_cast<int>(through)] = read_bytes(dir / "OUT_M.xls");
  }
  EXPECT_EQ(tables[0], tables[1]);
  std::size_t lines = 0, crlf = 0;
  for (std::size_t k = 0; k < tables[0].size(); ++k)
    if (tables[0][k] == '\n') {
      ++lines;
      crlf += k > 0 && tables[0][k - 1] == '\r';
    }
  EXPECT_EQ(lines, GetParam().rows + 1);
  EXPECT_EQ(crlf, lines);
}

#define SIMPLE(...) {"0", "0", "1", "0.5", "1", "0", "1", "0", "0", "1.5", "0", "0.5", __VA_ARGS__}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUnusualTest,
    ::testing::Values(
        Unusual{"NoutZero", SIMPLE("7", "0"), 2, {"line 15 (NOUT): NOUT of 0"}},
        Unusual{"NoutNegative", SIMPLE("7", "-2"), 5, {}},
        Unusual{"NoutIntMin", SIMPLE("7", "-2147483648"), 2, {}},
        Unusual{"NstepZero", SIMPLE("0", "1"), 1, {"line 14 (NSTEP): NSTEP of 0"}},
        Unusual{"NstepNegative", SIMPLE("-3", "1"), 1, {"line 14 (NSTEP): NSTEP of -3"}},
        Unusual{"NstepIntMin", SIMPLE("-2147483648", "0"), 1, {"line 14 (NSTEP): NSTEP of -2147483648", "line 15 (NOUT): NOUT of 0"}},
        Unusual{"ResZero", {"0", "0", "1", "0", "1", "0", "1", "0", "0", "1.5", "0", "0.5", "3", "1"}, 4,
                {"line 5 (RES): RES of 0", "the last row holds values that are not finite"}},
        Unusual{"MassZero", {"0", "0", "1", "0.5", "0", "0", "1", "0", "0", "1.5", "0", "0.5", "3", "1"}, 4,
                {"line 6 (MASS): MASS of 0", "the last row holds values that are not finite"}},
        Unusual{"DtZero", {"0", "0", "1", "0.5", "1", "0", "1", "0", "0", "1.5", "0", "0", "3", "1"}, 4,
                {"line 13 (DT): DT of 0", "the last row holds values that are not finite"}},
        // Eleven cells not finite: past three, run gives their number.
        Unusual{"NonFinite", {"1", "nan", "inf", "-inf", "nan", "inf", "-nan", "inf", "nan", "-inf", "inf", "nan", "3", "1"}, 4,
                {"11 warnings about the table: see `servosim check ", "the last row holds values that are not finite"}},
        Unusual{"Diverging", {"0", "0", "1e100", "1e-3", "1e-100", "0", "1e100", "0", "0", "1", "0", "0.5", "6", "1"}, 7,
                {"the last row holds values that are not finite"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many writers in one folder at once, from any mix of processes: library
// hosts calling main2_2 and `servosim run`, some killed at random. Whenever
// anyone looks, and after each round, OUT_M.xls is absent or one call's
// complete table; every writer not killed succeeds (none reports another's
// failure); a later good run leaves no temporary file behind.
TEST(RaceTest, WritersInOneFolderLeaveOneCompleteTableOrNone) {
  ScratchDir dir;
  const fs::path here = dir / "case", logs = dir / "logs";
  fs::create_directory(here);
  fs::create_directory(logs);
  write_bytes(here / "IN_FM.txt", kManyRows);
  ASSERT_EQ(servosim(run_args(Through::core, here)).status, 0);
  const std::string complete = read_bytes(here / "OUT_M.xls");
  const fs::path results = here / "OUT_M.xls";

  // OUT_M.xls as a host would find it: absent, or the complete table.
  int looks = 0;
  const auto look = [&] {
    const int fd = ::open(results.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::string bytes;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ++looks;
    EXPECT_TRUE(bytes == complete) << "a host found " << bytes.size() << " of " << complete.size() << " bytes";
  };

  constexpr int kRounds = 20, kWriters = 8;
  std::mt19937 random(22);
  int killed_total = 0, succeeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    struct Writer {
      pid_t pid;
      bool cli;
      bool killed = false;
      fs::path out;
    };
    std::vector<Writer> writers;
    for (int k = 0; k < kWriters; ++k) {
      const bool cli = k % 2 == 0;
      const fs::path out = logs / (std::to_string(round) + "-" + std::to_string(k) + ".out");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (cli) {
          ::execl(SERVOSIM_CLI_PATH, SERVOSIM_CLI_PATH, "run", here.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        // A host: load the library, make the folder current, call main2_2.
        void* library = ::dlopen(SERVOSIM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr || ::chdir(here.c_str()) != 0) ::_exit(126);
        const auto main2_2 = reinterpret_cast<void (*)()>(::dlsym(library, "main2_2"));
        if (main2_2 == nullptr) ::_exit(125);
        main2_2();
        ::_exit(0);
      }
      writers.push_back({pid, cli, false, out});
    }
    // Two of them killed at random moments while the others write.
    std::vector<int> order(kWriters);
    for (int k = 0; k < kWriters; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), random);
    for (int j = 0; j < 2; ++j) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(std::uniform_int_distribution<int>(0, 6000)(random));
      while (std::chrono::steady_clock::now() < until) look();
      Writer& w = writers[static_cast<std::size_t>(order[j])];
      w.killed = ::kill(w.pid, SIGKILL) == 0;
    }
    for (Writer& w : writers) {
      int status = 0;
      while (::waitpid(w.pid, &status, WNOHANG) == 0) look();
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && w.killed) {
        ++killed_total;
        continue;
      }
      // Killed after it had ended: it ran to the end like the others.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (w.cli ? "servosim run" : "a library host") << " failed: " << read_bytes(w.out);
      if (w.cli && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        EXPECT_NE(read_bytes(w.out).find("20001 rows written"), std::string::npos) << read_bytes(w.out);
      }
      ++succeeded;
    }
    look();
  }
  EXPECT_GT(killed_total, 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(looks, 0);
  std::printf("%d writers killed, %d succeeded, %d looks at a complete table\n", killed_total, succeeded, looks);

  const Outcome next = servosim(run_args(Through::core, here));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(read_bytes(results) == complete);
  EXPECT_EQ(names_in(here), (std::vector<std::string>{"IN_FM.txt", "OUT_M.xls"}));
}

// servosim init killed while it writes its table, or as it gives it its
// name: no table (a half-written one would stop the next init), and the
// next init writes it whole and leaves nothing else.
TEST(KilledInitTest, LeavesNoTableAndTheNextInitWritesIt) {
  for (const bool at_link : {false, true}) {
    ScratchDir dir;
    const fs::path here = dir / "case";
    const Outcome killed =
        at_link ? run_child(SERVOSIM_STRACE_PATH, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                                                   "inject=linkat:signal=SIGKILL:when=1", SERVOSIM_CLI_PATH, "init",
                                                   here.string()})
                : servosim({"init", here.string()}, {.file_size_limit = 100, .killed_at_file_size = true});
    EXPECT_EQ(killed.status, -1) << at_link << killed.err;
    EXPECT_FALSE(fs::exists(here / "IN_FM.txt")) << at_link;
    const Outcome next = servosim({"init", here.string()});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(names_in(here), std::vector<std::string>{"IN_FM.txt"}) << at_link;
    EXPECT_EQ(servosim({"check", here.string()}).status, 0);
  }
}

// Sweeps with one -o at once: each writes a file of its own and succeeds,
// and the CSV is one sweep's, complete.
TEST(RaceTest, SweepsWithOneOutputEachSucceedAndLeaveOneCompleteCsv) {
  ScratchDir dir;
  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  const fs::path csv = dir / "study.csv";
  const std::vector<std::string> args = {"sweep", dir.path().string(), "--vary", "KP=1:4:400", "-o", csv.string(),
                                         "--jobs", "1"};
  ASSERT_EQ(servosim(args).status, 0);
  const std::string complete = read_bytes(csv);
  std::vector<pid_t> pids;
  for (int k = 0; k < 6; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<char*> argv = {const_cast<char*>(SERVOSIM_CLI_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(SERVOSIM_CLI_PATH, argv.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a sweep failed beside the others";
  }
  EXPECT_TRUE(read_bytes(csv) == complete);
  EXPECT_TRUE(temporaries_of(csv).empty());
}

// Outputs that are no plain file in a folder, and outputs that name an
// input: a device or FIFO is written to as it is and stays what it is; a
// link is followed only where the user named it, never into another folder
// by --tables; an output that is one of the command's inputs is refused
// before anything runs; a picture that cannot be written whole is no
// picture. `{d}` in an argument is the scratch folder, which holds the
// base table and its results (d/IN_FM.txt, d/OUT_M.xls).
struct OutputCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> args;
  int status;
  const char* says;  // what stderr holds (one line), or stdout when it succeeds
  std::function<void(const fs::path&, const Outcome&)> then;
  ChildSetup child = {};
};

const auto kNothing = [](const fs::path&) {};

void expect_unchanged(const fs::path& file, const std::string& bytes) { EXPECT_EQ(read_bytes(file), bytes) << file; }

const OutputCase kOutputCases[] = {
    {"SweepToDevNull", kNothing, {"sweep", "{d}", "--vary", "KP=1,2", "-o", "/dev/null"}, 0,
     "2 cases written to /dev/null",
     [](const fs::path&, const Outcome&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
    {"SweepToStdout", kNothing, {"sweep", "{d}", "--vary", "KP=1,2", "-o", "/dev/stdout"}, 0,
     "2 cases written to /dev/stdout",
     [](const fs::path&, const Outcome& o) {
       EXPECT_EQ(o.out.rfind("case,KP,", 0), 0u) << o.out;
       EXPECT_EQ(lines_of(o.out).size(), 4u) << o.out;
       EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
     }},
    {"SweepOverItsBaseTable", kNothing, {"sweep", "{d}", "--vary", "KP=1,2", "-o", "{d}/IN_FM.txt"}, 1,
     "servosim: {d}/IN_FM.txt: is also an input of this command ({d}/IN_FM.txt): nothing written",
     [](const fs::path& d, const Outcome&) { expect_unchanged(d / "IN_FM.txt", kRealisticTable); }},
    {"SweepOverItsBaseTableThroughALink",
     [](const fs::path& d) { fs::create_symlink(d / "IN_FM.txt", d / "study.csv"); },
     {"sweep", "{d}", "--vary", "KP=1,2", "-o", "{d}/study.csv"}, 1,
     "servosim: {d}/study.csv: is also an input of this command ({d}/IN_FM.txt): nothing written",
     [](const fs::path& d, const Outcome&) { expect_unchanged(d / "IN_FM.txt", kRealisticTable); }},
    {"SweepBaseTableIsAFifo",
     [](const fs::path& d) {
       fs::remove(d / "IN_FM.txt");
       ASSERT_EQ(::mkfifo((d / "IN_FM.txt").c_str(), 0644), 0);
     },
     {"sweep", "{d}", "--vary", "KP=1,2", "-o", "{d}/s.csv"}, 1,
     "servosim: {d}/IN_FM.txt: cannot read the parameter table: it is a device or a FIFO, not a file",
     [](const fs::path& d, const Outcome&) { EXPECT_FALSE(fs::exists(d / "s.csv")); }},
    {"CaseFolderThatIsALink",
     [](const fs::path& d) {
       fs::create_directories(d / "victim");
       write_bytes(d / "victim" / "IN_FM.txt", "not the sweep's");
       fs::create_directories(d / "tables");
       fs::create_directory_symlink(d / "victim", d / "tables" / "case-000000");
     },
     {"sweep", "{d}", "--vary", "KP=1", "--tables", "{d}/tables", "-o", "{d}/s.csv", "--jobs", "1"}, 1,
     "servosim: {d}/tables/case-000000: cannot write the case folder: it is not a folder but a link or a file",
     [](const fs::path& d, const Outcome&) {
       expect_unchanged(d / "victim" / "IN_FM.txt", "not the sweep's");
       EXPECT_EQ(names_in(d / "victim"), std::vector<std::string>{"IN_FM.txt"});
       EXPECT_FALSE(fs::exists(d / "s.csv"));
     }},
    {"CaseFoldersOverTheBaseTable",
     [](const fs::path& d) {
       fs::create_directories(d / "t" / "case-000000");
       write_bytes(d / "t" / "case-000000" / "IN_FM.txt", kRealisticTable);
     },
     {"sweep", "{d}/t/case-000000", "--vary", "KP=1", "--tables", "{d}/t", "-o", "{d}/s.csv"}, 1,
     "servosim: {d}/t: the case folders would replace the base table {d}/t/case-000000/IN_FM.txt: nothing written",
     [](const fs::path& d, const Outcome&) { expect_unchanged(d / "t" / "case-000000" / "IN_FM.txt", kRealisticTable); }},
    {"MergeOverItsShard",
     [](const fs::path& d) {
       ASSERT_EQ(servosim({"sweep", d.string(), "--vary", "KP=1,2", "--shard", "0/1", "-o", (d / "s.csv").string()})
                     .status,
                 0);
     },
     {"sweep", "merge", "-o", "{d}/s.csv.shard-0-of-1", "{d}"}, 1,
     "servosim: {d}/s.csv.shard-0-of-1: is also an input of this command ({d}/s.csv.shard-0-of-1): nothing written",
     [](const fs::path& d, const Outcome&) {
       EXPECT_NE(read_bytes(d / "s.csv.shard-0-of-1").find("KP"), std::string::npos);
     }},
    {"MergeToDevNull",
     [](const fs::path& d) {
       ASSERT_EQ(servosim({"sweep", d.string(), "--vary", "KP=1,2", "--shard", "0/1", "-o", (d / "s.csv").string()})
                     .status,
                 0);
     },
     {"sweep", "merge", "-o", "/dev/null", "{d}"}, 0, "2 cases from 1 shard written to /dev/null",
     [](const fs::path&, const Outcome&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
#ifdef SERVOSIM_HAVE_PLPLOT
    {"PlotOverItsTable", [](const fs::path& d) { fs::create_symlink(d / "OUT_M.xls", d / "picture.png"); },
     {"plot", "{d}", "-o", "{d}/picture.png"}, 1,
     "servosim: {d}/picture.png: is also an input of this command ({d}/OUT_M.xls): nothing written",
     [](const fs::path& d, const Outcome&) {
       const std::string table = read_bytes(d / "OUT_M.xls");
       EXPECT_TRUE(table.size() > 1000 && table[0] == '\x8E') << "the results table changed";
     }},
    {"PlotOnAFullDisk", kNothing, {"plot", "{d}", "-o", "{d}/picture.png"}, 1,
     "servosim: {d}/picture.png: cannot write the picture: File too large",
     [](const fs::path& d, const Outcome&) {
       EXPECT_FALSE(fs::exists(d / "picture.png"));
       EXPECT_TRUE(temporaries_of(d / "picture.png").empty());
     },
     {.file_size_limit = 4000}},
#endif
};

class OutputTest : public ::testing::TestWithParam<OutputCase> {
 protected:
  ScratchDir dir;
};

TEST_P(OutputTest, WritesDevicesAsTheyAreAndNeverAnInput) {
  const OutputCase& c = GetParam();
  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  ASSERT_EQ(servosim(run_args(Through::core, dir.path())).status, 0);
  c.make(dir.path());
  const auto in_dir = [&](std::string text) {
    for (std::size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, dir.path().string());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(in_dir(a));
  const Outcome o = servosim(args, c.child);
  EXPECT_EQ(o.status, c.status) << o.err;
  if (c.status == 0) {
    EXPECT_NE(o.out.find(in_dir(c.says)), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_EQ(o.err, in_dir(c.says) + "\n");
    EXPECT_EQ(o.out, "");
  }
  c.then(dir.path(), o);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputTest, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servosim::testing
