#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bits.h"
#include "io/format.h"
#include "params/params.h"
#include "run/period_loop.h"
#include "run/run.h"
#include "run/run_rows.h"
#include "string_sink.h"
#include "test_support.h"

namespace servosim {
namespace {

struct Rows {
  std::vector<double> T, Y0, IC, Y1;
  explicit Rows(std::int64_t n) : T(n), Y0(n), IC(n), Y1(n) {}
  RowArrays arrays() { return {T.data(), Y0.data(), IC.data(), Y1.data()}; }
};

SimState table_values(const char* name) {
  ParamTable table;
  const std::filesystem::path file = std::filesystem::path(SERVOSIM_CORPUS_DIR) / name;
  EXPECT_TRUE(read_table(file, table)) << file;
  SimState s{};
  store_params(s, table.values);
  return s;
}

// Loops that settle, hunt, oscillate, switch to offset mode, diverge, hold
// NaN; cadences with and without a final row off the beat; no periods.
const char* const kTables[] = {
    "step_response.txt", "hunting_long.txt",  "oscillating_long.txt", "offset_mode.txt", "diverging.txt",
    "nan_gain.txt",      "nout_negative.txt", "nout_over_nstep.txt",  "nout_zero.txt",   "nstep_zero.txt",
    "stick_slip.txt",    "limit_cycle_fine.txt"};

class RunRows : public ::testing::TestWithParam<const char*> {};

// Every period's state is the plain loop's, bit for bit.
TEST_P(RunRows, EveryPeriodIsThePlainLoopsState) {
  SimState s = table_values(GetParam());
  SimState plain = s;
  Rows rows(row_count(s, RowSet::periods));
  ASSERT_TRUE(run_rows(s, RowSet::periods, rows.arrays()));
  plain.T = 0.0;
  plain.CNT0 = 0.0;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(rows.T.size()); ++k) {
    if (k > 0) period_loop_detail::plain_period(plain);
    ASSERT_TRUE(same_bits(rows.T[k], plain.T) && same_bits(rows.Y0[k], plain.Y[0]) &&
                same_bits(rows.IC[k], plain.IC) && same_bits(rows.Y1[k], plain.Y[1]))
        << "row " << k;
  }
  EXPECT_TRUE(same_bits(s.Y[0], plain.Y[0]) && same_bits(s.Y[1], plain.Y[1]) && same_bits(s.T, plain.T));
}

// The table's rows, printed with "%f", are the results table's bytes.
TEST_P(RunRows, TableRowsPrintAsTheResultsTable) {
  SimState s = table_values(GetParam());
  SimState written = s;
  testing::StringSink sink;
  ASSERT_TRUE(simulate(written, sink));
  Rows rows(row_count(s, RowSet::table));
  ASSERT_TRUE(run_rows(s, RowSet::table, rows.arrays()));
  std::string text(kResultsHeader, kResultsHeaderSize);
  char buffer[4 * kFixed6MaxChars];
  for (std::size_t k = 0; k < rows.T.size(); ++k) {
    for (const double v : {rows.T[k], rows.Y0[k], rows.IC[k], rows.Y1[k]}) {
      text.append(buffer, format_fixed6(v, buffer));
      text += '\t';
    }
    text.back() = '\r';
    text += '\n';
  }
  EXPECT_EQ(text, sink.text);
  EXPECT_TRUE(same_bits(s.IC, written.IC) && same_bits(s.Y[0], written.Y[0]));
}

INSTANTIATE_TEST_SUITE_P(Corpus, RunRows, ::testing::ValuesIn(kTables));

class StopAt final : public RunObserver {
 public:
  explicit StopAt(std::int32_t at) : at_(at) {}
  bool periods_done(std::int32_t done, std::int32_t) override {
    reports.push_back(done);
    return done < at_;
  }
  std::vector<std::int32_t> reports;

 private:
  std::int32_t at_;
};

// A long run reports every kProgressPeriods periods and stops where asked,
// in both row sets.
TEST(RunRowsObserver, ReportsAndStops) {
  for (const RowSet set : {RowSet::periods, RowSet::table}) {
    SimState s = testing::realistic_state();
    s.NSTEP = 3 * kProgressPeriods + 5;
    Rows rows(row_count(s, set));
    StopAt all(INT32_MAX);
    SimState whole = s;
    EXPECT_TRUE(run_rows(whole, set, rows.arrays(), &all));
    EXPECT_EQ(all.reports, (std::vector<std::int32_t>{kProgressPeriods, 2 * kProgressPeriods, 3 * kProgressPeriods}));
    StopAt early(2 * kProgressPeriods);
    EXPECT_FALSE(run_rows(s, set, rows.arrays(), &early));
    EXPECT_EQ(early.reports.back(), 2 * kProgressPeriods);
    EXPECT_LT(s.T, whole.T);
  }
}

}  // namespace
}  // namespace servosim
