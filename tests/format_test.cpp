// format_fixed6 against the C library's "%.6f" in the classic locale: pinned
// cases first, then millions of doubles from every range the formatter
// treats differently, each compared with snprintf. format_shortest's search
// by expansion against std::to_chars.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "io/format.h"

namespace servosim {
namespace {

std::string formatted(double v) {
  char text[kFixed6MaxChars];
  return {text, format_fixed6(v, text)};
}

std::string printed(double v) {
  char text[kFixed6MaxChars + 1];
  const int n = std::snprintf(text, sizeof text, "%.6f", v);
  return {text, static_cast<std::size_t>(n)};
}

std::string describe(double v) {
  std::ostringstream s;
  s << std::hexfloat << v << " (bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v) << ")";
  return s.str();
}

// Compares many values, reporting the first few that differ and how many
// did in all.
class Comparison {
 public:
  void check(double v) {
    ++checked_;
    char ours[kFixed6MaxChars];
    char theirs[kFixed6MaxChars + 1];
    const auto size = static_cast<std::size_t>(format_fixed6(v, ours) - ours);
    // printf gives a NaN its sign; format_fixed6 prints every NaN alike.
    const int printed_size = std::snprintf(theirs, sizeof theirs, "%.6f", std::isnan(v) ? std::fabs(v) : v);
    if (size == static_cast<std::size_t>(printed_size) && std::memcmp(ours, theirs, size) == 0) return;
    if (++mismatches_ <= 5)
      ADD_FAILURE() << describe(v) << ": " << std::string(ours, size) << " instead of " << theirs;
  }
  void check_with_neighbours(double v, int ulps) {
    double below = v, above = v;
    check(v);
    for (int i = 0; i < ulps; ++i) {
      below = std::nextafter(below, -HUGE_VAL);
      above = std::nextafter(above, HUGE_VAL);
      check(below);
      check(above);
    }
  }
  ~Comparison() { EXPECT_EQ(mismatches_, 0) << "of " << checked_ << " values"; }

 private:
  long checked_ = 0;
  long mismatches_ = 0;
};

class FormatFixed6 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C"); }
};

struct Pinned {
  double value;
  const char* text;
};

void PrintTo(const Pinned& p, std::ostream* os) { *os << describe(p.value) << " -> " << p.text; }

class FormatFixed6Pinned : public ::testing::TestWithParam<Pinned> {};

TEST_P(FormatFixed6Pinned, GivesTheTextOfPercentF) {
  EXPECT_EQ(formatted(GetParam().value), GetParam().text) << describe(GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixed6Pinned,
    ::testing::Values(
        Pinned{0.0, "0.000000"}, Pinned{-0.0, "-0.000000"}, Pinned{1.5, "1.500000"},
        Pinned{-1234.25, "-1234.250000"}, Pinned{0.1, "0.100000"},
        // Exact ties go to the even digit.
        Pinned{0.0078125, "0.007812"}, Pinned{0.0234375, "0.023438"},
        Pinned{-0.0078125, "-0.007812"}, Pinned{3.0078125, "3.007812"},
        // Decimal halfway values are not exact: the binary value decides.
        Pinned{5e-7, "0.000000"}, Pinned{1.5e-6, "0.000002"}, Pinned{2.5e-6, "0.000003"},
        Pinned{0.9999995, "1.000000"}, Pinned{0x1.ffffef39085f4p-1, "0.999999"},
        Pinned{2.675, "2.675000"}, Pinned{123456.0000005, "123456.000001"},
        // Small negatives keep their sign.
        Pinned{-4e-7, "-0.000000"}, Pinned{-5e-7, "-0.000000"}, Pinned{-0x1p-1022, "-0.000000"},
        Pinned{std::numeric_limits<double>::denorm_min(), "0.000000"},
        // Whole parts of every length up to 10^8 - 1, with a sign and without.
        Pinned{-7.25, "-7.250000"}, Pinned{-42.125, "-42.125000"}, Pinned{-987.654321, "-987.654321"},
        Pinned{12345678.5, "12345678.500000"}, Pinned{-99999999.0, "-99999999.000000"},
        Pinned{-99999999.999999, "-99999999.999999"},
        // Rounding up to the next whole number, into one more digit.
        Pinned{9.9999996, "10.000000"}, Pinned{-99.9999996, "-100.000000"}, Pinned{999.9999996, "1000.000000"},
        Pinned{-999.9999994, "-999.999999"}, Pinned{99999999.9999996, "100000000.000000"},
        // Either side of 2^27 and of 2^-11.
        Pinned{0x1.fffffffffffffp26, "134217728.000000"}, Pinned{0x1p27, "134217728.000000"},
        Pinned{-0x1p-11, "-0.000488"}, Pinned{0x1.fffffffffffffp-12, "0.000488"},
        Pinned{0x1.0000000000001p-11, "0.000488"},
        Pinned{1000000000000000.5, "1000000000000000.500000"},
        Pinned{9007199254740991.0, "9007199254740991.000000"},
        Pinned{0x1p64, "18446744073709551616.000000"},
        Pinned{0x1.fffffffffffffp63, "18446744073709549568.000000"},
        Pinned{1e22, "10000000000000000000000.000000"},
        Pinned{1e23, "99999999999999991611392.000000"},
        Pinned{HUGE_VAL, "inf"}, Pinned{-HUGE_VAL, "-inf"},
        Pinned{std::numeric_limits<double>::quiet_NaN(), "nan"},
        Pinned{-std::numeric_limits<double>::quiet_NaN(), "nan"},
        Pinned{std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), "nan"},
        Pinned{std::bit_cast<double>(std::uint64_t{0xFFF8DEADBEEF0000}), "nan"}));

