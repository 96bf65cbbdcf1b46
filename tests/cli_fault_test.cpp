// `servosim run` meeting the faults of the file system and unusual tables,
// with the built-in core and through the shared library (--lib): a fault
// gives exit status 1 and one line on stderr naming the file and the
// reason, and leaves a complete results table or none; an unusual table is
// no fault and gives the complete table.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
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
  return run_child(SERVOSIM_CLI_PATH, args, setup);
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
  const std::string reason =
      through == Through::library && fault.library_text ? fault.library_text : std::strerror(fault.error);
  EXPECT_NE(o.err.find(reason), std::string::npos) << "the reason is not given: " << o.err;
  EXPECT_TRUE(o.out.empty()) << o.out;

  const fs::path results = dir / "OUT_M.xls";
  switch (fault.left) {
    case Left::earlier: EXPECT_EQ(read_bytes(results), earlier); break;
    case Left::folder: EXPECT_TRUE(fs::is_directory(results) && fs::is_empty(results)); break;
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
};

// Each temporary file has a name of its own: the writes, the lock and the
// rename are the run's only ones.
const KillPoint kKillPoints[] = {
    {"ReadingTheTable", "read", "IN_FM.txt", 1},  // the earlier table gone already
    {"Locking", "flock", "", 1},                  // the temporary file made, not yet locked
    {"FirstWrite", "write", "", 1},
    {"MidWrite", "write", "", 6},
    {"Renaming", "rename", "", 1},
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
  const Outcome killed = run_child(SERVOSIM_STRACE_PATH, args);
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
      started = !temporaries_of(dir / "OUT_M.xls").empty();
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

}  // namespace
}  // namespace servosim::testing
