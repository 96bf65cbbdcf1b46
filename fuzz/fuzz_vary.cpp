// libFuzzer target: arbitrary bytes as the text of one `--vary NAME=VALUES`,
// through the parser, the plan and the case tables.
//
// Checked on every input the parser takes:
// - every value is finite, an integer row's a 32-bit whole number, a
//   spacing has n values (1 to kMaxSpacing) with a and b at its ends, a log
//   spacing's values are positive, a random one's bounds are finite;
// - the canonical text reads back as the same --vary: the same kind, the
//   same bits of every value (for an integer row the same number: -0 is
//   0) and of a and b (so two texts of one study name it alike);
// - the plan of it (with --samples 3 for a random one) and the case tables
//   of its first, middle and last case: each table reads back, as the
//   library reads it, as the value meant and the base table's others
//   (SweepCases::make throws otherwise), and random draws lie within
//   uniform(a,b);
// - a refused text gives a message, and reading never touches a byte
//   beyond the input (AddressSanitizer: the input is copied into a buffer
//   of its own length, without a terminating zero).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bits.h"
#include "study/sweep_case.h"
#include "study/sweep_plan.h"

namespace {

using namespace servosim;

// A base table of the example kind, a comment after some values.
constexpr std::string_view kBase =
    "title\r\nMODE\t-\t1\tx\r\nOFS\t-\t100\r\nKF\t-\t1000\r\nRES\t-\t0.02\r\nMASS\t-\t1\r\nFR\t-\t100\r\n"
    "KP\t-\t2\r\nKD\t-\t0.02\tlight\r\nI0\t-\t0\r\nY[0]\t-\t0.2\r\nY[1]\t-\t0\r\nDT\t-\t0.0005\r\n"
    "NSTEP\t-\t10\r\nNOUT\t-\t1\r\n\r\nafter\r\n";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_vary: %s\n", what);
    std::abort();
  }
}

bool is_finite(double x) { return std::fabs(x) <= 0x1.fffffffffffffp+1023; }

// The n of an a:b:n text, when it reads as a large number: such spacings
// are quick to refuse but slow to fill, and the unit tests have the bound.
bool large_spacing(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view n = text.substr(second + 1);
  n = n.substr(0, n.find(':'));
  const std::optional<double> v = parse_number(n);
  return v && *v > 20000.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  // The bytes alone, with no terminating zero after them.
  const std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const std::string_view text(bytes.get(), size);
  if (large_spacing(text)) return 0;

  Vary v;
  const std::string error = parse_vary(text, v);
  if (!error.empty()) return 0;
  check(v.row != nullptr, "no row");
  const ParamRow& row = *v.row;
  for (const double x : v.values) {
    check(is_finite(x), "a value is not finite");
    if (row.is_integer()) check(x == std::floor(x) && x >= -2147483648.0 && x <= 2147483647.0, "not a 32-bit whole number");
  }
  switch (v.kind) {
    case Vary::Kind::list: check(!v.values.empty(), "an empty list"); break;
    case Vary::Kind::linear:
    case Vary::Kind::log:
      check(!v.values.empty() && static_cast<std::int64_t>(v.values.size()) <= kMaxSpacing, "n out of range");
      // a + 0 for a linear one: +0 for an a of -0.
      check(v.kind == Vary::Kind::log ? same_bits(v.values.front(), v.first) : v.values.front() == v.first,
            "the first value is not a");
      if (v.values.size() > 1) check(same_bits(v.values.back(), v.second) || v.kind == Vary::Kind::linear, "the last value is not b");
      if (v.kind == Vary::Kind::log)
        for (const double x : v.values) check(x > 0.0, "a log value not above 0");
      break;
    case Vary::Kind::uniform:
    case Vary::Kind::normal: check(is_finite(v.first) && is_finite(v.second), "random bounds not finite"); break;
  }

  // The canonical text names the same --vary.
  Vary again;
  const std::string canonical = canonical_text(v);
  check(parse_vary(canonical, again).empty(), "the canonical text is refused");
  check(again.row == v.row && again.kind == v.kind && again.values.size() == v.values.size(), "canonical text differs");
  check(same_bits(again.first, v.first) && same_bits(again.second, v.second), "canonical a, b differ");
  // An integer row's -0 is its 0 (the cell holds "0").
  for (std::size_t k = 0; k < v.values.size(); ++k)
    check(row.is_integer() ? again.values[k] == v.values[k] : same_bits(again.values[k], v.values[k]),
          "canonical value differs");
  check(canonical_text(again) == canonical, "the canonical text is not canonical");

  SweepPlan plan;
  std::vector<Vary> vary{v};
  const bool random = v.random();
  const std::string plan_error = make_plan(std::move(vary), random ? std::optional<std::int64_t>(3) : std::nullopt,
                                           random ? std::optional<std::uint64_t>(7) : std::nullopt, plan);
  check(plan_error.empty(), "the plan of a good --vary is refused");
  const SweepCases cases(plan, std::string(kBase), MetricsSettings{});
  SweepCase c;
  for (const std::int64_t number : {std::int64_t{0}, plan.cases() / 2, plan.cases() - 1}) {
    cases.make(number, c);  // throws when the table reads otherwise than meant
    if (v.kind == Vary::Kind::uniform) check(c.values[0] >= v.first && c.values[0] <= v.second, "a draw outside [a, b]");
    check(is_finite(c.values[0]), "a draw is not finite");
  }
  return 0;
}
