// A study in shards as a user meets it: shards put together by sweep merge
// give the bytes of the whole sweep; every piece that does not belong is
// refused with nothing written; --shard auto reads each batch system's
// index; --skip-done; a shard stopped part-way leaves nothing complete.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

namespace fs = std::filesystem;

// The build must define this macro, and SERVOSIM_CLI_PATH below, as paths.
const fs::path kExamples = SERVOSIM_EXAMPLES_DIR;

// The variables --shard auto reads: removed in every run, so that a test
// run inside an array job sees only what a test sets.
const char* const kEngineVariables[] = {"SLURM_ARRAY_TASK_ID",    "SLURM_ARRAY_TASK_MIN",      "SLURM_ARRAY_TASK_MAX",
                                        "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP",     "JOB_COMPLETION_INDEX",
                                        "AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE"};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the command line program as a child and returns its exit status and what it wrote to stdout
// and stderr. The setup is taken by value, so that the entries added here do not reach the
// caller's copy.
Outcome servosim(const std::vector<std::string>& args, const Environment& set = {}, ChildSetup setup = {}) {
  for (const char* name : kEngineVariables) setup.environment.emplace_back(name, std::nullopt);
  // These entries come after the removals above, so that a variable both removed and set ends up
  // set.
  for (const auto& [name, value] : set) setup.environment.emplace_back(name, value);
  return run_child(SERVOSIM_CLI_PATH, args, setup);
}

// The set puts the names in sorted order, which directory_iterator does not promise, so the result
// can be compared with a literal list. Folders count as well, such as base, but nothing inside
// them does.
std::vector<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// Shards are numbered from 0: shard 1 of 4 of s.csv is s.csv.shard-1-of-4, and the last is 3 of 4.
std::string shard_name(const std::string& results, int k, int n) {
  return results + ".shard-" + std::to_string(k) + "-of-" + std::to_string(n);
}

// The value of a header line "key: value" of a shard file.
std::string header_value(const std::string& bytes, const std::string& key) {
  // The line end in front ties the key to the start of a line, so that it cannot match inside
  // another key or a value. The first line of the file has none before it and is not found.
  const std::size_t at = bytes.find("\r\n" + key + ": ");
  // A missing key gives an empty string, on which std::stoi throws, so a caller that reads a
  // number fails its test.
  if (at == std::string::npos) return {};
  // The 4 is the line end before the key and the colon and space after it: for "rows" the value
  // starts 8 characters after the match.
  const std::size_t start = at + key.size() + 4;
  return bytes.substr(start, bytes.find("\r\n", start) - start);
}

// The limit-cycle example as the base table of the studies.
fs::path base_in(const fs::path& dir) {
  // Can be called again for the same folder: create_directories accepts an existing one, and the
  // copy is skipped when the table is there, as copy_file would throw. It returns the folder, not
  // the table, since that is what sweep takes.
  fs::create_directories(dir / "base");
  if (!fs::exists(dir / "base" / "IN_FM.txt"))
    fs::copy_file(kExamples / "limit-cycle" / "IN_FM.txt", dir / "base" / "IN_FM.txt");
  return dir / "base";
}

// 40 cases, with run lengths that differ fourfold; and 23 random ones.
const std::vector<std::string> kGrid = {"--vary", "OFS=0:200:5", "--vary", "KD=0.005:0.5:4:log", "--vary",
                                        "NSTEP=500,2000"};
// The fixed seed matters: each shard is a process of its own and must draw the same 23 cases as
// the whole sweep, or the merged bytes could not match.
const std::vector<std::string> kRandom = {"--vary", "FR=uniform(50,150)", "--vary", "KP=normal(2,0.3)",
                                          "--samples", "23", "--seed", "5"};

// Builds the arguments of a sweep in the order base table, study, results, extras. The extras,
// such as --shard, come last, so that the whole sweep and its shards differ in nothing else.
std::vector<std::string> sweep_args(const fs::path& base, const std::vector<std::string>& study, const fs::path& out,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"sweep", base.string()};
  args.insert(args.end(), study.begin(), study.end());
  args.insert(args.end(), {"-o", out.string()});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------------------
// Shards merged: the bytes of the whole sweep

struct Split {
  const char* name;
  // Points to kGrid or kRandom, which live as long as the program; a case holds no copy.
  const std::vector<std::string>* study;
  // Must agree with the study: it is not worked out from the arguments, and the totals, the
  // balance and the messages are checked against it.
  int cases;
  int shards;
  bool by_folder;  // merge the folder, else the files named, last first
};

class ShardAndMergeTest : public ::testing::TestWithParam<Split> {
 protected:
  // GoogleTest builds a new fixture for every case, so each split starts in a folder of its own.
  ScratchDir dir;
};

