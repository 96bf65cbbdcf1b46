#include "study/sweep_plan.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/bits.h"
#include "io/format.h"
#include "io/text.h"
#include "io/convert.h"
#include "study/portable_math.h"
#include "study/random.h"

namespace servosim {
namespace {

bool finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(text[k]) != word[k]) return false;
  return true;
}

std::string quote(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text);
  quoted += '"';
  return quoted;
}

std::string field_names() {
  std::string names;
  for (const ParamRow& r : kParamRows) names += (names.empty() ? "" : ", ") + std::string(r.name);
  return names;
}

// A finite number, or what is wrong with the text.
std::string read_number(std::string_view text, double& value) {
  if (text.empty()) return "a value is missing";
  const std::optional<double> v = parse_number(text);
  if (!v) return quote(text) + " is not a number";
  if (!finite(*v)) return quote(text) + " is not a finite number";
  value = *v;
  return {};
}

// For an integer row: whether `value` is a whole number of its range.
// `which` says which value of a spacing it is; empty for a value given.
std::string whole_number(const ParamRow& row, double value, const std::string& which) {
  const std::string v = which.empty() ? real_text(value) : which + " is " + real_text(value);
  if (value != std::floor(value)) return std::string(row.name) + " takes whole numbers: " + v + (which.empty() ? " is not one" : "");
  if (value < -2147483648.0 || value > 2147483647.0)
    return std::string(row.name) + " takes 32-bit whole numbers: " + v + (which.empty() ? " is" : ",") + " beyond their range";
  return {};
}

std::string parse_random(std::string_view values, Vary& out) {
  const bool uniform = starts_with_word(values, "uniform(");
  const std::size_t open = values.find('(');
  if (values.back() != ')') return "expected " + std::string(uniform ? "uniform(a,b)" : "normal(m,sd)");
  const std::vector<std::string_view> args = split_text(values.substr(open + 1, values.size() - open - 2), ',');
  if (args.size() != 2) return "expected " + std::string(uniform ? "uniform(a,b)" : "normal(m,sd)");
  out.kind = uniform ? Vary::Kind::uniform : Vary::Kind::normal;
  if (std::string e = read_number(args[0], out.first); !e.empty()) return e;
  if (std::string e = read_number(args[1], out.second); !e.empty()) return e;
  if (out.row->is_integer())
    return std::string(out.row->name) + " takes whole numbers: random draws give fractions (give a list or a:b:n)";
  if (uniform) {
    if (!(out.first <= out.second)) return "uniform(a,b) needs a <= b";
    if (!finite(out.second - out.first)) return "uniform(a,b): b - a is not a finite number";
  } else {
    if (!(out.second >= 0.0)) return "normal(m,sd) needs sd >= 0";
    // The polar method's values lie within 12.2 standard deviations.
    if (!finite(std::fabs(out.first) + 16.0 * out.second)) return "normal(m,sd): m + 16 sd is not a finite number";
  }
  return {};
}

}  // namespace

double fifteen_digits(double value) {
  if (!(value > 0.0) || !finite(value)) return value;
  char text[kShortestMaxChars];
  const char* const end = format_shortest(value, text);
  // The digits, and the decimal exponent of the first one; every read
  // stays within [text, end).
  char digits[kShortestMaxChars];
  int size = 0;
  int point = 0;  // digits before the point
  bool seen_point = false;
  const char* p = text;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      seen_point = true;
    } else if (size == 0 && *p == '0') {
      if (seen_point) --point;  // a leading zero after the point
    } else {
      digits[size++] = *p;
      if (!seen_point) ++point;
    }
  }
  if (size <= 15) return value;
  int exponent = point - 1;
  if (p < end) {  // "e", a sign, two or three digits
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    exponent += negative ? -e : e;
  }
  const bool up = digits[15] >= '5';
  size = 15;
  if (up) {
    int k = size;
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k == 0) {
      digits[0] = '1';  // 999...9 rounds to 1000...0: one more in the exponent
      ++exponent;
    } else {
      ++digits[k - 1];
    }
  }
  // "D.DDDDDDDDDDDDDDe-308": 15 digits, the point, e and the exponent.
  std::string rounded(digits, 1);
  rounded += '.';
  rounded.append(digits + 1, 14);
  rounded += 'e';
  rounded += integer_text(exponent);
  // Just below the largest double, 15 digits round up beyond it. The test
  // on the bits: on 32-bit x86 the result comes back on the x87 stack, and
  // a test of the double there is an x87 store (fstl) the 32-bit build's
  // check does not allow.
  const std::uint64_t v = bits_of(parse_real(rounded.c_str()));
  return (v & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL ? double_of(v) : value;
}

