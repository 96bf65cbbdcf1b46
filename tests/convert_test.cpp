#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "io/convert.h"

namespace servosim {
namespace {

// The C library's conversions in the classic locale (the tests run in it)
// are the reference for every text whose result they define.
struct RealCase {
  const char* text;
};

class RealMatchesStrtod : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealMatchesStrtod, SameBitsAndSameLength) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  const char* text = GetParam().text;
  char* c_end = nullptr;
  const double expected = std::strtod(text, &c_end);
  const char* end = nullptr;
  const double got = parse_real(text, &end);
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got));
    EXPECT_EQ(std::signbit(got), std::signbit(expected));
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
        << got << " vs " << expected;
  }
  EXPECT_EQ(end - text, c_end - text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RealMatchesStrtod,
    ::testing::Values(
        // plain decimal forms, signs, blanks, trailing text
        RealCase{"0.25"}, RealCase{"  -3"}, RealCase{"+3"}, RealCase{"\v\f 7.5e-3 mm"},
        RealCase{".5"}, RealCase{"5."}, RealCase{"1e3"}, RealCase{"1E+3x"}, RealCase{"1e"},
        RealCase{"1e+"}, RealCase{"-0"}, RealCase{"0.1"}, RealCase{"2.2250738585072011e-308"},
        RealCase{"0.30000000000000004441"}, RealCase{"9007199254740993"},
        RealCase{"123456789012345678901234567890123456789e-20"},
        // a comma is no decimal point; no number at all
        RealCase{"0,5"}, RealCase{""}, RealCase{"x1"}, RealCase{"."}, RealCase{"-"},
        RealCase{"+-1"}, RealCase{"--1"}, RealCase{"- 1"}, RealCase{"e5"},
        // hexadecimal
        RealCase{"0x1.8p3"}, RealCase{"-0X1P-2"}, RealCase{"0x10"}, RealCase{"0x.8"},
        RealCase{"0x"}, RealCase{"0xg"}, RealCase{"0x-1"}, RealCase{"0x1p"}, RealCase{"0x1.fffffffffffff8p0"},
        RealCase{"0x1p-1074"}, RealCase{"0x1p-1080"}, RealCase{"0x1p1024"}, RealCase{"-0x1p5000"},
        // after 0x neither an infinity nor a NaN: the number is the 0 before the x
        RealCase{"0xnan(_1)"}, RealCase{"0XINF"}, RealCase{"-0xinfinity"}, RealCase{"0x+1"},
        // an exponent with two signs is none
        RealCase{"0X1P+-1074"}, RealCase{"0x1.8p-+3"}, RealCase{"0x1p--1"}, RealCase{"1e+-5"},
        // infinities and NaNs in any case
        RealCase{"inf"}, RealCase{"-INF"}, RealCase{"Infinity"}, RealCase{"infinit"},
        RealCase{"nan"}, RealCase{"-NaN"}, RealCase{"nan(123)"}, RealCase{"nan(ab"},
        RealCase{"nan()x"}, RealCase{"NAN(_a1)"},
        // beyond the range: infinity and zero with the sign
        RealCase{"1e309"}, RealCase{"-1e309"}, RealCase{"1e-400"}, RealCase{"-1e-400"},
        RealCase{"4e-324"}, RealCase{"2e-324"}, RealCase{"1.7976931348623159e308"},
        RealCase{"1e99999999999999999999"}, RealCase{"1e-99999999999999999999"},
        RealCase{"0.000000000000000000000000000001e-300"},
        RealCase{"100000000000000000000000000000000000000e300"},
        // hexadecimal rounding: ties to even, a tail beyond the last bit,
        // mantissas longer than 64 bits, subnormals, the top of the range
        RealCase{"0x1.00000000000008p0"}, RealCase{"0x1.00000000000018p0"},
        RealCase{"0x1.000000000000080000000000000001p0"}, RealCase{"0x1.00000000000007ffffffffp0"},
        RealCase{"0x100000000000000000000000001p-100"}, RealCase{"0x.000000000000000000000001p100"},
        RealCase{"0x1fffffffffffff.fp0"}, RealCase{"0xfffffffffffff8000000000000p-400"},
        RealCase{"0x1p-1075"}, RealCase{"0x1.0000000001p-1075"}, RealCase{"0x3p-1076"},
        RealCase{"0x1.8p-1074"}, RealCase{"0x1.fffffffffffffp-1023"}, RealCase{"0x1.fffffffffffff8p-1023"},
        RealCase{"0x0.0000000000001p-1022"}, RealCase{"0x1p-1076"},
        RealCase{"0x1.fffffffffffff7ffp1023"}, RealCase{"0x1.fffffffffffff8p1023"},
        RealCase{"0x0.00000000000000000001p1104"}, RealCase{"0x000000000000000000001.8p1"},
        RealCase{"0x1p99999999999999999999"}, RealCase{"0x0p99999999999999999999"},
        RealCase{"0x1.p1"}, RealCase{"0x.p1"}, RealCase{"0x1..5"}, RealCase{"0xA.Bp+2"}));

