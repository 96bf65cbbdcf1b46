// A study in shards: SHA-256, which cases each shard takes (every case in
// exactly one, balanced to within one, spread over the whole study however
// its fields vary), the lines that identify a study, and the merge's check
// and writer apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "study/sha256.h"
#include "study/shard.h"
#include "study/sweep_merge.h"
#include "study/sweep_plan.h"
#include "test_support.h"

namespace servosim {
namespace {

// ---------------------------------------------------------------------------
// SHA-256: the known answers of FIPS 180-4, whole and in pieces.

TEST(Sha256, KnownAnswersWholeAndInPieces) {
  const std::string million(1000000, 'a');
  const std::pair<std::string, const char*> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : known) {
    EXPECT_EQ(sha256_hex(text), digest) << text.size() << " bytes";
    // Pieces of 1, 2, ... 70 bytes: every way of crossing a block edge.
    Sha256 h;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < text.size(); piece = piece % 70 + 1) {
      const std::size_t n = std::min(piece, text.size() - at);
      h.add(text.data() + at, n);
      at += n;
    }
    EXPECT_EQ(h.hex(), digest) << text.size() << " bytes in pieces";
  }
}

// ---------------------------------------------------------------------------
// Which cases a shard takes

// The rotation of a round is floor(N frac(r / phi)): the top half of the
// 128-bit product, here from the compiler's own 128-bit arithmetic.
TEST(Shards, RotationIsTheGoldenRatioSequence) {
  __extension__ typedef unsigned __int128 Wide;
  for (const std::int64_t n : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{7}, std::int64_t{1000},
                               std::int64_t{1} << 40, INT64_MAX}) {
    for (std::int64_t r = 0; r < 5000; r += 7) {
      const Wide product =
          static_cast<Wide>(static_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ULL) * static_cast<std::uint64_t>(n);
      ASSERT_EQ(shard_rotation(r, n), static_cast<std::int64_t>(product >> 64)) << r << " of " << n;
    }
  }
  // Pinned: the cases of shard 0 of 4 (its place in each round r is
  // (0 - rotation(r)) mod 4), so that the documented function stays.
  std::vector<std::int64_t> first;
  for (std::int64_t j = 0; j < 10; ++j) first.push_back(shard_case({0, 4}, j));
  EXPECT_EQ(first, (std::vector<std::int64_t>{0, 6, 8, 13, 19, 20, 26, 31, 33, 38}));
}

struct Split {
  std::int64_t cases, shards;
};

class SplitTest : public ::testing::TestWithParam<Split> {};

// Every case in exactly one shard, which shard_of names; each shard's
// cases ascending; the sizes floor(C / N) or one more.
TEST_P(SplitTest, EveryCaseOnceAndBalancedWithinOne) {
  const auto [cases, n] = GetParam();
  std::vector<int> seen(static_cast<std::size_t>(cases), 0);
  std::int64_t total = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const Shard s{k, n};
    const std::int64_t size = shard_size(s, cases);
    EXPECT_TRUE(size == cases / n || size == cases / n + 1) << "shard " << k << ": " << size;
    total += size;
    for (std::int64_t j = 0; j < size; ++j) {
      const std::int64_t c = shard_case(s, j);
      ASSERT_TRUE(c >= 0 && c < cases) << k << " " << j;
      EXPECT_EQ(c / n, j);  // one case of every round
      EXPECT_EQ(shard_of(c, n), k);
      ++seen[static_cast<std::size_t>(c)];
    }
  }
  EXPECT_EQ(total, cases);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), cases);
}

INSTANTIATE_TEST_SUITE_P(Splits, SplitTest,
                         ::testing::Values(Split{100, 1}, Split{100, 2}, Split{100, 3}, Split{100, 7}, Split{75, 4},
                                           Split{1, 1}, Split{0, 3}, Split{3, 8}, Split{9973, 64}, Split{10000, 1000}),
                         [](const auto& info) {
                           return std::to_string(info.param.cases) + "CasesIn" + std::to_string(info.param.shards);
                         });