namespace {

// A sum or product as the double nearest it and what that leaves.
struct Sum {
  double high, low;
};

// a + b exactly (Knuth's two-sum).
Sum exact_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a b exactly (Dekker's product, without a fused multiply-add), for
// |a|, |b| below 1e300.
Sum exact_product(double a, double b) {
  const auto split = [](double x, double& high, double& low) {
    const double c = 134217729.0 * x;  // 2^27 + 1
    high = c - (c - x);
    low = x - high;
  };
  double ah = 0.0, al = 0.0, bh = 0.0, bl = 0.0;
  split(a, ah, al);
  split(b, bh, bl);
  const double p = a * b;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

// a e^w, the value of a log spacing, for a > 0 and w between 0 and
// ln b - ln a: a times e^w where both are normal doubles; otherwise (a and
// b decades of the range apart, where e^w alone would overflow or
// underflow) a e^w scaled by powers of two.
double log_value(double a, double w) {
  constexpr double kMin = std::numeric_limits<double>::min(), kMax = std::numeric_limits<double>::max();
  const double e = portable_exp(w);
  const double v = a * e;
  if (e >= kMin && e <= kMax && v >= kMin && v <= kMax) return v;
  return portable_scaled_exp(a, w);
}

std::string parse_spacing(std::string_view values, Vary& out) {
  const std::vector<std::string_view> parts = split_text(values, ':');
  const bool log = parts.size() == 4 && parts[3].size() == 3 && starts_with_word(parts[3], "log");
  if (parts.size() != 3 && !log) return "expected a:b:n or a:b:n:log";
  double a = 0.0, b = 0.0, n_value = 0.0;
  if (std::string e = read_number(parts[0], a); !e.empty()) return e;
  if (std::string e = read_number(parts[1], b); !e.empty()) return e;
  if (std::string e = read_number(parts[2], n_value); !e.empty()) return e;
  if (n_value != std::floor(n_value)) return "n must be a whole number (it is " + real_text(n_value) + ")";
  if (n_value < 1.0) return "n must be at least 1 (it is " + real_text(n_value) + ")";
  if (n_value > static_cast<double>(kMaxSpacing)) return "n must be at most " + integer_text(kMaxSpacing);
  // At most kMaxSpacing: 32-bit integers, whose conversions every target
  // has as one SSE2 instruction.
  const auto n = static_cast<std::int32_t>(n_value);
  const ParamRow& row = *out.row;
  out.first = a;
  out.second = b;
  out.values.clear();
  out.values.reserve(static_cast<std::size_t>(n));
  if (log) {
    out.kind = Vary::Kind::log;
    if (row.is_integer())
      return std::string(row.name) + " takes whole numbers: log spacing gives fractions (give a list or a:b:n)";
    if (!(a > 0.0 && b > 0.0)) return "log spacing needs a and b above 0";
    // a e^(t (ln b - ln a)) for t = k / (n - 1), rounded to 15 significant
    // digits, so that 0.001:1:4:log gives 0.01 and 0.1, not the doubles
    // next to them; the two ends exactly a and b. The exponent is carried
    // in two parts, so that it stays exact to about 1e-16 also where the
    // logarithms are hundreds (1e-300:1e300:3:log gives 1).
    double high_a = 0.0, high_b = 0.0;
    const double low_a = portable_log_parts(a, high_a), low_b = portable_log_parts(b, high_b);
    const double span_high = high_b - high_a;  // exact
    const double span_low = low_b - low_a;
    const double steps = static_cast<double>(n - 1);
    for (std::int32_t k = 0; k < n; ++k) {
      // a alone for n = 1, as in a linear spacing.
      double v = a;
      if (k > 0 && k == n - 1) {
        v = b;
      } else if (k > 0) {
        const double dk = static_cast<double>(k);
        const double t = dk / steps;
        const Sum kept = exact_product(t, steps);
        const double t_low = ((dk - kept.high) - kept.low) / steps;  // k / (n - 1) - t
        const Sum w_high = exact_product(t, span_high);
        const Sum w = exact_sum(w_high.high, w_high.low + (t * span_low + t_low * span_high));
        const double e = log_value(a, w.high);
        v = fifteen_digits(e + e * w.low);  // e^(w.low) is 1 + w.low to 1e-26
      }
      out.values.push_back(v);
    }
    return {};
  }
  out.kind = Vary::Kind::linear;
  const double step_span = (b - a) * static_cast<double>(n - 1);
  if (!finite(b - a) || !finite(step_span)) return "b - a is not a finite number";
  for (std::int32_t k = 0; k < n; ++k) {
    // value k = a + (b - a) k / (n - 1), in that grouping; a alone for n = 1.
    const double v = n == 1 ? a : a + ((b - a) * static_cast<double>(k)) / static_cast<double>(n - 1);
    if (row.is_integer()) {
      if (std::string e = whole_number(row, v, "value " + integer_text(k) + " (counting from 0)"); !e.empty()) return e;
    }
    out.values.push_back(v);
  }
  return {};
}

bool digits_only(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string parse_list(std::string_view values, Vary& out) {
  out.kind = Vary::Kind::list;
  out.values.clear();
  const std::vector<std::string_view> items = split_text(values, ',');
  // Two plain whole numbers for a real field, the first 0 or the second
  // with a leading zero ("0,5", "0,06", "1,05"): a decimal comma, or the
  // list of two values? Taken as the list, and said. ("1,2" is not said:
  // it is more often the list.)
  const std::string_view whole = items.empty() ? std::string_view() : items[0].substr(items[0].starts_with('-') ? 1 : 0);
  if (items.size() == 2 && !out.row->is_integer() && digits_only(items[1]) && digits_only(whole) &&
      (whole == "0" || items[1].front() == '0'))
    out.warning = "two values, " + std::string(items[0]) + " and " + std::string(items[1]) +
                  " (the decimal point is a full stop: for one value write " + std::string(items[0]) + "." +
                  std::string(items[1]) + ")";
  for (std::string_view item : items) {
    double v = 0.0;
    if (std::string e = read_number(item, v); !e.empty()) return e;
    if (out.row->is_integer()) {
      if (std::string e = whole_number(*out.row, v, ""); !e.empty()) return e;
    }
    out.values.push_back(v);
  }
  return {};
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  if (text.empty() || is_space(text.front())) return std::nullopt;
  const std::string z(text);  // parse_real reads up to a terminating zero
  if (z.find('\0') != std::string::npos) return std::nullopt;
  const char* end = nullptr;
  const double v = parse_real(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  return v;
}

std::string vary_message(std::string_view text, std::string_view what) {
  return "--vary " + std::string(text) + ": " + std::string(what);
}

std::string parse_vary(std::string_view text, Vary& out) {
  out = Vary{};
  out.text = std::string(text);
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return "expected NAME=VALUES, such as KP=1:5:9";
  const std::string_view name = text.substr(0, eq), values = text.substr(eq + 1);
  out.row = find_param(name);
  if (out.row == nullptr) return "unknown field " + quote(name) + " (the fields: " + field_names() + ")";
  if (values.empty()) return "no values after the =";
  if (starts_with_word(values, "uniform(") || starts_with_word(values, "normal(")) return parse_random(values, out);
  if (values.find(':') != std::string_view::npos) return parse_spacing(values, out);
  return parse_list(values, out);
}

std::string make_plan(std::vector<Vary> vary, std::optional<std::int64_t> samples,
                      std::optional<std::uint64_t> seed, SweepPlan& out) {
  out = SweepPlan{};
  if (vary.empty()) return "--vary: a sweep needs at least one --vary NAME=VALUES";
  const Vary* first_random = nullptr;
  for (std::size_t k = 0; k < vary.size(); ++k) {
    for (std::size_t j = 0; j < k; ++j)
      if (vary[j].row == vary[k].row)
        return vary_message(vary[k].text, std::string(vary[k].row->name) + " is varied twice");
    if (vary[k].random() && first_random == nullptr) first_random = &vary[k];
  }
  const std::string no_random = ": no --vary draws random values (uniform(a,b) or normal(m,sd))";
  if (samples && first_random == nullptr) return "--samples " + integer_text(*samples) + no_random;
  if (seed && first_random == nullptr) return "--seed " + std::to_string(*seed) + no_random;
  if (first_random != nullptr && !samples) return vary_message(first_random->text, "random values need --samples N");
  if (samples && *samples < 1) return "--samples " + integer_text(*samples) + ": must be at least 1";

  bool samples_placed = false;
  std::int64_t cases = 1;
  for (std::size_t k = 0; k < vary.size(); ++k) {
    std::int64_t size = 0;
    if (vary[k].random()) {
      if (samples_placed) continue;
      samples_placed = true;
      size = *samples;
    } else {
      size = static_cast<std::int64_t>(vary[k].values.size());
    }
    if (cases > std::numeric_limits<std::int64_t>::max() / size)
      return vary_message(vary[k].text, "the sweep would have more than 2^63 cases");
    cases *= size;
    out.dimensions_.push_back({size, vary[k].random() ? -1 : static_cast<int>(k)});
  }
  out.vary_ = std::move(vary);
  out.cases_ = cases;
  out.samples_ = samples.value_or(1);
  out.seed_ = seed.value_or(0);
  return {};
}

void SweepPlan::values_of(std::int64_t number, std::vector<double>& out) const {
  out.resize(vary_.size());
  std::int64_t rest = number;
  for (auto d = dimensions_.rbegin(); d != dimensions_.rend(); ++d) {
    const std::int64_t index = rest % d->size;
    rest /= d->size;
    if (d->vary >= 0) out[static_cast<std::size_t>(d->vary)] = vary_[static_cast<std::size_t>(d->vary)].values[static_cast<std::size_t>(index)];
  }
  for (std::size_t k = 0; k < vary_.size(); ++k) {
    const Vary& v = vary_[k];
    if (!v.random()) continue;
    const DrawKey key{seed_, static_cast<std::uint64_t>(number), static_cast<std::uint32_t>(row_index(*v.row))};
    out[k] = v.kind == Vary::Kind::uniform ? draw_uniform(key, v.first, v.second) : draw_normal(key, v.first, v.second);
  }
}

std::string canonical_text(const Vary& v) {
  std::string text = std::string(v.row->name) + "=";
  switch (v.kind) {
    case Vary::Kind::list:
      for (std::size_t k = 0; k < v.values.size(); ++k) {
        if (k > 0) text += ',';
        text += cell_text(*v.row, v.values[k]);
      }
      return text;
    case Vary::Kind::linear:
    case Vary::Kind::log:
      text += real_text(v.first) + ":" + real_text(v.second) + ":" +
              integer_text(static_cast<std::int64_t>(v.values.size()));
      return v.kind == Vary::Kind::log ? text + ":log" : text;
    case Vary::Kind::uniform: return text + "uniform(" + real_text(v.first) + "," + real_text(v.second) + ")";
    case Vary::Kind::normal: return text + "normal(" + real_text(v.first) + "," + real_text(v.second) + ")";
  }
  return text;
}

std::string cell_text(const ParamRow& row, double value) {
  return row.is_integer() ? integer_text(static_cast<std::int32_t>(value)) : real_text(value);
}

}  // namespace servosim
