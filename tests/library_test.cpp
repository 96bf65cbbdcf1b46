// The shared library as a host meets it: loaded at run time, main2_2 called
// with the working folder holding IN_FM.txt.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

std::string first_cell(const std::string& row) { return row.substr(0, row.find('\t')); }

// A loop with exact binary parameters: DT = 0.5 makes every row time exact.
std::string simple_table(const std::string& nstep, const std::string& nout) {
  return make_table({"0", "0", "1", "0.5", "1", "0", "1", "0", "0", "1.5", "0", "0.5", nstep, nout});
}

class LibraryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  CurrentDir cwd{dir.path()};
  LoadedLibrary lib{SERVOSIM_LIBRARY_PATH};

  std::string run(const std::string& table) {
    write_bytes(dir / "IN_FM.txt", table);
    lib.main2_2();
    return read_bytes(dir / "OUT_M.xls");
  }
};

TEST_F(LibraryTest, NoPeriodsGivesHeaderAndOneRowOf78Bytes) {
  for (const char* nstep : {"0", "-5"}) {
    const std::string out = run(simple_table(nstep, "1"));
    EXPECT_EQ(out, kHeaderBytes + "0.000000\t1.500000\t0.000000\t0.000000\r\n");
    EXPECT_EQ(out.size(), 78u);
  }
}

struct Cadence {
  const char* nstep;
  const char* nout;
  std::vector<std::string> times;
};

class CadenceTest : public LibraryTest, public ::testing::WithParamInterface<Cadence> {};

TEST_P(CadenceTest, RowsFallAtMultiplesOfTheIntervalAndAfterTheLastPeriod) {
  const std::vector<std::string> lines = crlf_lines(run(simple_table(GetParam().nstep, GetParam().nout)));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0] + "\r\n", kHeaderBytes);
  std::vector<std::string> times;
  for (std::size_t k = 1; k < lines.size(); ++k) times.push_back(first_cell(lines[k]));
  EXPECT_EQ(times, GetParam().times);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CadenceTest,
    ::testing::Values(
        Cadence{"5", "2", {"0.000000", "1.000000", "2.000000", "2.500000"}},
        Cadence{"4", "2", {"0.000000", "1.000000", "2.000000"}},
        Cadence{"3", "1", {"0.000000", "0.500000", "1.000000", "1.500000"}},
        Cadence{"5", "-2", {"0.000000", "1.000000", "2.000000", "2.500000"}},
        Cadence{"3", "10", {"0.000000", "1.500000"}},
        Cadence{"1", "1", {"0.000000", "0.500000"}},
        // an interval of 0: the only multiple of 0 is 0
        Cadence{"3", "0", {"0.000000", "1.500000"}},
        Cadence{"3", "-2147483648", {"0.000000", "1.500000"}},
        Cadence{"0", "0", {"0.000000"}}));

TEST_F(LibraryTest, SecondCallCarriesTheLastCurrentIntoItsFirstRow) {
  const std::vector<std::string> first = crlf_lines(run(kRealisticTable));
  const std::vector<std::string> second = crlf_lines(run(kRealisticTable));
  ASSERT_EQ(first.size(), second.size());
  ASSERT_GT(first.size(), 3u);
  const auto cells = [](const std::string& row) {
    std::vector<std::string> c;
    std::size_t start = 0, tab;
    while ((tab = row.find('\t', start)) != std::string::npos) {
      c.push_back(row.substr(start, tab - start));
      start = tab + 1;
    }
    c.push_back(row.substr(start));
    return c;
  };
  EXPECT_EQ(cells(first[1])[2], "0.000000");
  EXPECT_EQ(cells(second[1])[2], cells(first.back())[2]);
  EXPECT_NE(cells(second[1])[2], "0.000000");
  auto a = cells(first[1]), b = cells(second[1]);
  a[2] = b[2];
  EXPECT_EQ(a, b);
  for (std::size_t k = 2; k < first.size(); ++k) EXPECT_EQ(first[k], second[k]);
}

TEST_F(LibraryTest, RealisticRunGivesPinnedTable) {
  const std::string out = run(kRealisticTable);
  const std::vector<std::string> lines = crlf_lines(out);
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[1], "0.000000\t1.000000\t0.000000\t0.000000");
  EXPECT_EQ(lines[2], "0.010000\t0.536833\t1.138000\t-43.458000");
  EXPECT_EQ(lines.back(), "2.000000\t0.024295\t0.002000\t0.045333");
  EXPECT_EQ(out.size(), 7529u);
  EXPECT_EQ(fnv1a(out), 0xe711eaa09bdd316dULL);
}

TEST_F(LibraryTest, ProcessLocaleWithDecimalCommaChangesNothing) {
  const std::string reference = run(kRealisticTable);
  const char* const locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(locale, nullptr) << "the de_DE.UTF-8 locale is not installed (Debian's locales-all)";
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5") << "the locale did not take effect";
  const std::string in_locale = [&] {
    ScratchDir other;
    CurrentDir here(other.path());
    LoadedLibrary lib2(SERVOSIM_LIBRARY_PATH);
    write_bytes(other / "IN_FM.txt", kRealisticTable);
    lib2.main2_2();
    return read_bytes(other / "OUT_M.xls");
  }();
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(in_locale, reference);
}