TEST_F(FormatFixed6, LargestDoubleFillsTheWholeBuffer) {
  const std::string text = formatted(-std::numeric_limits<double>::max());
  EXPECT_EQ(text.size(), kFixed6MaxChars);
  EXPECT_EQ(text, printed(-std::numeric_limits<double>::max()));
}

TEST_F(FormatFixed6, MatchesPrintfOnRandomDoublesOfEveryMagnitude) {
  std::mt19937_64 random(20240607);
  std::uniform_int_distribution<int> binade(-60, 80);
  std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 52) - 1);
  Comparison c;
  for (int i = 0; i < 1'000'000; ++i) {
    const double m = std::bit_cast<double>((std::uint64_t{1023} << 52) | mantissa(random));
    const double v = std::ldexp(m, binade(random));
    c.check((i & 1) != 0 ? -v : v);
  }
}

TEST_F(FormatFixed6, MatchesPrintfOnRandomBitPatterns) {
  // Every exponent equally often: subnormals, huge whole numbers, NaN
  // payloads.
  std::mt19937_64 random(7);
  Comparison c;
  for (int i = 0; i < 100'000; ++i) c.check(std::bit_cast<double>(random()));
}

TEST_F(FormatFixed6, MatchesPrintfOnWholeNumbersFrom2To64Up) {
  // The big-integer path: every binade from 2^64 to the largest double.
  std::mt19937_64 random(17);
  std::uniform_int_distribution<int> binade(64, 1023);
  std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 52) - 1);
  Comparison c;
  for (int i = 0; i < 30'000; ++i) {
    const double m = std::bit_cast<double>((std::uint64_t{1023} << 52) | mantissa(random));
    const double v = std::ldexp(m, binade(random));
    c.check((i & 1) != 0 ? -v : v);
  }
  for (int e = 64; e <= 1023; ++e) c.check_with_neighbours(std::ldexp(1.0, e), 2);
}

TEST_F(FormatFixed6, MatchesPrintfNearHalfwayMillionths) {
  // (k + 1/2) millionths and the doubles next to them, for whole parts of
  // every size the fast path covers.
  std::mt19937_64 random(11);
  std::uniform_int_distribution<int> digits(0, 19);
  Comparison c;
  for (int i = 0; i < 150'000; ++i) {
    const double scale = std::pow(10.0, digits(random));
    const auto k = static_cast<double>(random() % 1000000);
    const double v = std::floor(scale * std::ldexp(static_cast<double>(random() >> 11), -53)) +
                     (k + 0.5) / 1e6;
    c.check_with_neighbours((i & 1) != 0 ? -v : v, 2);
  }
}