// Runs the study once whole as the reference, then shard by shard, and merges the shards. Along
// the way it adds up the rows that each shard's header claims, so a case lost or done twice shows
// in the total before the bytes are compared.
TEST_P(ShardAndMergeTest, MergedBytesAreTheWholeSweepsAndShardsBalanced) {
  const Split& s = GetParam();
  const fs::path base = base_in(dir.path()), whole = dir / "whole.csv", shards = dir / "shards";
  fs::create_directory(shards);
  ASSERT_EQ(servosim(sweep_args(base, *s.study, whole)).status, 0);

  const std::string results = (shards / "study.csv").string();
  std::vector<std::string> files;
  // The smallest starts at the largest possible count and the largest at 0, so the first shard
  // sets both.
  int smallest = s.cases, largest = 0, total = 0;
  for (int k = 0; k < s.shards; ++k) {
    // Shards 0, 1 and 2 run with 1, 2 and 3 jobs, and so on in turn, so that the bytes are shown
    // not to depend on the number of jobs.
    const Outcome o = servosim(sweep_args(base, *s.study, results,
                                          {"--shard", std::to_string(k) + "/" + std::to_string(s.shards), "--jobs",
                                           std::to_string(1 + k % 3)}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string file = shard_name(results, k, s.shards);
    const std::string bytes = read_bytes(file);
    const int rows = std::stoi(header_value(bytes, "rows"));
    // Looking for the text backwards from position 0 can match only at the start, so this is a
    // prefix test. What follows " in " is left unchecked.
    EXPECT_EQ(o.out.rfind("shard " + std::to_string(k) + " of " + std::to_string(s.shards) + ": " +
                              std::to_string(rows) + " of " + std::to_string(s.cases) + " cases written to " + file +
                              " in ",
                          0),
              0u)
        << o.out;
    smallest = std::min(smallest, rows);
    largest = std::max(largest, rows);
    total += rows;
    files.insert(files.begin(), file);
  }
  EXPECT_EQ(total, s.cases);
  // The shares may differ by one case at most. 40 cases in 3 shards must give 13, 13 and 14 in
  // some order; in 7 shards, five have 6 and two have 5.
  EXPECT_LE(largest - smallest, 1) << "cases per shard from " << smallest << " to " << largest;

  const fs::path merged = dir / "merged.csv";
  std::vector<std::string> args = {"sweep", "merge", "-o", merged.string()};
  if (s.by_folder)
    args.push_back(shards.string());
  else
    args.insert(args.end(), files.begin(), files.end());
  const Outcome o = servosim(args);
  ASSERT_EQ(o.status, 0) << o.err;
  // One shard takes the singular in the message, which the OneShard case covers.
  EXPECT_EQ(o.out, std::to_string(s.cases) + " cases from " + std::to_string(s.shards) +
                       (s.shards == 1 ? " shard" : " shards") + " written to " + merged.string() + "\n");
  EXPECT_EQ(read_bytes(merged), read_bytes(whole));
}

// The grid has 5 offsets, 4 values of KD and 2 run lengths, which make 40 cases. The splits cover
// one shard, an even split, uneven ones and as many shards as cases, given to merge as a folder or
// as files in reverse order.
INSTANTIATE_TEST_SUITE_P(Splits, ShardAndMergeTest,
                         ::testing::Values(Split{"OneShard", &kGrid, 40, 1, true}, Split{"Two", &kGrid, 40, 2, false},
                                           Split{"ThreeNotDividing40", &kGrid, 40, 3, true},
                                           Split{"SevenNotDividing40", &kGrid, 40, 7, false},
                                           Split{"FourOf23Random", &kRandom, 23, 4, true},
                                           Split{"AShardACase", &kRandom, 23, 23, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without -o, merge writes the results the shards are named for, as the
// sweep without --shard would; a name that is no CSV's, or shards not named
// as shards, are refused with nothing written.
TEST(SweepMerge, WithoutOutputWritesTheResultsTheShardsAreNamedFor) {
  ScratchDir dir;
  const fs::path base = base_in(dir.path()), shards = dir / "shards";
  fs::create_directory(shards);
  ASSERT_EQ(servosim(sweep_args(base, kGrid, dir / "whole.csv")).status, 0);
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(servosim(sweep_args(base, kGrid, shards / "study.csv", {"--shard", std::to_string(k) + "/3"})).status, 0);
  // The shards are given first as their folder, then file by file in the order 2, 0, 1. Both must
  // lead to the same name for the results and the same bytes.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{shards.string()},
        {shard_name((shards / "study.csv").string(), 2, 3), shard_name((shards / "study.csv").string(), 0, 3),
         shard_name((shards / "study.csv").string(), 1, 3)}}) {
    // Clears the results of the round before, so that the checks below can only see what this
    // merge wrote. In the first round there is nothing to remove, which fs::remove does not treat
    // as an error.
    fs::remove(shards / "study.csv");
    std::vector<std::string> args = {"sweep", "merge"};
    args.insert(args.end(), pieces.begin(), pieces.end());
    const Outcome o = servosim(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "40 cases from 3 shards written to " + (shards / "study.csv").string() + "\n");
    EXPECT_EQ(read_bytes(shards / "study.csv"), read_bytes(dir / "whole.csv"));
  }
  // The shards are complete here, so the ending of the name is the only ground for refusing.
  const Outcome xlsx = servosim({"sweep", "merge", "-o", (dir / "s.xlsx").string(), shards.string()});
  EXPECT_EQ(xlsx.status, 1);
  EXPECT_EQ(xlsx.err, "servosim: " + (dir / "s.xlsx").string() +
                          ": the results are CSV, not .xlsx: give a name ending in .csv (Excel and LibreOffice open "
                          "it)\n");
  EXPECT_FALSE(fs::exists(dir / "s.xlsx"));
  // Without -o the name of the results is the shard's name up to .shard-K-of-N. This file has no
  // such ending, and there is nothing to derive a name from.
  const Outcome unnamed = servosim({"sweep", "merge", (dir / "whole.csv").string()});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_EQ(unnamed.err, "servosim: " + (dir / "whole.csv").string() +
                             ": not named as a shard file (FILE.shard-K-of-N), so it names no results: give them "
                             "with -o FILE\n");
}

// ---------------------------------------------------------------------------
// Pieces that do not make the study: one line each, exit 1, nothing written

// The 4 shards of the 40-case grid in good/, a shard of the same grid with
// --band 2 in other/, a shard of 3 in three/, shard 0 of 40 in forty/, shard 3
// of 10^8 of a study of 10^8 cases in huge/,
// the whole results whole.csv.
using Prepare = std::function<std::vector<std::string>(const fs::path&)>;

// One way for a merge to be refused. The folder of a test is known only once it runs, so the
// arguments and the lines write it as {d}, which the test replaces through in().
struct MergeFailure {
  const char* name;
  Prepare prepare;                 // changes the copy of the pieces, returns merge's arguments
  std::vector<std::string> lines;  // on stderr, each after "servosim: "
};

class MergeFailureTest : public ::testing::TestWithParam<MergeFailure> {
 protected:
  // Makes the pieces once for the whole suite, as each takes a run of the program. The tests
  // change only copies of them, so their order does not matter.
  static void SetUpTestSuite() {
    made_ = std::make_unique<ScratchDir>();
    const fs::path d = made_->path(), base = base_in(d);
    for (const char* folder : {"good", "other", "three", "forty", "huge"}) fs::create_directory(d / folder);
    // An assertion that fails in a lambda leaves only the lambda: the failure is recorded and the
    // set-up goes on with the next piece.
    auto run = [&](const std::vector<std::string>& args) {
      const Outcome o = servosim(args);
      ASSERT_EQ(o.status, 0) << o.err;
    };
    for (int k = 0; k < 4; ++k)
      run(sweep_args(base, kGrid, d / "good" / "s.csv", {"--shard", std::to_string(k) + "/4"}));
    // Fits the split of good/ by its number, 3 of 4, and differs in the band alone, so only the
    // study recorded in the header can give it away.
    run(sweep_args(base, kGrid, d / "other" / "s.csv", {"--shard", "3/4", "--band", "2"}));
    run(sweep_args(base, kGrid, d / "three" / "s.csv", {"--shard", "0/3"}));
    // One shard for each of the 40 cases, so this file holds a single row and 39 shards are
    // missing.
    run(sweep_args(base, kGrid, d / "forty" / "s.csv", {"--shard", "0/40"}));
    // Shard 3 of 10^8 of a study of 10^8 cases (one case: a shard names at
    // most as many shards as its study has cases).
    run({"sweep", base.string(), "--vary", "KP=1:2:10000", "--vary", "KD=0.01:0.02:10000", "--vary", "NSTEP=10",
         "-o", (d / "huge" / "s.csv").string(), "--shard", "3/100000000"});
    run(sweep_args(base, kGrid, d / "whole.csv"));
  }
  // Destroys the folder object when the suite ends, rather than with the static objects at program
  // exit.
  static void TearDownTestSuite() { made_.reset(); }
  static std::unique_ptr<ScratchDir> made_;
  ScratchDir dir;
};
// A static member that is not inline needs this definition outside the class.
std::unique_ptr<ScratchDir> MergeFailureTest::made_;

// {d} in a text is the test's folder.
std::string in(const fs::path& d, std::string text) {
  // Replaces every {d}, as a message may name two files. Each search starts again from the front,
  // so the loop ends only because the folder's path does not itself contain {d}.
  for (std::size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, d.string());
  return text;
}

// Copies the pieces, lets the case change the copy, merges, and compares the whole of stderr, so
// that an extra line or another order fails as well. The output is named with -o in every case, so
// no refusal comes from a missing name.
TEST_P(MergeFailureTest, OneLineEachExit1NothingWritten) {
  const auto& [name, prepare, lines] = GetParam();
  (void)name;
  fs::copy(made_->path(), dir.path(), fs::copy_options::recursive);
  std::vector<std::string> args = {"sweep", "merge", "-o", (dir / "merged.csv").string()};
  for (const std::string& a : prepare(dir.path())) args.push_back(in(dir.path(), a));
  // Taken after prepare has run, since a case may add a folder of its own, which is not the
  // merge's doing.
  const std::vector<std::string> before = names_in(dir.path());
  const Outcome o = servosim(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::string expected;
  for (const std::string& line : lines) expected += "servosim: " + in(dir.path(), line) + "\n";
  EXPECT_EQ(o.err, expected);
  EXPECT_EQ(names_in(dir.path()), before);  // neither merged.csv nor its temporary file
}

// Shard files of good/ by number, as arguments.
std::vector<std::string> good(std::initializer_list<int> shards) {
  // The names keep {d} in them; the test replaces it when it puts the arguments together.
  std::vector<std::string> files;
  for (const int k : shards) files.push_back(shard_name("{d}/good/s.csv", k, 4));
  return files;
}

// Replaces good/'s shard 1 with what `edit` makes of it.
void cut_shard_1(const fs::path& d, const std::function<std::string(const std::string&)>& edit) {
  // Works on the test's own copy, so the pieces shared by the suite stay whole. The edit gets all
  // the bytes of the file, and what it returns replaces them.
  const fs::path file = d / "good" / "s.csv.shard-1-of-4";
  write_bytes(file, edit(read_bytes(file)));
}

// Returns the position just past the nth line end counted from `from`, or `from` itself for n = 0.
// The text must hold that many: a failed find gives npos, and adding 2 to that wraps round to 1.
std::size_t nth_line_end(const std::string& bytes, int n, std::size_t from = 0) {
  std::size_t at = from;
  for (int k = 0; k < n; ++k) at = bytes.find("\r\n", at) + 2;
  return at;
}

// Each of the 4 shards holds 10 of the 40 cases, so one missing shard leaves out 10 and three
// leave out 30. A shard whose header can be read is reported for its damage alone; one refused for
// its header, or for being of another study, also counts as missing and adds a second line.
INSTANTIATE_TEST_SUITE_P(
    Pieces, MergeFailureTest,
    ::testing::Values(
        MergeFailure{"MissingShard", Prepare([](const fs::path&) { return good({0, 1, 3}); }),
                        std::vector<std::string>{"shard 2 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"MissingShards", Prepare([](const fs::path&) { return good({1}); }),
                        std::vector<std::string>{"shards 0, 2 and 3 of 4 are missing (30 of the 40 cases)"}},
        MergeFailure{"ACaseTwice",
                        Prepare([](const fs::path& d) {
                          // The copy keeps its file name and lies in another folder, so the same
                          // shard comes in by two paths. The message lists its ten cases, which
                          // are spread over the study and not a block of neighbours.
                          fs::create_directory(d / "copy");
                          fs::copy_file(d / "good" / "s.csv.shard-2-of-4", d / "copy" / "s.csv.shard-2-of-4");
                          return std::vector<std::string>{"{d}/good", "{d}/copy/s.csv.shard-2-of-4"};
                        }),
                        std::vector<std::string>{"{d}/copy/s.csv.shard-2-of-4: shard 2 of 4 a second time (as "
                                                 "{d}/good/s.csv.shard-2-of-4): cases 2, 4, 10, 15, 17, 22, 24, 29, 35 and 36 "
                                                 "would be there twice"}},
        // Listed and counted without a pass over every shard of the split.
        MergeFailure{"OneShardOfAHundredMillion",
                        Prepare([](const fs::path&) { return std::vector<std::string>{"{d}/huge"}; }),
                        std::vector<std::string>{"shards 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 and "
                                                 "99999983 more of 100000000 are missing (99999999 of the 100000000 "
                                                 "cases)"}},
        MergeFailure{"TwoStudies",
                        Prepare([](const fs::path&) {
                          // Numbers 0 to 3 are all present, but the last comes from the study with
                          // the other band. It is refused, and shard 3 of this study is then
                          // missing.
                          std::vector<std::string> files = good({0, 1, 2});
                          files.push_back("{d}/other/s.csv.shard-3-of-4");
                          return files;
                        }),
                        std::vector<std::string>{"{d}/other/s.csv.shard-3-of-4: of another study than "
                                                 "{d}/good/s.csv.shard-0-of-4: \"band: 2\", not \"band: 1\"",
                                                 "shard 3 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"ShardsOfAnotherSplit",
                        Prepare([](const fs::path&) {
                          // The four shards would make the study by themselves; one piece from
                          // another split still stops the merge, with no line about missing
                          // shards.
                          std::vector<std::string> files = good({0, 1, 2, 3});
                          files.push_back("{d}/three/s.csv.shard-0-of-3");
                          return files;
                        }),
                        std::vector<std::string>{"{d}/three/s.csv.shard-0-of-3: shard 0 of 3, but "
                                                 "{d}/good/s.csv.shard-0-of-4 is shard 0 of 4: shards of one split "
                                                 "only"}},
        MergeFailure{"TruncatedInItsRows",
                        Prepare([](const fs::path& d) {
                          // The header (16 lines), 3 rows and half of the 4th.
                          cut_shard_1(d, [](const std::string& b) {
                            // The 16 header lines and 3 rows end at the 19th line end.
                            const std::size_t three = nth_line_end(b, 19);
                            // Keeps half the length of the fourth row. The cut row does not count,
                            // so the message speaks of 3 rows.
                            return b.substr(0, three + (nth_line_end(b, 1, three) - three) / 2);
                          });
                          return good({0, 1, 2, 3});
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: truncated: it ends after 3 of its 10 "
                                                 "rows (not a complete shard)"}},
        MergeFailure{"TruncatedBeforeItsLastLine",
                        Prepare([](const fs::path& d) {
                          // Keeps the 5 characters of "end: " and 2 more, so all the rows are
                          // there and only the last line is cut short.
                          cut_shard_1(d, [](const std::string& b) { return b.substr(0, b.rfind("end: ") + 7); });
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: truncated: its last line (\"end: "
                                                 "sha256 ...\") is missing (not a complete shard)"}},
        MergeFailure{"AByteChanged",
                        Prepare([](const fs::path& d) {
                          cut_shard_1(d, [](const std::string& b) {
                            std::string changed = b;
                            const std::size_t at = b.rfind(",1,\r\n");  // a finite run's last metrics
                            // Changes one digit for another, so the length, the lines and the
                            // number of fields stay as they were and only the checksum can tell.
                            changed[at + 1] = '0';
                            return changed;
                          });
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: damaged: its bytes do not match the "
                                                 "SHA-256 of its last line"}},
        MergeFailure{"TheResultsInsteadOfAShard",
                        Prepare([](const fs::path&) {
                          // All four shards are given, so the one line expected is about the
                          // results file, which fails on its first line.
                          std::vector<std::string> files = good({0, 1, 2, 3});
                          files.push_back("{d}/whole.csv");
                          return files;
                        }),
                        std::vector<std::string>{"{d}/whole.csv: not a shard file of servosim sweep (its first line "
                                                 "is not \"servosim sweep shard\")"}},
        MergeFailure{"AStoppedShardsTemporaryFile",
                        Prepare([](const fs::path& d) {
                          // What a shard killed while writing leaves: no shard
                          // file, only the temporary one.
                          fs::rename(d / "good" / "s.csv.shard-2-of-4", d / "good" / "s.csv.shard-2-of-4.3039-0.tmp");
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"shard 2 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"AFolderWithoutShards",
                        Prepare([](const fs::path& d) {
                          // An empty folder is refused although good/ beside it would be enough
                          // for the whole study.
                          fs::create_directory(d / "empty");
                          return std::vector<std::string>{"{d}/empty", "{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/empty: no shard files in this folder (names that end in "
                                                 ".shard-K-of-N)"}},
        // Memory and messages bounded by the pieces given: a few missing
        // shards named and the rest counted; N at most the cases; a line
        // past the cap refused unread; damaged bytes escaped.
        MergeFailure{"MostShardsMissing", Prepare([](const fs::path&) { return std::vector<std::string>{"{d}/forty"}; }),
                        std::vector<std::string>{"shards 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 and 23 "
                                                 "more of 40 are missing (39 of the 40 cases)"}},
        MergeFailure{"MoreShardsThanCases",
                        Prepare([](const fs::path& d) {
                          cut_shard_1(d, [](const std::string& b) {
                            std::string changed = b;
                            // The line end in the search text stops it from matching a longer
                            // number that begins with 4.
                            const std::size_t at = b.find("shard: 1 of 4\r\n");
                            // Replaces the 13 characters of "shard: 1 of 4" and keeps the line
                            // end. The checksum no longer fits either, but the line expected is
                            // about the header, so the count is refused on its own account.
                            return changed.replace(at, 13, "shard: 1 of 1000000000000");
                          });
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: damaged: its line \"shard: 1 of "
                                                 "1000000000000\" names more shards than the study's 40 cases",
                                                 "shard 1 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"ALineBeyondTheCap",
                        Prepare([](const fs::path& d) {
                          cut_shard_1(d, [](const std::string&) {
                            // The first line is the right one, so the file passes as a shard file
                            // and the second line is what stops it: 4 MiB is 4194304 bytes, and it
                            // has one more.
                            return "servosim sweep shard\r\n" + std::string((std::size_t{4} << 20) + 1, 'x');
                          });
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: damaged: a line longer than 4 MiB (no "
                                                 "shard file has one)",
                                                 "shard 1 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"DamagedBytesEscaped",
                        Prepare([](const fs::path& d) {
                          cut_shard_1(d, [](const std::string& b) {
                            std::string changed = b;
                            const std::size_t at = b.find("rows: 10\r\n");
                            // Replaces the 8 characters of "rows: 10". The lone carriage return
                            // does not end a line, so the message shows the text up to the real
                            // line end, with control bytes, the quote and the byte 0xFF escaped.
                            // Written raw, the escape sequence would clear the screen of a
                            // terminal.
                            return changed.replace(at, 8, "rows: 1\r0\x1b[2J\"\xff");
                          });
                          return std::vector<std::string>{"{d}/good"};
                        }),
                        std::vector<std::string>{"{d}/good/s.csv.shard-1-of-4: damaged: its line \"rows: "
                                                 "1\\x0D0\\x1B[2J\\\"\\xFF\" is not the number of rows of shard 1 of 4 of "
                                                 "40 cases",
                                                 "shard 1 of 4 is missing (10 of the 40 cases)"}},
        MergeFailure{"NoSuchFile", Prepare([](const fs::path&) { return std::vector<std::string>{"{d}/nothing"}; }),
                        std::vector<std::string>{"{d}/nothing: no such shard file or folder"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --shard auto

struct Auto {
  const char* name;
  Environment environment;
  std::vector<std::string> args;  // after the study
  // For a case that succeeds it must begin with "shard K of N (", as the test takes the numbers
  // from it to name the file it expects. For a refusal it is the complete line.
  std::string said;               // the start of stdout, or the line on stderr after "servosim: "
  bool ok;
};

class ShardAutoTest : public ::testing::TestWithParam<Auto> {
 protected:
  ScratchDir dir;
};

// Runs one shard of a study of 10 cases with the variables of a batch system set. A case that
// succeeds must name the right shard and leave its file alone beside the base table; a refusal
// must say why and leave nothing.
TEST_P(ShardAutoTest, TakesTheIndexOfEachBatchSystemOrSaysWhyNot) {
  const Auto& a = GetParam();
  const fs::path base = base_in(dir.path());
  std::vector<std::string> more = {"--shard", "auto"};
  more.insert(more.end(), a.args.begin(), a.args.end());
  const Outcome o = servosim(sweep_args(base, {"--vary", "KD=0.01:0.1:10"}, dir / "r.csv", more), a.environment);
  if (a.ok) {
    ASSERT_EQ(o.status, 0) << o.err;
    // Only the start is compared, since the path and what comes after it differ from run to run.
    EXPECT_EQ(o.out.substr(0, a.said.size()), a.said) << o.out;
    const std::string shard = a.said.substr(0, a.said.find(" ("));  // "shard K of N"
    // From "shard 1 of 4" this drops the 6 characters of "shard " and reads up to " of ", giving
    // 1, then takes what follows those 4 characters, giving 4.
    const std::string k = shard.substr(6, shard.find(" of ") - 6), n = shard.substr(shard.find(" of ") + 4);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"base", "r.csv.shard-" + k + "-of-" + n}));
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "servosim: " + a.said + "\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"base"});
  }
}

// The indices run from 4 to 7, so the shard is the distance from the lowest: 5 - 4 = 1, of 4.
const Environment kSlurm4 = {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_MIN", "4"},
                             {"SLURM_ARRAY_TASK_MAX", "7"}, {"SLURM_ARRAY_TASK_COUNT", "4"},
                             {"SLURM_ARRAY_TASK_STEP", "1"}};
// Lowest and highest index are both 2 and the count is 1. Taken as a range this would be shard 0
// of 1, the whole study, so it is refused unless --shards gives the number; the index 2 is then
// the shard itself.
const Environment kSlurmAlone = {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "2"},
                                 {"SLURM_ARRAY_TASK_MAX", "2"}, {"SLURM_ARRAY_TASK_COUNT", "1"},
                                 {"SLURM_ARRAY_TASK_STEP", "1"}};

// With a step, the distance is divided by it: (7 - 1) / 2 = 3, of 4. Indices 1 to 6 in steps of 1
// would be 6 tasks, so a count of 3 shows a list with gaps. With --shards nothing is subtracted
// from the index, so index 4 of --shards 4 lies outside 0 to 3. Of 10 cases in 3 shards, shard 2
// has 4, so the odd case does not always go to the lowest shard.
INSTANTIATE_TEST_SUITE_P(
    Engines, ShardAutoTest,
    ::testing::Values(
        Auto{"SlurmArray", kSlurm4, {}, "shard 1 of 4 (SLURM_ARRAY_TASK_ID 5): 3 of 10 cases written to ", true},
        Auto{"SlurmArrayWithAStep",
             {{"SLURM_ARRAY_TASK_ID", "7"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "7"},
              {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_STEP", "2"}},
             {},
             "shard 3 of 4 (SLURM_ARRAY_TASK_ID 7): ",
             true},
        Auto{"SlurmTaskSubmittedAgainAloneWithShards", kSlurmAlone, {"--shards", "4"},
             "shard 2 of 4 (SLURM_ARRAY_TASK_ID 2): ", true},
        Auto{"SlurmTaskSubmittedAgainAlone", kSlurmAlone, {},
             "--shard auto: the array has one task (SLURM_ARRAY_TASK_ID 2, SLURM_ARRAY_TASK_COUNT 1), as a task "
             "submitted again alone has: give --shards N (the index is then the shard) or --shard K/N",
             false},
        Auto{"SlurmArrayOfAList",
             {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "6"},
              {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_STEP", "1"}},
             {},
             "--shard auto: the array's indices (SLURM_ARRAY_TASK_MIN 1, SLURM_ARRAY_TASK_MAX 6, "
             "SLURM_ARRAY_TASK_STEP 1, SLURM_ARRAY_TASK_COUNT 3) are no evenly spaced range: give --shards N (the "
             "index is then the shard)",
             false},
        Auto{"SlurmWithoutTheArraysSize", {{"SLURM_ARRAY_TASK_ID", "1"}}, {},
             "--shard auto: SLURM_ARRAY_TASK_MIN is not set", false},
        Auto{"SlurmIndexNotANumber", {{"SLURM_ARRAY_TASK_ID", "1a"}}, {},
             "--shard auto: SLURM_ARRAY_TASK_ID is \"1a\", not a whole number", false},
        Auto{"SlurmIndexBeyondTheShards", {{"SLURM_ARRAY_TASK_ID", "4"}}, {"--shards", "4"},
             "--shard auto: SLURM_ARRAY_TASK_ID 4 is not one of the shards 0 to 3 of --shards 4", false},
        Auto{"Kubernetes", {{"JOB_COMPLETION_INDEX", "2"}}, {"--shards", "3"},
             "shard 2 of 3 (JOB_COMPLETION_INDEX 2): 4 of 10 cases written to ", true},
        Auto{"KubernetesWithoutShards", {{"JOB_COMPLETION_INDEX", "2"}}, {},
             "--shard auto: JOB_COMPLETION_INDEX (a Kubernetes Indexed Job) gives the index but not the number of "
             "shards: give --shards N",
             false},
        Auto{"KubernetesIndexBeyondTheShards", {{"JOB_COMPLETION_INDEX", "3"}}, {"--shards", "3"},
             "--shard auto: JOB_COMPLETION_INDEX 3 is not one of the shards 0 to 2 of --shards 3", false},
        Auto{"AwsBatch", {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "5"}}, {"--shards", "5"},
             "shard 0 of 5 (AWS_BATCH_JOB_ARRAY_INDEX 0): 2 of 10 cases written to ", true},
        Auto{"AwsBatchWithoutShards", {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}}, {},
             "--shard auto: AWS_BATCH_JOB_ARRAY_INDEX (an AWS Batch array job) gives the index but not the number "
             "of shards: give --shards N",
             false},
        Auto{"AwsBatchOfAnotherSize", {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "5"}},
             {"--shards", "4"}, "--shards 4: the array job has 5 tasks (AWS_BATCH_JOB_ARRAY_SIZE)", false},
        Auto{"AwsBatchIndexBeyondTheShards", {{"AWS_BATCH_JOB_ARRAY_INDEX", "5"}}, {"--shards", "5"},
             "--shard auto: AWS_BATCH_JOB_ARRAY_INDEX 5 is not one of the shards 0 to 4 of --shards 5", false},
        Auto{"NoBatchSystem", {}, {},
             "--shard auto: no array index in the environment (SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX or "
             "AWS_BATCH_JOB_ARRAY_INDEX): outside an array job, give --shard K/N",
             false},
        Auto{"TwoBatchSystems", {{"SLURM_ARRAY_TASK_ID", "1"}, {"JOB_COMPLETION_INDEX", "1"}}, {"--shards", "2"},
             "--shard auto: SLURM_ARRAY_TASK_ID and JOB_COMPLETION_INDEX are both set: give --shard K/N", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Runs again

// --skip-done leaves a complete shard file of the study alone and runs a
// shard again whose file is cut short or of another study.
TEST(SkipDone, LeavesACompleteShardAloneAndRunsAnyOtherAgain) {
  ScratchDir dir;
  const fs::path base = base_in(dir.path()), results = dir / "r.csv";
  const fs::path file = shard_name(results.string(), 1, 4);
  const std::vector<std::string> shard = {"--shard", "1/4", "--skip-done"};
  // There is no file yet, so --skip-done has nothing to skip and the shard runs as usual.
  ASSERT_EQ(servosim(sweep_args(base, kGrid, results, shard)).status, 0);
  const std::string bytes = read_bytes(file);
  // A time an hour back makes a rewrite visible: even a file written again with the same bytes
  // would get a new time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);

  fs::last_write_time(file, old);
  Outcome o = servosim(sweep_args(base, kGrid, results, shard));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "shard 1 of 4: " + file.string() + " is complete already: left alone (--skip-done)\n");
  EXPECT_EQ(fs::last_write_time(file), old);

  // Dropping the last byte alone, half of the final line end, is enough for the file to count as
  // truncated.
  write_bytes(file, bytes.substr(0, bytes.size() - 1));
  o = servosim(sweep_args(base, kGrid, results, shard));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "servosim: " + file.string() +
                       ": truncated: its last line (\"end: sha256 ...\") is missing (not a complete shard): running "
                       "shard 1 of 4 again\n");
  // The second run gives the same bytes as the first, so a shard file can be made again at any
  // time without upsetting a merge.
  EXPECT_EQ(read_bytes(file), bytes);

  // Puts a complete shard of another study under the same name. It has no --skip-done, so it
  // writes over the file that is there.
  ASSERT_EQ(servosim(sweep_args(base, kGrid, results, {"--shard", "1/4", "--band", "3"})).status, 0);
  o = servosim(sweep_args(base, kGrid, results, shard));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "servosim: " + file.string() + ": of another study: running shard 1 of 4 again\n");
  EXPECT_EQ(read_bytes(file), bytes);
}

// A shard stopped part-way leaves nothing that looks complete: SIGTERM (a
// batch system cancelling the job) leaves nothing, SIGKILL its partial file
// and at most the temporary file (none where it was unnamed), which a merge
// refuses as truncated.
struct Stop {
  const char* name;
  int signal;
  // An upper bound and not an exact number: whether a killed run leaves a name behind depends on
  // whether the system has unnamed files.
  std::size_t temporaries;  // at most left besides the base table
  bool partial;              // the partial file left too
};

class StoppedShardTest : public ::testing::TestWithParam<Stop> {};

// Starts a shard too long to finish, sends it the signal once it is seen writing, and checks what
// is left in the folder and what a merge makes of it.
TEST_P(StoppedShardTest, LeavesNothingThatLooksComplete) {
  const Stop& s = GetParam();
  ScratchDir dir;
  // Two thousand million periods keep each case running far beyond the moment of the signal. The
  // table lies in the folder that is swept, and without -o the results take the name sweep.csv
  // there.
  write_bytes(dir / "IN_FM.txt", make_table({"0", "0", "1000", "0.001", "1", "100", "2", "0.05", "0.05", "1", "0",
                                              "0.001", "2000000000", "100000"}));
  const fs::path shard = dir / "sweep.csv.shard-0-of-2";
  ChildSetup setup;
  bool started = false;
  setup.meanwhile = [&](pid_t pid) {
    // Looks every 5 ms and gives up after 2000 tries, about 10 seconds.
    for (int k = 0; k < 2000 && !started; ++k) {
      started = writing(pid, shard);
      usleep(5000);
    }
    // Gives the runs another 100 ms, so that the signal comes in the middle of the work and not
    // just as the file is opened.
    usleep(100000);
    // Sent even when the writing was never seen, as the child would otherwise run on; the check of
    // `started` then fails the test.
    kill(pid, s.signal);
  };
  const Outcome o = servosim({"sweep", dir.path().string(), "--vary", "KP=1:3:9", "--jobs", "2", "--shard", "0/2"},
                             {}, setup);
  EXPECT_TRUE(started);
  // -1 stands for a child ended by a signal. It is expected for SIGTERM too, although the program
  // first cleans up and says so on stderr.
  EXPECT_EQ(o.status, -1) << "not ended by the signal: " << o.err;
  const std::vector<fs::path> temporaries = temporaries_of(shard);
  EXPECT_LE(temporaries.size(), s.temporaries);  // none where the file was unnamed
  EXPECT_EQ(fs::exists(dir / "sweep.csv.shard-0-of-2.partial"), s.partial);
  // The 1 is the parameter table. With the bound above, this rules out a file of any other kind.
  EXPECT_EQ(names_in(dir.path()).size(), 1 + temporaries.size() + (s.partial ? 1 : 0));
  // SIGKILL cannot be caught, so only SIGTERM lets the program write a message.
  if (s.signal == SIGTERM) {
    // No line about a single run is expected, only the one that names the shard file.
    EXPECT_EQ(o.err, "servosim: " + (dir / "sweep.csv.shard-0-of-2").string() +
                         ": the sweep was interrupted: no results written\n");
  }
  // Does nothing where the file was unnamed. Otherwise a merge of the folder must pass over the
  // temporary file by its name, and a merge given that file directly must refuse it by its
  // contents.
  for (const fs::path& temporary : temporaries) {
    const Outcome folder = servosim({"sweep", "merge", "-o", (dir / "r.csv").string(), dir.path().string()});
    EXPECT_EQ(folder.err, "servosim: " + dir.path().string() + ": no shard files in this folder (names that end in "
                          ".shard-K-of-N)\n");
    const Outcome merge = servosim({"sweep", "merge", "-o", (dir / "r.csv").string(), temporary.string()});
    EXPECT_EQ(merge.status, 1);
    // Its header may be written already: truncated either way.
    EXPECT_EQ(merge.err.rfind("servosim: " + temporary.string() + ": truncated: ", 0), 0u) << merge.err;
  }
}

// After SIGTERM nothing but the base table may remain. After SIGKILL the partial file must be
// there, with one temporary file at most.
INSTANTIATE_TEST_SUITE_P(Signals, StoppedShardTest,
                         ::testing::Values(Stop{"Sigterm", SIGTERM, 0, false},
                                           // The partial file (its header, no row yet) is no shard file.
                                           Stop{"Sigkill", SIGKILL, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servosim::testing
