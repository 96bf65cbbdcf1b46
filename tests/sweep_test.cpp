// What a sweep runs: the values of each --vary, the order of the cases, the
// random draws, the project's own logarithm and exponential, and the table
// of each case, byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/bits.h"
#include "params/params.h"
#include "study/case_table.h"
#include "study/portable_math.h"
#include "study/random.h"
#include "study/sweep_case.h"
#include "study/sweep_plan.h"
#include "test_support.h"

namespace servosim {
namespace {

// Distance in units of the last place between two finite doubles of one sign.
std::int64_t ulps(double a, double b) {
  // Neighbouring doubles of one sign have neighbouring bit patterns, so the difference of the
  // patterns counts the steps between them. The smaller is taken from the larger because the
  // patterns are unsigned and would wrap. With opposite signs the sign bit enters the difference,
  // which may then turn negative in the cast, so callers must rule that out first.
  return static_cast<std::int64_t>(bits_of(a) > bits_of(b) ? bits_of(a) - bits_of(b) : bits_of(b) - bits_of(a));
}

// ---------------------------------------------------------------------------
// The generator: the published known answers of Philox4x32-10.

TEST(Philox, KnownAnswers) {
  using C = std::array<std::uint32_t, 4>;
  using K = std::array<std::uint32_t, 2>;
  // The counter comes first and the key second. The words are compared exactly, since one changed
  // bit in a round or a constant gives a wholly different block.
  EXPECT_EQ(philox4x32_10(C{0, 0, 0, 0}, K{0, 0}), (C{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
  EXPECT_EQ(philox4x32_10(C{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, K{0xffffffff, 0xffffffff}),
            (C{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
  EXPECT_EQ(philox4x32_10(C{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, K{0xa4093822, 0x299f31d0}),
            (C{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

TEST(Draws, UnitIntervalIsTheTop53BitsExactly) {
  EXPECT_EQ(unit_interval(0), 0.0);
  // The largest result is (2^53 - 1) / 2^53, so 1 itself is never returned.
  EXPECT_EQ(unit_interval(~std::uint64_t{0}), 1.0 - 0x1p-53);
  // Only bit 63 is set: 2^63 shifted down by 11 is 2^52, and 2^52 / 2^53 is 0.5.
  EXPECT_EQ(unit_interval(std::uint64_t{1} << 63), 0.5);
  EXPECT_EQ(unit_interval(0x7ff), 0.0);  // the low 11 bits do not count
  // Bit 11 is the lowest that counts, worth one step of 2^-53.
  EXPECT_EQ(unit_interval(0x800), 0x1p-53);
}

// A draw is a function of (seed, case, field) alone, and each of them
// changes it; the values have the distribution asked for.
TEST(Draws, DependOnSeedCaseAndFieldOnly) {
  // The members are seed, case and row of the field. The case number is above 2^32 on purpose, so
  // that a generator using only its low half would be caught below.
  const DrawKey key{7, 123456789012ULL, 6};
  // A second key built from the same numbers must give the same bits, which rules out state
  // carried from one draw to the next.
  EXPECT_EQ(bits_of(draw_normal(key, 2.0, 0.1)), bits_of(draw_normal(DrawKey{7, 123456789012ULL, 6}, 2.0, 0.1)));
  std::set<std::uint64_t> seen;
  for (const DrawKey& k : {key, DrawKey{8, 123456789012ULL, 6}, DrawKey{7, 123456789013ULL, 6},
                           DrawKey{7, 123456789012ULL + (1ULL << 32), 6}, DrawKey{7, 123456789012ULL, 7}})
    seen.insert(bits_of(draw_uniform(k, 0.0, 1.0)));
  // The key itself and four that differ from it in one member: seed, low half of the case, high
  // half of the case, field. If any of them were ignored, two draws would coincide and the set
  // would be smaller.
  EXPECT_EQ(seen.size(), 5u);

  // The seed is fixed, so these are the same draws in each run and the bounds either hold or
  // don't; they can't fail now and then.
  const int n = 100000;
  double sum_u = 0, sum_z = 0, sum_zz = 0, lowest = 1, highest = 0;
  for (int c = 0; c < n; ++c) {
    const double u = draw_uniform({1, static_cast<std::uint64_t>(c), 3}, 80.0, 120.0);
    const double z = draw_normal({1, static_cast<std::uint64_t>(c), 3}, 0.0, 1.0);
    sum_u += u;
    sum_z += z;
    sum_zz += z * z;
    // Brings the draw back to the unit interval, 80 to 0 and 120 to 1, to see whether both ends
    // are reached.
    lowest = std::fmin(lowest, (u - 80.0) / 40.0);
    highest = std::fmax(highest, (u - 80.0) / 40.0);
  }
  // Five standard errors.
  EXPECT_NEAR(sum_u / n, 100.0, 5 * 40.0 / std::sqrt(12.0 * n));
  // The mean of n standard normal draws has a standard error of 1 / sqrt(n), so the bound is about
  // 0.016.
  EXPECT_NEAR(sum_z / n, 0.0, 5 / std::sqrt(double{n}));
  // The square of a standard normal value has variance 2, hence sqrt(2 / n), and a bound of about
  // 0.022.
  EXPECT_NEAR(sum_zz / n, 1.0, 5 * std::sqrt(2.0 / n));
  // Among 100000 uniform draws the lowest is expected near 1e-5, so 1e-3 leaves ample room.
  EXPECT_LT(lowest, 1e-3);
  EXPECT_GT(highest, 1 - 1e-3);
}

// ---------------------------------------------------------------------------
// The project's own ln and e^x: within one unit in the last place of the
// C library's (glibc's are correctly rounded but for rare cases), exact
// where the value is.

TEST(PortableMath, LogWithinOneUlpOverTheWholeRange) {
  // A fixed seed, so a failure comes back with the same numbers on the next run.
  std::mt19937_64 random(1);
  std::int64_t worst = 0;
  for (int k = 0; k < 200000; ++k) {
    // Every exponent, subnormals included; and values near 1.
    double x = std::ldexp(1.0 + std::uniform_real_distribution<double>(0, 1)(random),
                          static_cast<int>(random() % 2098) - 1074);
    // Near 1 the logarithm is close to 0, where cancellation costs the most relative accuracy;
    // random exponents would hardly ever land here.
    if (k % 4 == 0) x = 1.0 + std::uniform_real_distribution<double>(-0.3, 0.45)(random);
    // The results at 0 and 1 are -infinity and 0, where a distance in units of the last place says
    // nothing; they are checked exactly below.
    if (x == 0.0 || x == 1.0) continue;
    const double mine = portable_log(x), libm = std::log(x);
    // ulps holds only for two values of one sign, so a wrong sign is reported here and kept out of
    // it.
    if ((mine < 0) != (libm < 0)) {
      ADD_FAILURE() << x;
      continue;
    }
    worst = std::max(worst, ulps(mine, libm));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(portable_log(1.0), 0.0);
  // The edges of the domain follow the C library: 0 gives -infinity, a negative number NaN,
  // infinity itself.
  EXPECT_EQ(portable_log(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(portable_log(-1.0)));
  EXPECT_EQ(portable_log(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(PortableMath, ExpWithinOneUlpOverTheWholeRange) {
  std::mt19937_64 random(2);
  std::int64_t worst = 0;
  for (int k = 0; k < 200000; ++k) {
    // Nearly the whole span in which e^x is neither 0 nor infinite, including subnormal results
    // below about -708.
    double x = std::uniform_real_distribution<double>(-745.0, 709.7)(random);
    // Half of the values lie near 0, which the wide range would seldom hit. The wide draw is made
    // in any case and then replaced.
    if (k % 2 == 0) x = std::uniform_real_distribution<double>(-2.0, 2.0)(random);
    const double mine = portable_exp(x), libm = std::exp(x);
    // Both results are positive, so no check of the sign is needed as for the logarithm.
    worst = std::max(worst, ulps(mine, libm));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(portable_exp(0.0), 1.0);
  // The largest double is about e^709.78, so 710 overflows.
  EXPECT_EQ(portable_exp(710.0), std::numeric_limits<double>::infinity());
  // e^-746 is less than half the least subnormal and rounds to 0, while e^-745 is more than half
  // of it and rounds up to it.
  EXPECT_EQ(portable_exp(-746.0), 0.0);
  EXPECT_EQ(portable_exp(-745.0), std::exp(-745.0));  // the least subnormal
}

TEST(PortableMath, ScaledExpBeyondTheRangeOfExp) {
  std::mt19937_64 random(4);
  for (int k = 0; k < 100000; ++k) {
    // A random 52-bit fraction and an exponent from -1000 to 999.
    const double a = std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52, static_cast<int>(random() % 2000) - 1000);
    // e^1400 and e^-1400 lie far outside the doubles, yet their product with a may be an ordinary
    // one. Working out e^x first and multiplying afterwards would give infinity or 0 in those
    // cases.
    const double x = std::uniform_real_distribution<double>(-1400.0, 1400.0)(random);
    // The reference relies on a long double with a wider exponent range than double, as the x86
    // 80-bit format has, so that e^x by itself does not overflow.
    const long double exact = static_cast<long double>(a) * std::exp(static_cast<long double>(x));
    // Only products that are normal doubles are compared: above them there is nothing to measure,
    // and below them the missing bits would blur the count of units.
    if (exact > static_cast<long double>(std::numeric_limits<double>::max()) ||
        exact < static_cast<long double>(std::numeric_limits<double>::min()))
      continue;
    const double mine = portable_scaled_exp(a, x);
    // e^x within a unit or two of the last place, times a, rounded once more.
    ASSERT_LE(ulps(mine, static_cast<double>(exact)), 3) << a << " " << x;
  }
  // e^0 is 1, so a must come back unchanged.
  EXPECT_EQ(portable_scaled_exp(1e-300, 0.0), 1e-300);
  // The factor is 2^10, which lifts the least subnormal to 2^-1064, still subnormal and exact.
  EXPECT_EQ(portable_scaled_exp(0x1p-1074, std::log(2.0) * 10), 0x1p-1064);
  EXPECT_EQ(portable_scaled_exp(1.0, 800.0), std::numeric_limits<double>::infinity());
  // The true product is near 1e-351, below the least subnormal, although a is huge.
  EXPECT_EQ(portable_scaled_exp(1e300, -1500.0), 0.0);
}

// A log spacing's values at 15 digits, worked out another way: the
// shortest digits from std::to_chars in scientific form, the first 15 of
// them as an integer, rounded up when the 16th is 5 or more, read back with
// std::from_chars.
double fifteen_digits_reference(double value) {
  // Ample: the longest shortest form of a double, such as -2.2250738585072014e-308, has 24
  // characters.
  char text[64];
  // std::to_chars writes no terminating zero, so the end it returns is needed to bound the string.
  const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string s(static_cast<const char*>(text), end);
  const std::size_t e = s.find('e');
  // Takes the point out: 3.0000000000000004e-01 gives the 17 digits 30000000000000004. A single
  // digit such as 1e-07 has no point, its e stands at 1, and there is nothing more to take.
  std::string digits = s.substr(0, 1) + (e > 1 ? s.substr(2, e - 2) : "");
  const int exponent = std::stoi(s.substr(e + 1));
  // Already no more than 15 digits, so there is nothing to round.
  if (digits.size() <= 15) return value;
  std::uint64_t kept = std::stoull(digits.substr(0, 15));
  // A carry may run through all the digits: fifteen nines become 10^15, a number of 16 digits.
  // That needs no care, because the integer is written out again whole.
  if (digits[15] >= '5') ++kept;
  // The kept digits are now an integer instead of one digit before the point, so the exponent
  // drops by 14: 0.30000000000000004 becomes 300000000000000e-15, which reads as 0.3.
  const std::string rounded = std::to_string(kept) + "e" + std::to_string(exponent - 14);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(rounded.data(), rounded.data() + rounded.size(), v);
  return ec == std::errc{} ? v : value;  // beyond the largest double: unchanged
}

TEST(FifteenDigits, MatchesAnotherWayOverTheWholeExponentRange) {
  std::mt19937_64 random(3);
  // Counts the values that rounding really changed, for the check after the loops.
  int rounded = 0;
  // The exponent of the leading bit, from the least subnormal to the largest double: 2098
  // exponents with 40 values each, 83920 in all.
  for (int e = -1074; e <= 1023; ++e) {
    for (int k = 0; k < 40; ++k) {
      // Random bits below the leading one: 17 digits nearly always.
      const double x = e < -1022 ? std::ldexp(static_cast<double>(random() >> (11 + (-1022 - e))) + 1.0, -1074)
                                 : std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52, e);
      const double mine = fifteen_digits(x), theirs = fifteen_digits_reference(x);
      // Compared by bits and printed in hexadecimal, so that a failing value can be put back
      // exactly.
      ASSERT_EQ(bits_of(mine), bits_of(theirs)) << std::hexfloat << x;
      rounded += mine != x ? 1 : 0;
    }
  }
  // Guards the test itself: if the values were mostly short ones, both ways would return them
  // untouched and the comparison would prove little. Subnormals with few bits have short forms, so
  // not all 83920 can count.
  EXPECT_GT(rounded, 70000);
  // The ends of the range, carries through every digit, values left alone.
  for (const double x : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::min(), 9.9999999999999995e-8, 9.99999999999999999e22,
                         0.30000000000000004, 1e-300, 1.0, 0.0, -0.0, -2.5,
                         std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(bits_of(fifteen_digits(x)), bits_of(x != x || !(x > 0.0) || std::isinf(x) ? x : fifteen_digits_reference(x)))
        << x;
  // The carry through every digit: the first fifteen are nines and the next one rounds them up.
  EXPECT_EQ(fifteen_digits(9.9999999999999995e-8), 1e-7);
  EXPECT_EQ(fifteen_digits(0.30000000000000004), 0.3);
  // At 15 digits the largest double would round up to 1.79769313486232e308, which is beyond the
  // range, so it stays as it is.
  EXPECT_EQ(fifteen_digits(std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
}

// ---------------------------------------------------------------------------
// --vary NAME=VALUES

struct GoodValues {
  const char* text;
  // The name as the parameter table spells it, whatever the case in the text.
  const char* field;
  std::vector<double> values;  // empty for a random one
};

class GoodValuesTest : public ::testing::TestWithParam<GoodValues> {};

TEST_P(GoodValuesTest, GivesTheseValues) {
  Vary v;
  ASSERT_EQ(parse_vary(GetParam().text, v), "");
  // A parsed Vary points to its row of the parameter table, so "kd" is found as KD.
  EXPECT_EQ(v.row->name, GetParam().field);
  // Stops here if the counts differ, since the loop indexes both lists. A random form has no
  // values before it is drawn, so there both are empty and the loop does nothing.
  ASSERT_EQ(v.values.size(), GetParam().values.size());
  for (std::size_t k = 0; k < v.values.size(); ++k)
    EXPECT_EQ(bits_of(v.values[k]), bits_of(GetParam().values[k])) << k << ": " << v.values[k];
}

// A count of 1 gives a alone, whatever b is, and avoids dividing by n - 1 = 0. Ends may descend,
// as in 20:10:3. Log spacing goes in equal ratios: from 0.005 to 0.5 in 5 values the factor is the
// fourth root of 100, about 3.162, so the second value is 0.0158113883008419. The values are
// compared by bits, which also tells -0 from 0. Tests are named by position, so a case put in the
// middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Forms, GoodValuesTest,
    ::testing::Values(
        GoodValues{"KP=1:5:5", "KP", {1, 2, 3, 4, 5}},
        // a + ((b - a) k) / (n - 1) in that grouping: the last is
        // 0.03 + 0.27, which is not 0.3.
        GoodValues{"kd=0.03:0.3:3", "KD", {0.03, 0.165, 0.30000000000000004}},
        GoodValues{"OFS=20:10:3", "OFS", {20, 15, 10}},
        GoodValues{"KP=7:9:1", "KP", {7}},
        GoodValues{"y[0]=0.5,-0.25,1e-3,0x1p-4,-0", "Y[0]", {0.5, -0.25, 1e-3, 0.0625, -0.0}},
        GoodValues{"NSTEP=1000:3000:3", "NSTEP", {1000, 2000, 3000}},
        GoodValues{"MODE=0,1", "MODE", {0, 1}},
        GoodValues{"NOUT=1e3,-2147483648", "NOUT", {1000, -2147483648.0}},
        // Geometric, at 15 significant digits, the ends exactly a and b.
        GoodValues{"KD=0.001:1:4:log", "KD", {0.001, 0.01, 0.1, 1}},
        GoodValues{"KD=0.005:0.5:5:LOG", "KD", {0.005, 0.0158113883008419, 0.05, 0.158113883008419, 0.5}},
        GoodValues{"RES=2:2:3:log", "RES", {2, 2, 2}},
        GoodValues{"KF=1e20:2e50:1:log", "KF", {1e20}},  // a alone, as a:b:1 gives
        GoodValues{"MASS=1e-300:1e300:5:log", "MASS", {1e-300, 1e-150, 1, 1e150, 1e300}},
        // Values in exponent form with 16 and 17 digits before the rounding.
        GoodValues{"KD=1e-7:1e-3:13:log", "KD", {1e-07, 2.15443469003188e-07, 4.64158883361278e-07, 1e-06, 2.15443469003188e-06, 4.64158883361278e-06, 1e-05,
                     2.15443469003188e-05, 4.64158883361278e-05, 0.0001, 0.000215443469003188, 0.000464158883361278, 0.001}},
        GoodValues{"RES=1e-6:1e-4:9:log", "RES", {1e-06, 1.77827941003892e-06, 3.16227766016838e-06, 5.62341325190349e-06, 1e-05, 1.77827941003892e-05,
                      3.16227766016838e-05, 5.62341325190349e-05, 0.0001}},
        GoodValues{"DT=1e-5:1e-3:7:log", "DT", {1e-05, 2.15443469003188e-05, 4.64158883361278e-05, 0.0001, 0.000215443469003188, 0.000464158883361278, 0.001}},
        GoodValues{"KF=1e20:1e25:6:log", "KF", {1e+20, 1e+21, 1e+22, 1e+23, 1e+24, 1e+25}},
        GoodValues{"FR=uniform(80,120)", "FR", {}},
        GoodValues{"FR=Normal(100,0)", "FR", {}}),
    [](const auto& info) { return "Form" + std::to_string(info.index); });

// Ends far apart, where e^w alone would overflow or underflow and the
// logarithms are hundreds: every value positive, finite, in order and,
// where it is a normal double, the geometric value to 15 digits (within
// half a unit of the 15th).
TEST(LogSpacing, EndsDecadesOfTheRangeApart) {
  // Ends both ways round, so rising and falling spacings are covered, with subnormal ends among
  // them.
  for (const char* text : {"KD=1e-300:1e300:41:log", "KD=1e300:1e-300:41:log", "KD=4.9e-324:1.7e308:41:log",
                           "KD=1.7e308:4.9e-324:41:log", "KD=4.4e21:0x1p-1074:94:log"}) {
    Vary v;
    ASSERT_EQ(parse_vary(text, v), "") << text;
    const double a = v.first, b = v.second;
    // The logarithm of b / a taken as a difference, since the quotient itself could be 1e600, too
    // large for a double.
    const long double ratio = std::log(static_cast<long double>(b)) - std::log(static_cast<long double>(a));
    for (std::size_t k = 0; k < v.values.size(); ++k) {
      const double x = v.values[k];
      ASSERT_TRUE(x > 0.0 && std::isfinite(x)) << text << " " << k << ": " << x;
      if (k > 0) {
        // Values must not step back towards a; the direction depends on which end is larger.
        EXPECT_TRUE(b > a ? x >= v.values[k - 1] : x <= v.values[k - 1]) << text << " " << k;
      }
      // Runs from 0 at the first value to 1 at the last; each spacing here has more than one
      // value, so the divisor is not 0.
      const long double t = static_cast<long double>(k) / static_cast<long double>(v.values.size() - 1);
      const long double exact = std::exp(std::log(static_cast<long double>(a)) + t * ratio);
      // Subnormals do not have the bits for 15 digits, so for them only sign, finiteness and order
      // are checked.
      if (exact >= static_cast<long double>(std::numeric_limits<double>::min())) {
        // Half a unit of the 15th digit is at most 5e-15 of the value, reached where the digits
        // begin 1.000. The remaining 0.1e-15 is for the rounding to double.
        EXPECT_NEAR(static_cast<double>(static_cast<long double>(x) / exact), 1.0, 5.1e-15) << text << " " << k;
      }
    }
  }
}

struct BadValues {
  const char* text;
  // The reason alone; the flag and its text are put in front by others, as the messages of
  // make_plan show.
  const char* message;
};

class BadValuesTest : public ::testing::TestWithParam<BadValues> {};

TEST_P(BadValuesTest, SaysWhatIsWrong) {
  Vary v;
  // The whole message is compared, so a change of wording in parse_vary has to be made here too.
  EXPECT_EQ(parse_vary(GetParam().text, v), GetParam().message);
}

// Blanks are not skipped, so "1, 2" fails on " 2". Spacings are checked value by value for
// whole-number fields: 1:10:3 gives 1, 5.5 and 10, so value 1 is the one named. With -1e308:1e308
// both ends are finite but their difference, 2e308, is not. Log spacing and random draws are
// refused for whole-number fields outright, even where some values would happen to be whole.
INSTANTIATE_TEST_SUITE_P(
    Forms, BadValuesTest,
    ::testing::Values(
        BadValues{"XP=1,2", "unknown field \"XP\" (the fields: MODE, OFS, KF, RES, MASS, FR, KP, KD, I0, Y[0], Y[1], "
                          "DT, NSTEP, NOUT)"},
        BadValues{"KP", "expected NAME=VALUES, such as KP=1:5:9"},
        BadValues{"KP=", "no values after the ="},
        BadValues{"KP=1:2", "expected a:b:n or a:b:n:log"},
        BadValues{"KP=1:2:3:lin", "expected a:b:n or a:b:n:log"},
        BadValues{"KP=1:2:x", "\"x\" is not a number"},
        BadValues{"KP=1,,2", "a value is missing"},
        BadValues{"KP=1, 2", "\" 2\" is not a number"},
        BadValues{"KP=2mm", "\"2mm\" is not a number"},
        BadValues{"KP=inf", "\"inf\" is not a finite number"},
        BadValues{"KP=1:2:0", "n must be at least 1 (it is 0)"},
        BadValues{"KP=1:2:-3", "n must be at least 1 (it is -3)"},
        BadValues{"KP=1:2:2.5", "n must be a whole number (it is 2.5)"},
        BadValues{"KP=1:2:20000000", "n must be at most 10000000"},
        BadValues{"KP=-1e308:1e308:3", "b - a is not a finite number"},
        BadValues{"NSTEP=2.5", "NSTEP takes whole numbers: 2.5 is not one"},
        BadValues{"MODE=0,0.5", "MODE takes whole numbers: 0.5 is not one"},
        BadValues{"NOUT=3e9", "NOUT takes 32-bit whole numbers: 3e+09 is beyond their range"},
        BadValues{"NSTEP=1:10:3", "NSTEP takes whole numbers: value 1 (counting from 0) is 5.5"},
        BadValues{"NSTEP=10:1000:3:log",
                "NSTEP takes whole numbers: log spacing gives fractions (give a list or a:b:n)"},
        BadValues{"NOUT=uniform(1,5)",
                "NOUT takes whole numbers: random draws give fractions (give a list or a:b:n)"},
        BadValues{"KD=0:1:3:log", "log spacing needs a and b above 0"},
        BadValues{"KD=-1:-0.1:3:log", "log spacing needs a and b above 0"},
        BadValues{"FR=uniform(120,80)", "uniform(a,b) needs a <= b"},
        BadValues{"FR=uniform(1)", "expected uniform(a,b)"},
        BadValues{"FR=normal(1,2", "expected normal(m,sd)"},
        BadValues{"FR=normal(1,-2)", "normal(m,sd) needs sd >= 0"}),
    [](const auto& info) { return "Form" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// The cases

std::vector<Vary> parsed(std::initializer_list<const char*> texts) {
  std::vector<Vary> out;
  for (const char* t : texts) {
    Vary v;
    // An EXPECT, because googletest's ASSERT macros return without a value and can't stand in a
    // function that returns one. The Vary is added even after a failure, so the result has one
    // entry for each text.
    EXPECT_EQ(parse_vary(t, v), "") << t;
    out.push_back(v);
  }
  return out;
}

TEST(SweepPlan, LastVaryFastestAndTheSamplesWhereTheFirstRandomOneStands) {
  SweepPlan plan;
  ASSERT_EQ(make_plan(parsed({"KP=1,2", "FR=uniform(0,1)", "KD=10,20,30", "MASS=normal(1,0.1)"}), 4, 9, plan), "");
  // The two random fields share one loop of 4 samples, so the second of them does not multiply the
  // count again.
  EXPECT_EQ(plan.cases(), 2 * 4 * 3);
  std::vector<double> v;
  for (std::int64_t c = 0; c < plan.cases(); ++c) {
    plan.values_of(c, v);
    ASSERT_EQ(v.size(), 4u);
    // Below KP lie 4 samples of 3 KD values, so KP changes once in 12 cases.
    EXPECT_EQ(v[0], c / 12 == 0 ? 1 : 2) << c;
    // KD is the fastest although MASS is written after it: MASS is random and belongs to the
    // sample loop, which stands where FR, the first random field, does.
    EXPECT_EQ(v[2], 10.0 * static_cast<double>(c % 3 + 1)) << c;
    // Each random field draws with its own row and the case number.
    EXPECT_EQ(bits_of(v[1]), bits_of(draw_uniform({9, static_cast<std::uint64_t>(c), 5}, 0, 1)));
    // Rows count from 0 in the parameter table, which puts MASS at 4 and FR at 5. The key has the
    // case number, not the sample number, so two cases of the same sample but another KP or KD get
    // different draws.
    EXPECT_EQ(bits_of(v[3]), bits_of(draw_normal({9, static_cast<std::uint64_t>(c), 4}, 1, 0.1)));
  }
}

struct BadPlan {
  std::vector<const char*> vary;
  // Empty when the flag was not given, which is not the same as 0: --samples 0 has a message of
  // its own.
  std::optional<std::int64_t> samples;
  std::optional<std::uint64_t> seed;
  const char* message;
};

TEST(SweepPlan, BadCombinationsSayWhichFlag) {
  // The last case has 1000 values of KP with 2^62 samples each, too many for a 64-bit case number,
  // so the product has to be checked before it overflows. A --seed or --samples without a random
  // field is refused, not ignored.
  const BadPlan bad[] = {
      {{}, {}, {}, "--vary: a sweep needs at least one --vary NAME=VALUES"},
      {{"KP=1,2", "kp=3"}, {}, {}, "--vary kp=3: KP is varied twice"},
      {{"KP=1,2"}, 5, {}, "--samples 5: no --vary draws random values (uniform(a,b) or normal(m,sd))"},
      {{"KP=1,2"}, {}, 3, "--seed 3: no --vary draws random values (uniform(a,b) or normal(m,sd))"},
      {{"KP=uniform(1,2)"}, {}, {}, "--vary KP=uniform(1,2): random values need --samples N"},
      {{"KP=uniform(1,2)"}, 0, {}, "--samples 0: must be at least 1"},
      {{"KP=1:2:1000", "FR=uniform(0,1)"}, std::int64_t{1} << 62, {},
       "--vary FR=uniform(0,1): the sweep would have more than 2^63 cases"},
  };
  for (const BadPlan& b : bad) {
    std::vector<Vary> vary;
    // Parsed one text at a time, so that the varies stay in the order of the flags, on which the
    // messages depend.
    for (const char* t : b.vary) vary.push_back(parsed({t})[0]);
    SweepPlan plan;
    EXPECT_EQ(make_plan(vary, b.samples, b.seed, plan), b.message);
  }
}

// ---------------------------------------------------------------------------
// The table of a case: new text in the value cells, every other byte kept.

struct TableEdit {
  const char* name;
  // The user's table as bytes, which may have remarks, odd line ends or lines missing.
  std::string base;
  std::vector<std::pair<const char*, const char*>> cells;  // field, text
  std::string expected;
};

class CaseTableTest : public ::testing::TestWithParam<TableEdit> {};

TEST_P(CaseTableTest, WritesTheCellsAndKeepsEveryOtherByte) {
  const TableEdit& e = GetParam();
  std::vector<CellText> cells;
  // find_param's result is dereferenced unchecked, here and below, so a field name in the cases
  // must be one of the parameter table.
  for (const auto& [field, text] : e.cells) cells.push_back({&*find_param(field), text});
  const std::string out = CaseTable(e.base).with(cells);
  EXPECT_EQ(out, e.expected);
  // And the reader sees exactly the texts given.
  ParamTable read;
  // Reading the result back shows that the new text stands where the reader looks for it, which
  // equal bytes alone would not say.
  read = scan_table(reinterpret_cast<const unsigned char*>(out.data()), out.size());
  for (const auto& [field, text] : e.cells)
    EXPECT_STREQ(read.cells.text[row_index(*find_param(field))], text) << field;
}

// The line end goes after each line, the last one included.
std::string lines(std::initializer_list<const char*> ls, const char* eol) {
  std::string t;
  for (const char* l : ls) t += std::string(l) + eol;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CaseTableTest,
    ::testing::Values(
        TableEdit{"RemarksAndCrLfStay",
                  lines({"title", "MODE\tmode\t1\tremark", "OFS\tofs\t100\tthe width", "KF\tkf\t1000"}, "\r\n"),
                  {{"OFS", "50"}, {"KF", "2e+03"}},
                  lines({"title", "MODE\tmode\t1\tremark", "OFS\tofs\t50\tthe width", "KF\tkf\t2e+03"}, "\r\n")},
        TableEdit{"TheWholeCellGoes", "t\nMODE\t\t1 \xE2\x80\x94 on\nOFS\tx\t0x10\r\t\n",
                  {{"MODE", "0"}, {"OFS", "3"}}, "t\nMODE\t\t0\nOFS\tx\t3\r\t\n"},
        TableEdit{"ShortLinesGetTheirTabs", "t\r\nMODE\r\nOFS\tofs\r\nKF\t\t\r\n", {{"MODE", "1"}, {"OFS", "2"}, {"KF", "3"}},
                  "t\r\nMODE\t\t1\r\nOFS\tofs\t2\r\nKF\t\t3\r\n"},
        TableEdit{"MissingLinesAreAdded", "t\nMODE\t\t1\n", {{"KF", "5"}, {"NOUT", "7"}},
                  "t\nMODE\t\t1\n\n\t\t5\n\n\n\n\n\n\n\n\n\n\n\t\t7\n"},
        TableEdit{"NoLineFeedAtTheEnd", "t\r\nMODE\t\t1", {{"MODE", "0"}, {"OFS", "4"}}, "t\r\nMODE\t\t0\r\n\t\t4"},
        TableEdit{"EmptyBase", "", {{"MODE", "1"}}, "\r\n\t\t1"},
        TableEdit{"NothingToChange", "t\nMODE\t\t1\n", {}, "t\nMODE\t\t1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A case's table held as pieces of the base: the same bytes as the whole
// table, and read from the pieces (up to the base's 100th line feed) as
// read_table reads the whole file: cells, values and shape alike, for the
// edits above and for bases of many lines, of a huge line, and too short.
TEST_P(CaseTableTest, PiecesReadAsTheWholeTable) {
  const TableEdit& e = GetParam();
  std::vector<Vary> vary;
  std::string vary_text;
  for (const auto& [field, text] : e.cells) {
    Vary v;
    // Each edit becomes a --vary of one value, so the plan has a single case that writes the same
    // cells as the edit.
    ASSERT_EQ(parse_vary(std::string(field) + "=" + text, v), "");
    vary.push_back(v);
  }
  // NothingToChange has no cells, and a plan without a --vary is an error.
  if (vary.empty()) return;
  SweepPlan plan;
  ASSERT_EQ(make_plan(vary, std::nullopt, std::nullopt, plan), "");
  // The second base has more than 100 line feeds, so it goes on past the part a case reads; the
  // third has a run of 2^20 characters without a line end. Both must read as the unextended base
  // does, by either route.
  for (const std::string& base :
       {e.base, e.base + std::string(150, '\n') + "after\tline\t150\n", e.base + std::string(1 << 20, 'x') + "\n\t\t5"}) {
    const SweepCases cases(plan, base, MetricsSettings{});
    SweepCase c;
    cases.make(0, c);
    const std::string whole = c.table.bytes();
    // size is asked without joining the pieces, so it has to agree with the bytes that joining
    // gives.
    EXPECT_EQ(whole.size(), c.table.size());
    const ParamTable read = scan_table(reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
    // A comparison of raw memory, which includes the bytes after the end of each text, so both
    // readers must leave the unused part of a cell in the same state.
    EXPECT_EQ(std::memcmp(&read.cells, &c.read.cells, sizeof read.cells), 0);
    for (const ParamRow& row : kParamRows) {
      SimState a = read.values, b = c.read.values;
      // Reals are compared by bits, so that -0 and 0 count as different and NaN equals the same
      // NaN.
      if (row.is_integer())
        EXPECT_EQ(row.integer(a), row.integer(b)) << row.name;
      else
        EXPECT_EQ(bits_of(row.real(a)), bits_of(row.real(b))) << row.name;
    }
    // The shape must agree as well, not just the values: what is told about a table's form may not
    // depend on whether it was read whole or in pieces.
    EXPECT_EQ(read.shape.lines, c.read.shape.lines);
    EXPECT_EQ(read.shape.head_size, c.read.shape.head_size);
    EXPECT_EQ(std::memcmp(read.shape.head, c.read.shape.head, sizeof read.shape.head), 0);
    EXPECT_EQ(std::memcmp(read.shape.tabs, c.read.shape.tabs, sizeof read.shape.tabs), 0);
    EXPECT_EQ(std::memcmp(read.shape.label, c.read.shape.label, sizeof read.shape.label), 0);
  }
}

// A case reads back as meant: the values given, the base's elsewhere.
TEST(SweepCases, EachCaseReadsAsMeant) {
  SweepPlan plan;
  // 7 values of KP, 2 of NSTEP and 3 samples, 42 cases in all.
  ASSERT_EQ(make_plan(parsed({"KP=0.1:0.7:7", "NSTEP=10,20", "KD=normal(0.05,0.01)"}), 3, 1, plan), "");
  const SweepCases cases(plan, testing::kRealisticTable, MetricsSettings{});
  // One SweepCase serves the whole loop, so anything left in it from the case before would show up
  // as a wrong value.
  SweepCase c;
  for (std::int64_t n = 0; n < plan.cases(); ++n) {
    cases.make(n, c);
    // c.values holds the numbers in the order of the varies and c.read what the table's text gives
    // back. Equal bits mean that the text written for a value loses nothing, even for a random
    // draw with all its digits.
    EXPECT_EQ(bits_of(c.read.values.KP), bits_of(c.values[0]));
    EXPECT_EQ(c.read.values.NSTEP, c.values[1]);
    EXPECT_EQ(bits_of(c.read.values.KD), bits_of(c.values[2]));
    // FR is not varied, so it keeps the value of the base table.
    EXPECT_EQ(c.read.values.FR, 100.0);
  }
  // The varied fields stand in the order of their flags between case and the metrics, and the line
  // ends in CR LF. The reader of sweep results checks for this layout, so a change to it has to be
  // made on both sides.
  EXPECT_EQ(cases.csv_header(),
            "case,KP,NSTEP,KD,final_mm,final_count,final_A,final_mm_s,overshoot_mm,overshoot_pct,settle_s,"
            "tail_pp_counts,hunt_hz,max_abs_A,rms_A,finite,nonfinite_s\r\n");
}

}  // namespace
}  // namespace servosim