// Random texts of the forms the table cells hold, far more than the pinned
// cases: digits with a point somewhere, exponents over and beyond the
// whole range, compared with strtod bit for bit and in length.
class RandomTexts {
 public:
  explicit RandomTexts(std::uint64_t seed) : random_(seed) {}

  // `radix` 10 or 16; `max_digits` digits at most; exponents up to
  // `max_exponent` in magnitude.
  std::string number(int radix, int max_digits, int max_exponent) {
    std::string text;
    if (pick(4) == 0) text += pick(2) == 0 ? '-' : '+';
    if (radix == 16) text += pick(2) == 0 ? "0x" : "0X";
    const int digits = 1 + pick(max_digits);
    const int point = pick(digits + 2) - 1;  // -1: none
    // Long runs of zeros and of the largest digit reach the ties.
    const int style = pick(3);
    for (int k = 0; k < digits; ++k) {
      if (k == point) text += '.';
      int d = pick(radix);
      if (style == 1 && k > 0 && pick(8) != 0) d = 0;
      if (style == 2 && k > 0 && pick(8) != 0) d = radix - 1;
      text += "0123456789abcdef"[d];
    }
    if (point == digits) text += '.';
    if (pick(5) != 0) {
      text += radix == 16 ? 'p' : 'e';
      const int e = pick(2 * max_exponent + 1) - max_exponent;
      if (e < 0 || pick(2) == 0) text += e < 0 ? '-' : '+';
      text += std::to_string(e < 0 ? -e : e);
    }
    if (pick(4) == 0) text += "x";
    return text;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  std::mt19937_64 random_;
};

void expect_strtod(const std::string& text, long& mismatches) {
  char* c_end = nullptr;
  const double expected = std::strtod(text.c_str(), &c_end);
  const char* end = nullptr;
  const double got = parse_real(text.c_str(), &end);
  const bool same = std::isnan(expected)
                        ? std::isnan(got) && std::signbit(got) == std::signbit(expected)
                        : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(expected);
  if (same && end - text.c_str() == c_end - text.c_str()) return;
  if (++mismatches <= 5)
    ADD_FAILURE() << "\"" << text << "\": " << got << " (" << end - text.c_str() << " bytes) instead of "
                  << expected << " (" << c_end - text.c_str() << " bytes)";
}

TEST(ParseReal, MatchesStrtodOnRandomHexadecimalTexts) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  RandomTexts texts(31);
  long mismatches = 0;
  for (int i = 0; i < 200'000; ++i) expect_strtod(texts.number(16, 40, 1200), mismatches);
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseReal, MatchesStrtodOnRandomDecimalTexts) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  RandomTexts texts(37);
  long mismatches = 0;
  for (int i = 0; i < 200'000; ++i) expect_strtod(texts.number(10, 40, 400), mismatches);
  EXPECT_EQ(mismatches, 0);
}

TEST(ParseReal, ConvertsTheSameInEveryLocale) {
  const char* const locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ASSERT_NE(locale, nullptr) << "the de_DE.UTF-8 locale is not installed (Debian's locales-all)";
  EXPECT_EQ(parse_real("0.5"), 0.5);
  EXPECT_EQ(parse_real("0,5"), 0.0);
  std::setlocale(LC_ALL, "C");
}

TEST(ParseReal, StopsAtAZeroByte) {
  const char text[] = "1.5\0" "25";
  EXPECT_EQ(parse_real(text), 1.5);
}

struct IntCase {
  const char* text;
  std::int32_t value;
  int length;
};

class IntConversion : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntConversion, ValueAndLength) {
  const char* end = nullptr;
  EXPECT_EQ(parse_int(GetParam().text, &end), GetParam().value);
  EXPECT_EQ(end - GetParam().text, GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntConversion,
    ::testing::Values(IntCase{"2.9", 2, 1}, IntCase{"1e3", 1, 1}, IntCase{"0.5", 0, 1},
                      IntCase{"  -3", -3, 4}, IntCase{"+3", 3, 2}, IntCase{"\t\v12 periods", 12, 4},
                      IntCase{"", 0, 0}, IntCase{"x", 0, 0}, IntCase{"-", 0, 0}, IntCase{"+-3", 0, 0},
                      IntCase{"0x10", 0, 1}, IntCase{"007", 7, 3},
                      IntCase{"2147483647", INT32_MAX, 10}, IntCase{"-2147483648", INT32_MIN, 11},
                      // beyond the 32-bit range: saturated
                      IntCase{"2147483648", INT32_MAX, 10}, IntCase{"-2147483649", INT32_MIN, 11},
                      IntCase{"99999999999999999999999", INT32_MAX, 23},
                      IntCase{"-99999999999999999999999", INT32_MIN, 24}));

TEST(ParseInt, AgreesWithAtoiWithinTheRange) {
  for (const char* text : {"0", "-0", "  42abc", "-17", "+2147483647", "-2147483648", "12e5", "1,5"})
    EXPECT_EQ(parse_int(text), std::atoi(text)) << text;
}

}  // namespace
}  // namespace servosim
