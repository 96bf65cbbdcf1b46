/*
 * Turns the text of five settings into numbers. The readers assign their output only after every
 * test has passed. The whole-number ones share parse_whole, which works in unsigned 64 bits, and
 * narrow its result once the range is checked; the two real-valued ones share read_setting and
 * hand it their own test and wording.
 */
#include "study/study_options.h"

#include <cstdint>

#include "io/text.h"
#include "study/sweep_plan.h"

namespace servosim {
namespace {

// A setting of the metrics: the number, if it fits, or the message.
std::string read_setting(std::string_view flag, std::string_view text, double& out, bool (*fits)(double),
                         std::string_view rule) {
  const std::optional<double> v = parse_number(text);
  // A text that is no number and a number out of range both go on to the message, where v tells
  // them apart: for --tail, 1.5 ends in (it is 1.5) and abc in (it is "abc").
  if (v && fits(*v)) {
    out = *v;
    return {};
  }
  std::string message(flag);
  message.append(": ").append(rule).append(" (it is ");
  if (v) message += real_text(*v);
  else message.append("\"").append(text).append("\"");
  return message + ")";
}

}  // namespace

std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap unnoticed. With value at
    // 1844674407370955161, a digit 5 passes and gives UINT64_MAX; a digit 6 lowers the quotient by
    // one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < low) return std::nullopt;
  return value;
}

std::string read_samples(std::string_view text, std::int64_t& out) {
  const auto n = parse_whole(text, 1);
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
    return "--samples " + std::string(text) + ": must be a whole number, 1 or more";
  out = static_cast<std::int64_t>(*n);
  return {};
}

std::string read_seed(std::string_view text, std::uint64_t& out) {
  const auto n = parse_whole(text, 0);
  if (!n) return "--seed " + std::string(text) + ": must be a whole number from 0 to 18446744073709551615";
  out = *n;
  return {};
}

std::string read_jobs(std::string_view text, int& out) {
  const auto n = parse_whole(text, 1);
  if (!n || *n > static_cast<std::uint64_t>(kMaxJobs))
    return "--jobs " + std::string(text) + ": must be a whole number from 1 to " + integer_text(kMaxJobs);
  out = static_cast<int>(*n);
  return {};
}

std::string read_band(std::string_view text, double& out) {
  // NaN fails the first comparison and infinity the second, whose bound is the largest finite
  // double.
  return read_setting("--band", text, out, [](double v) { return v >= 0.0 && v <= 0x1.fffffffffffffp+1023; },
                      "must be a finite number of counts, 0 or more");
}

std::string read_tail(std::string_view text, double& out) {
  return read_setting("--tail", text, out, [](double v) { return v > 0.0 && v <= 1.0; },
                      "must be a fraction above 0, at most 1");
}

}  // namespace servosim