// After a call, OUT_M.xls is that call's complete table or absent: a host
// that finds one never reads an earlier call's results as its own.
TEST_F(LibraryTest, MissingTableRemovesAnEarlierResultsTable) {
  run(kRealisticTable);
  fs::remove(dir / "IN_FM.txt");
  lib.main2_2();
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
  lib.main2_2();
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(LibraryTest, TableThatIsAFolderWritesNothing) {
  fs::create_directory(dir / "IN_FM.txt");
  lib.main2_2();
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
}

TEST_F(LibraryTest, ResultsTableThatCannotBeCreatedIsNoCrash) {
  fs::create_directory(dir / "OUT_M.xls");
  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  lib.main2_2();
  EXPECT_TRUE(fs::is_directory(dir / "OUT_M.xls"));
  EXPECT_TRUE(temporaries_of(dir / "OUT_M.xls").empty());
  // Nor does a folder go when the table cannot be read.
  fs::remove(dir / "IN_FM.txt");
  lib.main2_2();
  EXPECT_TRUE(fs::is_directory(dir / "OUT_M.xls"));
}

TEST_F(LibraryTest, ALinkNamedOutMIsReplacedNotWrittenThrough) {
  // The results table is written beside its name and renamed: a link of
  // that name, here to a device that refuses every write, is replaced.
  fs::create_symlink("/dev/full", dir / "OUT_M.xls");
  const std::string out = run(kRealisticTable);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "OUT_M.xls")));
  EXPECT_EQ(fnv1a(out), 0xe711eaa09bdd316dULL);
}

TEST_F(LibraryTest, RowsLongerThan255CharactersAreWrittenWhole) {
  // A displacement of 1e300 and a velocity of -1e300: each prints with
  // 301 integer digits.
  const std::string out = run(make_table(
      {"0", "0", "1", "1", "1", "0", "0", "0", "0", "1e300", "-1e300", "0.5", "0", "1"}));
  char y0[400], y1[400];
  std::snprintf(y0, sizeof y0, "%f", 1e300);
  std::snprintf(y1, sizeof y1, "%f", -1e300);
  const std::string row = std::string("0.000000\t") + y0 + "\t0.000000\t" + y1;
  ASSERT_GT(row.size(), 600u);
  EXPECT_EQ(out, kHeaderBytes + row + "\r\n");
}

// Faults of the file system and unusual tables: each call leaves its own
// complete results table or none; an earlier table stays only where it may
// not be written, and then the call changes nothing.

// What a forked child does before it calls main2_2.
struct ChildSetup {
  bool unprivileged = false;            // run as "nobody" when the tests run as root
  rlim_t file_size_limit = RLIM_INFINITY;  // bytes a file may grow to
};

// Calls main2_2 in a forked child, so that privileges and limits stay
// there. Fails the test unless the child set itself up and returned.
void call_in_child(const LoadedLibrary& lib, const ChildSetup& setup) {
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (setup.unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(10);
    if (setup.unprivileged && geteuid() == 0) _exit(11);
    if (setup.file_size_limit != RLIM_INFINITY) {
      // A write past the limit then fails with EFBIG instead of a signal.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{setup.file_size_limit, setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(12);
    }
    lib.main2_2();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "main2_2 ended the process by a signal";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not set itself up";
}

std::string current_of(const std::string& row) {
  const std::size_t a = row.find('\t'), b = row.find('\t', a + 1), c = row.find('\t', b + 1);
  return row.substr(b + 1, c - b - 1);
}

enum class Unreadable { folder, no_permission };

class UnreadableTableTest : public LibraryTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableTableTest, RemovesTheEarlierTableAndLeavesTheStateAsItWas) {
  const std::string before = run(kRealisticTable);
  if (GetParam() == Unreadable::folder) {
    fs::remove(dir / "IN_FM.txt");
    fs::create_directory(dir / "IN_FM.txt");
    lib.main2_2();
    fs::remove(dir / "IN_FM.txt");
  } else {
    // A different table that nobody may read, in a folder and over a results
    // table that anybody may write: had the table been read, the results
    // table would change.
    write_bytes(dir / "IN_FM.txt", simple_table("3", "1"));
    fs::permissions(dir / "IN_FM.txt", fs::perms::none);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "OUT_M.xls", fs::perms::all);
    call_in_child(lib, {.unprivileged = true});
    fs::permissions(dir / "IN_FM.txt", fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));

  // The state is as the earlier run left it: the next run starts from its
  // last current, as a second call does.
  const std::vector<std::string> earlier = crlf_lines(before);
  const std::vector<std::string> next = crlf_lines(run(kRealisticTable));
  ASSERT_GT(next.size(), 1u);
  EXPECT_EQ(current_of(next[1]), current_of(earlier.back()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableTableTest,
                         ::testing::Values(Unreadable::folder, Unreadable::no_permission),
                         [](const auto& info) {
                           return info.param == Unreadable::folder ? "Folder" : "NoReadPermission";
                         });

TEST_F(LibraryTest, ResultsFolderThatCannotBeWrittenGetsNoTable) {
  // As root the call runs as "nobody", whom the folder refuses as well.
  write_bytes(dir / "IN_FM.txt", kRealisticTable);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  call_in_child(lib, {.unprivileged = true});
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));

  // An earlier table that may not be written stays as it was.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
  const std::string before = run(kRealisticTable);
  fs::permissions(dir / "OUT_M.xls", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  call_in_child(lib, {.unprivileged = true});
  EXPECT_EQ(read_bytes(dir / "OUT_M.xls"), before);
}

