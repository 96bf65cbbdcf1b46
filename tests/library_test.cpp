// The shared library as a host meets it: loaded at run time, main2_2 called
// with the working folder holding IN_FM.txt.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

// A private copy of the library, loaded on its own, so that every test
// starts from a freshly loaded, zero-filled state block.
class Library {
 public:
  explicit Library(const fs::path& dir) {
    copy_ = dir / "libservosim-under-test.so";
    fs::copy_file(SERVOSIM_LIBRARY_PATH, copy_);
    handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    main2_2_ = reinterpret_cast<void (*)()>(dlsym(handle_, "main2_2"));
    if (main2_2_ == nullptr) throw std::runtime_error("main2_2 not exported");
  }
  ~Library() { dlclose(handle_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void main2_2() const { main2_2_(); }

 private:
  fs::path copy_;
  void* handle_ = nullptr;
  void (*main2_2_)() = nullptr;
};

const std::string kHeader =
    "\x8E\x9E\x8A\xD4(s)\t\x95\xCF\x88\xCA(mm)\t\x90\xA7\x8C\xE4\x93\x64\x97\xAC(A)\t"
    "\x91\xAC\x93x(mm/s)\r\n";

// Splits a results table into its lines, each without its CR LF; fails the
// test if any line ends otherwise.
std::vector<std::string> lines_of(const std::string& table) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t lf = table.find('\n', start);
    EXPECT_NE(lf, std::string::npos) << "last line has no line end";
    if (lf == std::string::npos) break;
    EXPECT_TRUE(lf > start && table[lf - 1] == '\r') << "line without CR LF at byte " << lf;
    const std::size_t end = lf > start && table[lf - 1] == '\r' ? lf - 1 : lf;
    EXPECT_EQ(table.find('\r', start), end) << "stray CR in line";
    lines.push_back(table.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::string first_cell(const std::string& row) { return row.substr(0, row.find('\t')); }

// A loop with exact binary parameters: DT = 0.5 makes every row time exact.
std::string simple_table(const std::string& nstep, const std::string& nout) {
  return make_table({"0", "0", "1", "0.5", "1", "0", "1", "0", "0", "1.5", "0", "0.5", nstep, nout});
}

// A 1 mm step response with a 1 um encoder at 1 kHz, friction and a bias
// current, 2000 periods, a row every 10 periods.
const std::string kRealistic = make_table(
    {"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0", "0.001", "2000", "10"},
    "\r\n");

class LibraryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  CurrentDir cwd{dir.path()};
  Library lib{dir.path()};

  std::string run(const std::string& table) {
    write_bytes(dir / "IN_FM.txt", table);
    lib.main2_2();
    return read_bytes(dir / "OUT_M.xls");
  }
};

TEST_F(LibraryTest, NoPeriodsGivesHeaderAndOneRowOf78Bytes) {
  for (const char* nstep : {"0", "-5"}) {
    const std::string out = run(simple_table(nstep, "1"));
    EXPECT_EQ(out, kHeader + "0.000000\t1.500000\t0.000000\t0.000000\r\n");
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
  const std::vector<std::string> lines = lines_of(run(simple_table(GetParam().nstep, GetParam().nout)));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0] + "\r\n", kHeader);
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
  const std::vector<std::string> first = lines_of(run(kRealistic));
  const std::vector<std::string> second = lines_of(run(kRealistic));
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
  const std::string out = run(kRealistic);
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[1], "0.000000\t1.000000\t0.000000\t0.000000");
  EXPECT_EQ(lines[2], "0.010000\t0.536833\t1.138000\t-43.458000");
  EXPECT_EQ(lines.back(), "2.000000\t0.024295\t0.002000\t0.045333");
  EXPECT_EQ(out.size(), 7529u);
  EXPECT_EQ(fnv1a(out), 0xe711eaa09bdd316dULL);
}

TEST_F(LibraryTest, ProcessLocaleWithDecimalCommaChangesNothing) {
  const std::string reference = run(kRealistic);
  const char* const locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(locale, nullptr) << "the de_DE.UTF-8 locale is not installed (Debian's locales-all)";
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5") << "the locale did not take effect";
  const std::string in_locale = [&] {
    ScratchDir other;
    CurrentDir here(other.path());
    Library lib2(other.path());
    write_bytes(other / "IN_FM.txt", kRealistic);
    lib2.main2_2();
    return read_bytes(other / "OUT_M.xls");
  }();
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(in_locale, reference);
}

TEST_F(LibraryTest, MissingTableLeavesAnEarlierResultsTableAsItWas) {
  const std::string before = run(kRealistic);
  fs::remove(dir / "IN_FM.txt");
  lib.main2_2();
  EXPECT_EQ(read_bytes(dir / "OUT_M.xls"), before);

  fs::remove(dir / "OUT_M.xls");
  lib.main2_2();
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
}

TEST_F(LibraryTest, TableThatIsAFolderWritesNothing) {
  fs::create_directory(dir / "IN_FM.txt");
  lib.main2_2();
  EXPECT_FALSE(fs::exists(dir / "OUT_M.xls"));
}

TEST_F(LibraryTest, ResultsTableThatCannotBeCreatedIsNoCrash) {
  fs::create_directory(dir / "OUT_M.xls");
  write_bytes(dir / "IN_FM.txt", kRealistic);
  lib.main2_2();
  EXPECT_TRUE(fs::is_directory(dir / "OUT_M.xls"));
}

TEST_F(LibraryTest, WriteFailingPartWayRemovesTheIncompleteTable) {
  // The results table leads to a device that refuses every write.
  fs::create_symlink("/dev/full", dir / "OUT_M.xls");
  write_bytes(dir / "IN_FM.txt", kRealistic);
  lib.main2_2();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "OUT_M.xls")));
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
  EXPECT_EQ(out, kHeader + row + "\r\n");
}

}  // namespace
}  // namespace servosim::testing