TEST_F(FormatFixed6, MatchesPrintfOnExactTies) {
  // The exact ties are the odd multiples of 2^-7; below 2^45 they carry
  // whole parts of any size.
  std::mt19937_64 random(13);
  Comparison c;
  for (int i = 0; i < 200'000; ++i) {
    const int bits = 1 + static_cast<int>(random() % 51);
    const std::uint64_t odd = (random() >> (64 - bits)) | 1;
    const double v = std::ldexp(static_cast<double>(odd), -7);
    c.check((i & 1) != 0 ? -v : v);
  }
}

TEST_F(FormatFixed6, MatchesPrintfAtBoundaries) {
  Comparison c;
  for (int e = -1074; e <= 1023; ++e) c.check_with_neighbours(std::ldexp(1.0, e), 3);
  for (int e = 0; e <= 22; ++e) c.check_with_neighbours(std::pow(10.0, e), 3);
  // Where the whole part gains a digit by rounding up.
  for (int e = 0; e <= 9; ++e) {
    c.check_with_neighbours(std::pow(10.0, e) - 5e-7, 3);
    c.check_with_neighbours(-(std::pow(10.0, e) - 5e-7), 3);
  }
  for (int e = -7; e < 0; ++e) {
    c.check_with_neighbours(std::pow(10.0, e), 3);
    c.check_with_neighbours(5 * std::pow(10.0, e), 3);
  }
  c.check_with_neighbours(0.0, 1000);
  c.check_with_neighbours(std::numeric_limits<double>::max(), 1000);
  c.check_with_neighbours(-std::numeric_limits<double>::max(), 1000);
  c.check_with_neighbours(std::numeric_limits<double>::min(), 1000);
}

TEST_F(FormatFixed6, DoesNotFollowTheLocale) {
  const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (german == nullptr) GTEST_SKIP() << "de_DE.UTF-8 not installed";
  const std::string text = formatted(-1234.5);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "-1234.500000");
}

// The search by expansion (the WebAssembly build's format_shortest)
// against std::to_chars with chars_format::general, the same shortest
// digits in the same "%g" style.
std::string shortest(double v) {
  char text[kShortestMaxChars];
  return {text, format_shortest_by_expansion(v, text)};
}

std::string to_chars_general(double v) {
  char text[64];
  return {text, std::to_chars(text, text + sizeof text, v, std::chars_format::general).ptr};
}

class ShortestComparison {
 public:
  void check(double v) {
    ++checked_;
    const std::string ours = shortest(v), theirs = to_chars_general(v);
    if (ours == theirs) return;
    if (++mismatches_ <= 5) ADD_FAILURE() << describe(v) << ": " << ours << " instead of " << theirs;
  }
  void check_with_neighbours(double v, int ulps) {
    double below = v, above = v;
    check(v);
    for (int i = 0; i < ulps; ++i) {
      below = std::nextafter(below, -HUGE_VAL);
      above = std::nextafter(above, HUGE_VAL);
      check(below);
      check(above);
    }
  }
  ~ShortestComparison() { EXPECT_EQ(mismatches_, 0) << "of " << checked_ << " values"; }

 private:
  long checked_ = 0;
  long mismatches_ = 0;
};

class FormatShortestPinned : public ::testing::TestWithParam<Pinned> {};