TEST_F(LibraryTest, FileSystemFullPartWayRemovesTheIncompleteTable) {
  // A row every period of 20000: far more than the first write of the run,
  // so the limit stops the table part-way.
  const std::string table = make_table(
      {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001", "20000", "1"});
  const std::string whole = run(table);
  constexpr rlim_t kLimit = 100000;
  ASSERT_GT(whole.size(), 3 * kLimit);
  fs::remove(dir / "OUT_M.xls");
  call_in_child(lib, {.file_size_limit = kLimit});
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));

  // With room for it the same child writes the whole table.
  call_in_child(lib, {.file_size_limit = 2 * whole.size()});
  EXPECT_EQ(read_bytes(dir / "OUT_M.xls"), whole);
}

struct Unusual {
  const char* name;
  std::string table;
  std::vector<std::string> rows;  // the whole table after the header
};

class UnusualValuesTest : public LibraryTest, public ::testing::WithParamInterface<Unusual> {};

TEST_P(UnusualValuesTest, GiveACompleteTable) {
  const std::vector<std::string> lines = crlf_lines(run(GetParam().table));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0] + "\r\n", kHeaderBytes);
  const std::vector<std::string> rows(lines.begin() + 1, lines.end());
  EXPECT_EQ(rows, GetParam().rows);
}

// Zeros and non-finite values are no error: the run goes on and prints
// them. Every NaN prints as nan, whatever its sign.
// The simple loop with one value replaced: MODE OFS KF RES MASS FR KP KD I0 Y[0] Y[1] DT NSTEP NOUT.
std::string simple_with(int field, const std::string& value) {
  std::string v[14] = {"0", "0", "1", "0.5", "1", "0", "1", "0", "0", "1.5", "0", "0.5", "2", "1"};
  v[field] = value;
  return make_table(v);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusualValuesTest,
    ::testing::Values(
        Unusual{"ResZero", simple_with(3, "0"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.500000\tnan\tnan\tnan", "1.000000\tnan\tnan\tnan"}},
        Unusual{"MassZero", simple_with(4, "0"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.500000\t-inf\t-1.500000\t-inf", "1.000000\tnan\tnan\tnan"}},
        Unusual{"DtZero", simple_with(11, "0"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.000000\tnan\tnan\tnan", "0.000000\tnan\tnan\tnan"}},
        Unusual{"ResInfinite", simple_with(3, "inf"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.500000\tnan\tnan\tnan", "1.000000\tnan\tnan\tnan"}},
        Unusual{"MassNan", simple_with(4, "nan"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.500000\tnan\t-1.500000\tnan", "1.000000\tnan\tnan\tnan"}},
        Unusual{"DtInfinite", simple_with(11, "-inf"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "-inf\tnan\t-1.500000\tinf", "-inf\tnan\tnan\tnan"}},
        Unusual{"GainNan", simple_with(6, "nan"),
                {"0.000000\t1.500000\t0.000000\t0.000000", "0.500000\tnan\tnan\tnan", "1.000000\tnan\tnan\tnan"}},
        Unusual{"DisplacementInfinite", simple_with(9, "-infinity"),
                {"0.000000\t-inf\t0.000000\t0.000000", "0.500000\tnan\tnan\tnan", "1.000000\tnan\tnan\tnan"}},
        // Gains of 1e100 on a mass of 1e-100: rows far beyond 255
        // characters, then infinities, then NaNs.
        Unusual{"Diverging",
                make_table({"0", "0", "1e100", "1e-3", "1e-100", "0", "1e100", "0", "0", "1", "0", "0.5", "6", "1"}),
                {"0.000000\t1.000000\t0.000000\t0.000000",
                 "0.500000\t"
                 "-124999999999999987975383675928264246112277345764762892723729243696544569051465283024038207380001313690859124277156102399633768027007890691273283453787017025470666136335889153180093273631100086973840996225649639115145192600477990034162472756874016709858670594244281067704200640507225638061115564883968.000000"
                 "\t-10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.000000\t"
                 "-499999999999999951901534703713056984449109383059051570894916974786178276205861132096152829520005254763436497108624409598535072108031562765093133815148068101882664545343556612720373094524400347895363984902598556460580770401911960136649891027496066839434682376977124270816802562028902552244462259535872.000000",
                 "1.000000\tinf\tinf\tinf", "1.500000\tnan\tnan\tnan", "2.000000\tnan\tnan\tnan",
                 "2.500000\tnan\tnan\tnan", "3.000000\tnan\tnan\tnan"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servosim::testing
