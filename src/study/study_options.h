// The numbers a study takes from its user, read from their text as the
// command line gives them (--samples, --seed, --jobs, --band, --tail), and
// the one line said when one is wrong, naming the flag. The command line
// and the Python module both read them here, so that both say the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace servosim {

// A whole number in plain decimal digits from `low` up (at most 20 digits,
// within 64 bits), or null: no sign, no blanks, no point.
std::optional<std::uint64_t> parse_whole(std::string_view text, std::uint64_t low);

// Each reads its flag's text into `out` and returns the empty string, or
// returns the message and leaves `out` as it was:
//   "--samples T: must be a whole number, 1 or more"
//   "--seed T: must be a whole number from 0 to 18446744073709551615"
//   "--jobs T: must be a whole number from 1 to 4096"
//   "--band: must be a finite number of counts, 0 or more (it is V)"
//   "--tail: must be a fraction above 0, at most 1 (it is V)"
// V is the number read in shortest form, or the text quoted when it is
// none.
std::string read_samples(std::string_view text, std::int64_t& out);
std::string read_seed(std::string_view text, std::uint64_t& out);
std::string read_jobs(std::string_view text, int& out);
std::string read_band(std::string_view text, double& out);
std::string read_tail(std::string_view text, double& out);

// The most threads a sweep takes.
inline constexpr int kMaxJobs = 4096;

}  // namespace servosim
