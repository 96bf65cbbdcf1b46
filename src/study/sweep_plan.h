// What a parameter sweep runs: the fields varied, the values each takes,
// and the value of every field in every case. Text in, messages out; no
// I/O. docs/studies.md defines the forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "params/param_rows.h"

namespace servosim {

// One `--vary NAME=VALUES`.
struct Vary {
  enum class Kind { list, linear, log, uniform, normal };
  const ParamRow* row = nullptr;
  Kind kind = Kind::list;
  std::vector<double> values;  // list, linear, log: every value in order
  double first = 0.0, second = 0.0;  // linear, log, uniform: a, b; normal: m, sd
  std::string text;            // as given, for messages
  // What is doubtful in a text the parser takes (a list that looks like a
  // number with a decimal comma, KP=0,5); empty otherwise.
  std::string warning;

  bool random() const { return kind == Kind::uniform || kind == Kind::normal; }
};

// The --vary in one form for every way of writing it: the field's own
// name, the numbers in shortest round-trip form (NAME=a:b:n, NAME=a:b:n:log,
// NAME=v1,v2,..., NAME=uniform(a,b), NAME=normal(m,sd)). Two --vary with
// the same text give the same values.
std::string canonical_text(const Vary& v);

// Reads one `NAME=VALUES`. Returns the empty string, or what is wrong with it
// (without the text itself: the caller names the flag and the text).
std::string parse_vary(std::string_view text, Vary& out);

// What is said about a --vary, an error or a warning, with the text given:
// "--vary KP=x: \"x\" is not a number".
std::string vary_message(std::string_view text, std::string_view what);

// Largest n of an a:b:n spacing.
inline constexpr std::int64_t kMaxSpacing = 10000000;

// The cases of a sweep. Every --vary is a dimension of its values, in the
// order given, except random ones: the samples are one dimension, standing
// where the first random --vary stands, and every random field draws a
// value of its own in every case. The last dimension varies fastest; cases
// are numbered from 0.
class SweepPlan {
 public:
  const std::vector<Vary>& vary() const { return vary_; }
  std::int64_t cases() const { return cases_; }
  std::int64_t samples() const { return samples_; }
  std::uint64_t seed() const { return seed_; }

  // The value of each --vary in case `number` (0 <= number < cases()), in
  // the order given.
  void values_of(std::int64_t number, std::vector<double>& out) const;

  // Makes the plan, or says what is wrong: an error names the flag and
  // what is wrong with it.
  friend std::string make_plan(std::vector<Vary> vary, std::optional<std::int64_t> samples,
                               std::optional<std::uint64_t> seed, SweepPlan& out);

 private:
  struct Dimension {
    std::int64_t size;
    int vary;  // its --vary, or -1 for the samples
  };
  std::vector<Vary> vary_;
  std::vector<Dimension> dimensions_;
  std::int64_t cases_ = 0;
  std::int64_t samples_ = 1;
  std::uint64_t seed_ = 0;
};

std::string make_plan(std::vector<Vary> vary, std::optional<std::int64_t> samples,
                      std::optional<std::uint64_t> seed, SweepPlan& out);

// The text a value takes in its cell of a table: an integer for an integer
// row, else the shortest text that reads back as the same double.
std::string cell_text(const ParamRow& row, double value);

// A positive finite value's shortest text (format_shortest) cut to 15
// significant digits, halves up, read back: what a log spacing gives
// between its ends. Values of 15 digits or fewer, and every value that is
// not positive and finite, are returned as they are.
double fifteen_digits(double value);

// A number as a user types it on the command line: the whole text one
// decimal or hexadecimal number (no blanks); null otherwise.
std::optional<double> parse_number(std::string_view text);

}  // namespace servosim
