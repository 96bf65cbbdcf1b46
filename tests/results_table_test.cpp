// Reading a results table back (tools/results_table.h): every cell gives
// the double the locale-free parser gives for its text, whether it takes
// the short way for the "%f" form every row is written in or the general
// one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "results_table.h"
#include "test_support.h"

namespace servosim::testing {
namespace {

std::uint64_t g_state = 0x243F6A8885A308D3ull;
std::uint64_t next() {  // xorshift64*
  g_state ^= g_state >> 12, g_state ^= g_state << 25, g_state ^= g_state >> 27;
  return g_state * 2685821657736338717ull;
}

// A cell in the "%f" form: a sign, `digits` integer digits, six decimals.
std::string fixed6_cell(int digits) {
  std::string cell = next() % 2 ? "-" : "";
  std::uint64_t bits = next();
  for (int k = 0; k < digits + 6; ++k) {
    if (k == digits) cell += '.';
    cell += static_cast<char>('0' + (k == 0 && digits > 1 ? 1 + bits % 9 : bits % 10));
    bits = next();
  }
  return cell;
}

TEST(ResultsTable, EveryCellReadsAsTheParserReadsItsText) {
  std::vector<std::string> cells = {"0.000000", "-0.000000", "999999999.999999", "-999999999.999999",
                                    "0.000001", "123456789.123456", "0.100000", "0.300000",
                                    "1234567890.000000",  // ten digits: the general way
                                    "0.5", "1e-3", "inf", "-inf", "nan", "-nan", "12.0000000", "+1.000000",
                                    "00.000001", "1.00000e"};
  for (int k = 0; k < 400000; ++k) cells.push_back(fixed6_cell(1 + static_cast<int>(next() % 9)));
  // The odd ones only where they still read as a whole number.
  std::string table = kHeaderBytes;
  std::vector<std::string> kept;
  for (const std::string& c : cells) {
    const char* end = nullptr;
    parse_real(c.c_str(), &end);
    if (end == c.c_str() + c.size()) kept.push_back(c);
  }
  while (kept.size() % 4 != 0) kept.push_back("0.000000");
  for (std::size_t k = 0; k < kept.size(); k += 4)
    table += kept[k] + "\t" + kept[k + 1] + "\t" + kept[k + 2] + "\t" + kept[k + 3] + "\r\n";
  ScratchDir dir;
  write_bytes(dir / "OUT_M.xls", table);

  std::size_t k = 0, differing = 0;
  const std::string problem = cli::read_results(dir / "OUT_M.xls", [&](const cli::ResultsRow& row) {
    for (int c = 0; c < 4; ++c, ++k) {
      const double want = parse_real(kept[k].c_str());
      // Bit for bit, the sign of zero and of NaN included.
      if (std::memcmp(&want, &row.value[c], sizeof want) != 0 && differing++ < 5)
        ADD_FAILURE() << kept[k] << ": " << row.value[c] << " instead of " << want;
    }
  });
  EXPECT_EQ(problem, "");
  EXPECT_EQ(k, kept.size());
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace servosim::testing
