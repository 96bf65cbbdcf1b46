// Studies larger than one machine: which cases shard K of N runs, what
// identifies a study, and the shard file that holds one shard's rows until
// `sweep merge` puts the shards together. docs/clusters.md defines them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "study/sha256.h"
#include "study/sweep_case.h"

namespace servosim {

struct Shard {
  std::int64_t index = 0;  // K, from 0
  std::int64_t count = 1;  // N
  friend bool operator==(const Shard&, const Shard&) = default;
};

// The cases are dealt in rounds of N: round r holds the cases r N to
// r N + N - 1, and gives the case at place p (c mod N) to shard
// (p + rotation(r)) mod N, so each shard takes one case of every round.
// rotation(r) = floor(N frac(r / phi)), phi the golden ratio, exactly as
// the top 64 bits of N times (r * 0x9E3779B97F4A7C15 mod 2^64).
std::int64_t shard_rotation(std::int64_t round, std::int64_t shards);
std::int64_t shard_of(std::int64_t case_number, std::int64_t shards);
// The number of cases shard `s` has in a study of `cases` cases:
// floor(cases / N), or one more.
std::int64_t shard_size(const Shard& s, std::int64_t cases);
// The case of round `j` that shard `s` takes (j < shard_size): its cases
// in ascending order.
std::int64_t shard_case(const Shard& s, std::int64_t j);

// What identifies a study: the program, the base table's bytes (their
// length and SHA-256) and every setting that changes a result, one line
// each with CR LF ("program: servosim 0.1.0", "base: ...", "vary: ..." in
// the order given, "samples: ", "seed: ", "band: ", "tail: ", and
// "cases: "). Two runs with the same lines write the same rows.
std::string study_lines(const SweepCases& cases, std::string_view program);

// A shard file: the line "servosim sweep shard", "study: sha256 <digest of
// the study lines>", the study lines, "shard: K of N", "rows: R", an empty
// line; then the results' header line and the shard's R rows, in case
// order, as the results have them; and last "end: sha256 <digest of every
// byte before this line>". Every line ends in CR LF.
inline constexpr std::string_view kShardFirstLine = "servosim sweep shard";
// The longest line a shard file may have, its line end included: far
// beyond any study line a command line can give (a --vary is at most some
// 128 KiB of text on Linux, 32 KiB on Windows; in canonical form a few
// times that) and any row. A file with a longer line is refused.
inline constexpr std::size_t kMaxShardLine = std::size_t{4} << 20;
// Everything up to the results' header line.
std::string shard_header(std::string_view study, const Shard& s, std::int64_t rows);
std::string shard_trailer(std::string_view digest_hex);

// The shard file of the results `results`: "<results>.shard-K-of-N".
std::filesystem::path shard_file_name(const std::filesystem::path& results, const Shard& s);
// Whether the name of `file` ends as a shard file's name does.
bool is_shard_file_name(const std::filesystem::path& file);
// The results whose shard file `file` is named for ("s.csv" for
// "s.csv.shard-2-of-4"); empty when its name is not a shard file's.
std::filesystem::path results_of_shard_file(const std::filesystem::path& file);

// "shard K of N".
std::string shard_text(const Shard& s);

// The partial file of a sweep that did not end: "<results>.partial" (for a
// shard "<results>.shard-K-of-N.partial"), written beside the results as
// the rows are: the line "servosim sweep partial", "study: sha256 <digest>",
// the study lines, "shard: K of N" (or "shard: none"), an empty line, the
// results' header line, then the rows of the first cases in order (a
// shard's first cases), each as the results have it; and, when the sweep
// stopped in order (Ctrl-C, SIGTERM, a failure), the last line "end: R
// rows, sha256 <digest of every byte before it>". It never looks like the
// results, and `sweep --resume` continues it into the bytes the whole
// sweep writes. Removed once the results are complete.
inline constexpr std::string_view kPartialFirstLine = "servosim sweep partial";
std::filesystem::path partial_file_name(const std::filesystem::path& results);
// Everything up to the results' header line; `shard` null for a sweep of
// every case.
std::string partial_header(std::string_view study, const Shard* shard);
std::string partial_trailer(std::int64_t rows, std::string_view digest_hex);

// A partial file read back: its complete rows and where they are.
struct PartialPiece {
  std::int64_t rows = 0;          // the first cases' rows, complete and in order
  std::uint64_t rows_begin = 0;   // where the first row starts
  std::uint64_t rows_end = 0;     // where the last complete row ends
  Sha256 digest;                  // of every byte before rows_end
  bool ended = false;             // its last line was there: stopped in order, not killed
  std::int64_t not_finite = 0;    // rows whose run was not finite (finite 0)
};

// Reads the partial file `file` of the study `study` (study_lines), the
// shard `shard` (null: every case) whose rows are `rows` in all, with the
// results' header line `csv_header`: its form, its study, that its rows
// are the first cases in order, and its last line if it has one. A file cut
// short in a row (a sweep killed while writing) keeps the rows before it.
// Returns the empty string, or what is wrong with it (without the name).
std::string read_partial_file(const std::filesystem::path& file, std::string_view study, const Shard* shard,
                              std::int64_t rows, std::string_view csv_header, PartialPiece& out);

// A shard file read back and checked whole.
struct ShardPiece {
  std::filesystem::path file;
  std::string study;       // the study lines
  std::int64_t cases = 0;  // of the study
  Shard shard;
  std::int64_t rows = 0;
  std::string csv_header;        // the results' header line, CR LF included
  std::uint64_t rows_begin = 0;  // where the first row starts
  std::uint64_t rows_bytes = 0;  // the bytes of all the rows
  bool header_read = false;      // study, shard and rows are known (the rows may not be)
};

// Reads `file` and checks it: its form, the study's digest, that its rows
// are its shard's cases in order, that it ends with its last line and that
// the digest there is that of its bytes. Returns the empty string, or what
// is wrong with it (without the file's name); a file cut short says
// "truncated". With header_read, `out` names the study and the shard even
// when the rest is wrong.
std::string read_shard_file(const std::filesystem::path& file, ShardPiece& out);

}  // namespace servosim