TEST_P(FormatShortestPinned, GivesThisText) {
  char text[kShortestMaxChars];
  EXPECT_EQ(std::string(text, format_shortest(GetParam().value, text)), GetParam().text)
      << describe(GetParam().value);
  EXPECT_EQ(shortest(GetParam().value), GetParam().text) << describe(GetParam().value) << ", by expansion";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatShortestPinned,
    ::testing::Values(
        Pinned{0.0, "0"}, Pinned{-0.0, "-0"}, Pinned{0.1, "0.1"}, Pinned{-2.5, "-2.5"},
        // plain from 10^-4 to below 10^6, otherwise with an exponent
        Pinned{0.0005, "0.0005"}, Pinned{0.00012345, "0.00012345"}, Pinned{1e-05, "1e-05"},
        Pinned{123456.78, "123456.78"}, Pinned{100000.0, "100000"}, Pinned{1e6, "1e+06"},
        Pinned{1.25e6, "1.25e+06"}, Pinned{1e300, "1e+300"}, Pinned{0.1 + 0.2, "0.30000000000000004"},
        Pinned{9007199254740993.0, "9.007199254740992e+15"},
        Pinned{std::numeric_limits<double>::denorm_min(), "5e-324"},
        Pinned{std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        Pinned{-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        Pinned{HUGE_VAL, "inf"}, Pinned{-HUGE_VAL, "-inf"},
        Pinned{std::numeric_limits<double>::quiet_NaN(), "nan"},
        Pinned{-std::numeric_limits<double>::quiet_NaN(), "-nan"}));

TEST(FormatShortest, LongestTextFitsTheBuffer) {
  EXPECT_EQ(shortest(-std::numeric_limits<double>::min()).size(), kShortestMaxChars);
}

TEST(FormatShortest, MatchesToCharsOnRandomBitPatterns) {
  std::mt19937_64 random(19);
  ShortestComparison c;
  for (int i = 0; i < 100'000; ++i) c.check(std::bit_cast<double>(random()));
}

TEST(FormatShortest, MatchesToCharsOnShortDecimals) {
  // Values typed as short decimals, whose shortest text is often shorter
  // than 17 digits, and their neighbours.
  std::mt19937_64 random(23);
  ShortestComparison c;
  for (int i = 0; i < 30'000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    std::string text = std::to_string(1 + random() % 9);
    for (int k = 1; k < digits; ++k) text += static_cast<char>('0' + random() % 10);
    text += 'e';
    text += std::to_string(static_cast<int>(random() % 640) - 330);
    c.check_with_neighbours(std::strtod(text.c_str(), nullptr), 1);
  }
}

TEST(FormatShortest, MatchesToCharsAtBoundaries) {
  ShortestComparison c;
  for (int e = -1074; e <= 1023; ++e) c.check_with_neighbours(std::ldexp(1.0, e), 2);
  for (int e = -323; e <= 308; ++e) c.check_with_neighbours(std::pow(10.0, e), 2);
  for (int k = 1; k <= 2000; ++k) c.check(k * std::numeric_limits<double>::denorm_min());
  c.check_with_neighbours(std::numeric_limits<double>::max(), 100);
  for (int k = 0; k <= 1000; ++k) c.check_with_neighbours(k / 8.0, 1);
}

}  // namespace
}  // namespace servosim

namespace servosim {
namespace {

// format_significant against std::to_chars in general form with a
// precision (libstdc++ rounds the exact binary value, ties to even, and
// drops trailing zeros as "%g" does): doubles of every magnitude, every
// count of digits, and exact ties.
TEST(FormatSignificant, MatchesToCharsGeneralWithPrecision) {
  std::mt19937_64 random(5);
  const auto mine = [](double v, int digits) {
    char text[kSignificantMaxChars];
    return std::string(text, format_significant(v, digits, text));
  };
  const auto theirs = [](double v, int digits) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, v, std::chars_format::general, digits).ptr);
  };
  int mismatches = 0;
  for (int k = 0; k < 300000 && mismatches < 10; ++k) {
    const double v = std::bit_cast<double>(random());
    const int digits = 1 + static_cast<int>(random() % 17);
    if (std::isnan(v)) continue;
    if (mine(v, digits) != theirs(v, digits)) {
      ++mismatches;
      ADD_FAILURE() << describe(v) << " at " << digits << ": " << mine(v, digits) << ", not " << theirs(v, digits);
    }
  }
  for (const double v : {0.125, 0.375, 2.5, 0.20100000000000015, 32.131849999999936, 999999.5, 9999995.0, 1e-5,
                         0.0001, 123456.0, 1234567.0, 5e-324, 1.7976931348623157e308, -0.0, 0.0})
    for (int digits = 1; digits <= 17; ++digits) EXPECT_EQ(mine(v, digits), theirs(v, digits)) << v << " " << digits;
  EXPECT_EQ(mine(0.20100000000000015, 6), "0.201");
  EXPECT_EQ(mine(32.131849999999936, 6), "32.1318");
  EXPECT_EQ(mine(std::numeric_limits<double>::infinity(), 6), "inf");
  EXPECT_EQ(mine(-std::numeric_limits<double>::quiet_NaN(), 6), "-nan");
}

}  // namespace
}  // namespace servosim