// Near the largest study: sizes and cases of the last rounds.
TEST(Shards, HugeStudies) {
  const std::int64_t cases = INT64_MAX, n = 1000;
  std::int64_t total = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const Shard s{k, n};
    const std::int64_t size = shard_size(s, cases);
    total += size - cases / n;
    const std::int64_t last = shard_case(s, size - 1);
    EXPECT_LT(last, cases);
    EXPECT_GE(last, cases - n - cases % n);
    EXPECT_EQ(shard_of(last, n), k);
  }
  EXPECT_EQ(total, cases % n);
}

// Splits into more shards than half the largest count: K minus the
// rotation, brought into [0, N), stays within range (it once overflowed
// for K above N / 2, on a shard file's line "shard: K of N" too).
TEST(Shards, HugeSplits) {
  for (const std::int64_t n : {INT64_MAX, INT64_MAX - 1, std::int64_t{1} << 62 | 1}) {
    for (const std::int64_t k : {std::int64_t{0}, n / 2, n - 2, n - 1}) {
      SCOPED_TRACE("shard " + std::to_string(k) + " of " + std::to_string(n));
      const Shard s{k, n};
      for (const std::int64_t cases : {std::int64_t{0}, std::int64_t{8}, n - 1, n}) {
        const std::int64_t size = shard_size(s, cases);
        ASSERT_TRUE(size == 0 || size == 1) << cases << " cases";
        if (size == 1) {
          ASSERT_LT(shard_case(s, 0), cases);
          EXPECT_EQ(shard_of(shard_case(s, 0), n), k);
        }
      }
      // Case c of round 0 goes to shard (c + rotation(0)) mod N = c.
      EXPECT_EQ(shard_case(s, 0), k);
    }
  }
}

// A field varied with a few values of very different run lengths (NSTEP)
// anywhere in the order of the --vary: each shard gets each value within a
// few cases of its share. (Dealing case c to shard c mod N would be off by
// all of them wherever the field varies faster than every N cases: with
// NSTEP=short,long last and N even, the odd shards would get every long
// case; 250, 125, 111, 25, 192 and 500 cases off in the first five and the
// last of these layouts.)
struct Layout {
  const char* name;
  std::int64_t cases;   // of the study
  std::int64_t stride;  // cases between two values of the field: 1 for the last --vary
  std::int64_t values;  // of the field
  std::int64_t shards;
  std::int64_t within;  // cases off its share, at most
};

class LayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, EveryShardGetsEachValueInItsShare) {
  const Layout& l = GetParam();
  for (std::int64_t k = 0; k < l.shards; ++k) {
    const Shard s{k, l.shards};
    std::vector<std::int64_t> count(static_cast<std::size_t>(l.values), 0);
    const std::int64_t size = shard_size(s, l.cases);
    for (std::int64_t j = 0; j < size; ++j) ++count[static_cast<std::size_t>(shard_case(s, j) / l.stride % l.values)];
    for (std::int64_t v = 0; v < l.values; ++v) {
      const double share = static_cast<double>(size) / static_cast<double>(l.values);
      EXPECT_LE(std::abs(static_cast<double>(count[static_cast<std::size_t>(v)]) - share),
                static_cast<double>(l.within))
          << "shard " << k << ", value " << v << ": " << count[static_cast<std::size_t>(v)] << " of " << size;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(Layout{"TwoValuesLastIn2", 1000, 1, 2, 2, 1}, Layout{"TwoValuesLastIn4", 1000, 1, 2, 4, 2},
                      Layout{"ThreeValuesLastIn6", 999, 1, 3, 6, 2}, Layout{"TwoValuesSecondLastIn4", 1000, 5, 2, 4, 5},
                      Layout{"FourValuesIn16", 4096, 2, 4, 16, 3}, Layout{"TwoValuesFirstIn4", 1000, 500, 2, 4, 1},
                      Layout{"TenValuesFirstIn7", 700, 70, 10, 7, 1}, Layout{"TwoValuesLastIn64", 64000, 1, 2, 64, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What identifies a study

std::string lines_of_study(std::vector<const char*> vary, std::optional<std::int64_t> samples,
                           std::optional<std::uint64_t> seed, const std::string& base = testing::kRealisticTable,
                           MetricsSettings settings = {}, const char* program = "servosim 0.1.0") {
  std::vector<Vary> parsed;
  for (const char* t : vary) {
    Vary v;
    EXPECT_EQ(parse_vary(t, v), "") << t;
    parsed.push_back(v);
  }
  SweepPlan plan;
  EXPECT_EQ(make_plan(parsed, samples, seed, plan), "");
  const SweepCases cases(plan, base, settings);
  return study_lines(cases, program);
}

TEST(StudyLines, EverySettingThatChangesARowChangesThemAndNoOther) {
  const std::string lines =
      lines_of_study({"KP=1:5:5", "KD=0.001:1:4:log", "FR=uniform(80,120)", "MASS=normal(1,0.1)"}, 3, 7);
  EXPECT_EQ(lines,
            "program: servosim 0.1.0\r\n"
            "base: " +
                std::to_string(testing::kRealisticTable.size()) + " bytes, sha256 " +
                sha256_hex(testing::kRealisticTable) +
                "\r\n"
                "vary: KP=1:5:5\r\nvary: KD=0.001:1:4:log\r\nvary: FR=uniform(80,120)\r\n"
                "vary: MASS=normal(1,0.1)\r\nsamples: 3\r\nseed: 7\r\nband: 1\r\ntail: 0.2\r\ncases: 60\r\n");
  // The same values written otherwise: the same study.
  EXPECT_EQ(lines_of_study({"kp=1:5:5", "KD=1e-3:1:4:LOG", "fr=Uniform(8e1,120)", "MASS=normal(1,0.1)"}, 3, 7), lines);
  EXPECT_EQ(lines_of_study({"NSTEP=1e3,2000", "KD=0.01,0x1p-4"}, {}, {}),
            lines_of_study({"nstep=1000,2e3", "kd=1e-2,0.0625"}, {}, {}));
  // Each of these changes it.
  std::string base = testing::kRealisticTable;
  base.back() = ' ';
  MetricsSettings band, tail;
  band.band = 2;
  tail.tail = 0.25;
  const std::vector<const char*> vary = {"KP=1:5:5", "KD=0.001:1:4:log", "FR=uniform(80,120)", "MASS=normal(1,0.1)"};
  for (const std::string& other :
       {lines_of_study(vary, 3, 7, base), lines_of_study(vary, 3, 7, testing::kRealisticTable, band),
        lines_of_study(vary, 3, 7, testing::kRealisticTable, tail),
        lines_of_study(vary, 3, 7, testing::kRealisticTable, {}, "servosim 0.2.0"), lines_of_study(vary, 4, 7),
        lines_of_study(vary, 3, 8),
        lines_of_study({"KP=1:5:6", "KD=0.001:1:4:log", "FR=uniform(80,120)", "MASS=normal(1,0.1)"}, 3, 7),
        lines_of_study({"KP=1:5:5", "KD=0.001:1:4", "FR=uniform(80,120)", "MASS=normal(1,0.1)"}, 3, 7),
        lines_of_study({"KP=1:5:5", "KD=0.001:1:4:log", "FR=normal(80,120)", "MASS=normal(1,0.1)"}, 3, 7),
        lines_of_study({"KD=0.001:1:4:log", "KP=1:5:5", "FR=uniform(80,120)", "MASS=normal(1,0.1)"}, 3, 7)})
    EXPECT_NE(other, lines) << other;
}

// A shard file's rows, each checked for its case's number as the sweep
// writes it: a row whose number has a leading zero is not taken (the
// reader once took "05," for case 5, which the merge then reported as a
// file changed while it was merged), even with every digest right.
TEST(ShardFile, RowsAreTheirCasesWrittenAsTheSweepWritesThem) {
  const std::string study = "program: servosim 0.1.0\r\ncases: 7\r\n";
  const Shard shard{1, 2};
  struct Case {
    const char* first_row;
    const char* said;
  };
  for (const Case& c : {Case{"1,x", ""}, Case{"01,x", "damaged: its row 1 is not the row of case 1"},
                        Case{"1.0,x", "damaged: its row 1 is not the row of case 1"},
                        Case{"1", "damaged: its row 1 is not the row of case 1"}}) {
    SCOPED_TRACE(c.first_row);
    std::string bytes = shard_header(study, shard, shard_size(shard, 7)) + "case,x\r\n";
    for (std::int64_t j = 0; j < shard_size(shard, 7); ++j)
      bytes += (j == 0 ? std::string(c.first_row) : std::to_string(shard_case(shard, j)) + ",x") + "\r\n";
    bytes += shard_trailer(sha256_hex(bytes));
    testing::ScratchDir dir;
    testing::write_bytes(dir.path() / "s.csv.shard-1-of-2", bytes);
    ShardPiece piece;
    EXPECT_EQ(read_shard_file(dir.path() / "s.csv.shard-1-of-2", piece), c.said);
    EXPECT_TRUE(piece.header_read);
  }
}

// The merge's two halves: the check writes nothing and hands the writer
// the pieces in shard order, whatever order they were given in; the writer
// writes only a plan without problems, and one the check made (a plan of
// no shards would divide by N = 0).
TEST(ShardMerge, CheckPlansInShardOrderWriterTakesOnlyACheckedPlan) {
  const std::string study = "program: servosim 0.1.0\r\ncases: 7\r\n";
  testing::ScratchDir dir;
  const auto shard_file = [&](const Shard& shard) {
    std::string bytes = shard_header(study, shard, shard_size(shard, 7)) + "case,x\r\n";
    for (std::int64_t j = 0; j < shard_size(shard, 7); ++j) bytes += std::to_string(shard_case(shard, j)) + ",x\r\n";
    bytes += shard_trailer(sha256_hex(bytes));
    const std::filesystem::path file = dir.path() / ("s.csv.shard-" + std::to_string(shard.index) + "-of-2");
    testing::write_bytes(file, bytes);
    return file;
  };
  const std::filesystem::path one = shard_file({1, 2}), zero = shard_file({0, 2});
  const std::filesystem::path results = dir.path() / "s.csv";

  const MergePlan plan = check_merge({one, zero}, results);
  ASSERT_TRUE(plan.problems.empty()) << plan.problems.front().what;
  EXPECT_EQ(plan.cases, 7);
  EXPECT_EQ(plan.shards, 2);
  EXPECT_EQ(plan.csv_header, "case,x\r\n");
  ASSERT_EQ(plan.pieces.size(), 2u);
  EXPECT_EQ(plan.pieces[0].file, zero);
  EXPECT_EQ(plan.pieces[1].file, one);
  EXPECT_FALSE(std::filesystem::exists(results));
  const MergeOutcome written = write_merge(plan, results);
  EXPECT_TRUE(written.problems.empty());
  EXPECT_EQ(written.cases, 7);
  EXPECT_EQ(testing::read_bytes(results), "case,x\r\n0,x\r\n1,x\r\n2,x\r\n3,x\r\n4,x\r\n5,x\r\n6,x\r\n");

  const std::filesystem::path other = dir.path() / "t.csv";
  const MergePlan missing = check_merge({one}, other);
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_EQ(missing.problems[0].what, "shard 0 of 2 is missing (3 of the 7 cases)");
  EXPECT_TRUE(missing.pieces.empty());
  EXPECT_EQ(write_merge(missing, other).problems.size(), 1u);
  const MergeOutcome unchecked = write_merge(MergePlan{}, other);
  ASSERT_EQ(unchecked.problems.size(), 1u);
  EXPECT_EQ(unchecked.problems[0].what, "no checked shard files to merge");
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace servosim
