#include "study/shard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/file_io.h"
#include "io/text.h"
#include "params/diagnostics.h"
#include "study/sha256.h"

namespace servosim {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;  // 2^64 / phi

// The top 64 bits of the 128-bit product, from 32-bit halves (every
// target has them).
std::uint64_t high_half(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  return p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// A whole number of decimal digits, all of `text`, up to 2^63 - 1.
bool whole_number(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// The keys of the lines of a shard file's header and of its last line, as
// written and as read back.
constexpr std::string_view kStudyKey = "study: sha256 ", kCasesKey = "cases: ", kShardKey = "shard: ",
                           kRowsKey = "rows: ", kEndKey = "end: sha256 ";

// Whether `text` begins with `key`; `rest` is then what follows it.
bool after_key(std::string_view text, std::string_view key, std::string_view& rest) {
  if (!starts_with(text, key)) return false;
  rest = text.substr(key.size());
  return true;
}

// Reads a file line by line (each with its line end), in pieces of a
// fixed size, and counts the bytes. A line longer than kMaxShardLine is
// not kept: the reader stops there (too_long), so that any file, a stray
// gigabyte without a line feed or an endless device, is read in the same
// few megabytes.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}

  // The next line with its LF; the last piece of the file without one if
  // it has none; false at the end of the file, on a read error, or at a
  // line longer than the cap.
  bool next(std::string& line) {
    line.clear();
    if (too_long_) return false;
    for (;;) {
      if (at_ == buffer_.size()) {
        if (!fill()) return !line.empty();
      }
      const char* start = buffer_.data() + at_;
      const void* lf = std::memchr(start, '\n', buffer_.size() - at_);
      const std::size_t take = lf == nullptr ? buffer_.size() - at_ : static_cast<const char*>(lf) - start + 1;
      if (line.size() + take > kMaxShardLine) {
        too_long_ = true;
        line.clear();
        return false;
      }
      line.append(start, take);
      at_ += take;
      offset_ += take;
      if (lf != nullptr) return true;
    }
  }

  std::uint64_t offset() const { return offset_; }
  int error() const { return error_; }
  bool too_long() const { return too_long_; }

 private:
  bool fill() {
    buffer_.resize(1 << 16);
    errno = 0;
    const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), f_);
    if (got < buffer_.size() && std::ferror(f_)) error_ = errno != 0 ? errno : EIO;
    buffer_.resize(got);
    at_ = 0;
    return got > 0;
  }

  std::FILE* f_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
  int error_ = 0;
  bool too_long_ = false;
};

bool ends_in_crlf(std::string_view line) { return line.size() >= 2 && line.substr(line.size() - 2) == "\r\n"; }

std::string_view without_crlf(std::string_view line) { return line.substr(0, line.size() - 2); }

}  // namespace

std::int64_t shard_rotation(std::int64_t round, std::int64_t shards) {
  const std::uint64_t fraction = static_cast<std::uint64_t>(round) * kGolden;
  return static_cast<std::int64_t>(high_half(fraction, static_cast<std::uint64_t>(shards)));
}

std::int64_t shard_of(std::int64_t case_number, std::int64_t shards) {
  const std::int64_t round = case_number / shards, place = case_number % shards;
  return (place + shard_rotation(round, shards)) % shards;
}

namespace {

// The place in round `round` of the case that shard `s` takes: K minus the
// rotation, mod N. Both lie in [0, N), so their difference lies in (-N, N)
// and one addition of N brings it into [0, N), for any N up to 2^63 - 1.
std::int64_t place_in_round(const Shard& s, std::int64_t round) {
  const std::int64_t place = s.index - shard_rotation(round, s.count);
  return place < 0 ? place + s.count : place;
}

}  // namespace

std::int64_t shard_size(const Shard& s, std::int64_t cases) {
  const std::int64_t rounds = cases / s.count, rest = cases % s.count;
  if (rest == 0) return rounds;
  const std::int64_t place = place_in_round(s, rounds);
  return rounds + (place < rest ? 1 : 0);
}

std::int64_t shard_case(const Shard& s, std::int64_t j) {
  return j * s.count + place_in_round(s, j);
}

std::string study_lines(const SweepCases& cases, std::string_view program) {
  const SweepPlan& plan = cases.plan();
  std::string lines = "program: " + std::string(program) + "\r\n";
  lines += "base: " + integer_text(static_cast<std::int64_t>(cases.base().size())) + " bytes, sha256 " +
           sha256_hex(cases.base()) + "\r\n";
  for (const Vary& v : plan.vary()) lines += "vary: " + canonical_text(v) + "\r\n";
  lines += "samples: " + integer_text(plan.samples()) + "\r\n";
  lines += "seed: " + std::to_string(plan.seed()) + "\r\n";
  lines += "band: " + real_text(cases.settings().band) + "\r\n";
  lines += "tail: " + real_text(cases.settings().tail) + "\r\n";
  lines += std::string(kCasesKey) + integer_text(plan.cases()) + "\r\n";
  return lines;
}

std::string shard_text(const Shard& s) { return "shard " + integer_text(s.index) + " of " + integer_text(s.count); }

std::string shard_header(std::string_view study, const Shard& s, std::int64_t rows) {
  return std::string(kShardFirstLine) + "\r\n" + std::string(kStudyKey) + sha256_hex(study) + "\r\n" +
         std::string(study) + std::string(kShardKey) + integer_text(s.index) + " of " + integer_text(s.count) +
         "\r\n" + std::string(kRowsKey) + integer_text(rows) + "\r\n\r\n";
}

std::string shard_trailer(std::string_view digest_hex) { return std::string(kEndKey) + std::string(digest_hex) + "\r\n"; }

fs::path shard_file_name(const fs::path& results, const Shard& s) {
  fs::path file = results;
  file += ".shard-" + integer_text(s.index) + "-of-" + integer_text(s.count);
  return file;
}

fs::path results_of_shard_file(const fs::path& file) {
  constexpr std::string_view shard = ".shard-", of = "-of-";
  const std::string name = file.filename().string();
  const std::size_t at = name.rfind(shard);
  if (at == std::string::npos || at == 0) return {};
  const std::string_view rest = std::string_view(name).substr(at + shard.size());
  const std::size_t split = rest.find(of);
  std::int64_t k = 0, n = 0;
  if (split == std::string_view::npos || !whole_number(rest.substr(0, split), k) ||
      !whole_number(rest.substr(split + of.size()), n))
    return {};
  return file.parent_path() / name.substr(0, at);
}

bool is_shard_file_name(const fs::path& file) { return !results_of_shard_file(file).empty(); }

std::string read_shard_file(const fs::path& file, ShardPiece& out) {
  out = ShardPiece{};
  out.file = file;
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return std::string("cannot open the shard file: ") + std::strerror(errno != 0 ? errno : EIO);
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  LineReader reader(f);
  Sha256 digest;
  std::string line;
  const std::string truncated_header = "truncated: it ends in its header (not a complete shard)";
  const auto read_error = [&] { return std::string("cannot read the shard file: ") + std::strerror(reader.error()); };
  const std::string too_long = "damaged: a line longer than " + integer_text(static_cast<std::int64_t>(kMaxShardLine >> 20)) +
                               " MiB (no shard file has one)";
  // Why the next line is not there: a line beyond the cap, a read error,
  // or the end of the file (`end`).
  const auto missing = [&](const std::string& end) {
    return reader.too_long() ? too_long : reader.error() != 0 ? read_error() : end;
  };
  // The next line of the header, without its CR LF; false at the end.
  const auto header_line = [&](std::string_view& text) {
    if (!reader.next(line) || !ends_in_crlf(line)) return false;
    digest.add(line);
    text = without_crlf(line);
    return true;
  };

  std::string_view text;
  const std::string not_shard =
      "not a shard file of servosim sweep (its first line is not \"" + std::string(kShardFirstLine) + "\")";
  if (!reader.next(line))
    return reader.too_long() ? not_shard : missing("truncated: it is empty (not a complete shard)");
  if (!ends_in_crlf(line) || without_crlf(line) != kShardFirstLine)
    return not_shard;
  digest.add(line);
  if (!header_line(text)) return missing(truncated_header);
  std::string_view rest;
  if (!after_key(text, kStudyKey, rest)) return "damaged: its second line is not \"" + std::string(kStudyKey) + "...\"";
  const std::string study_digest(rest);
  std::string_view shard;
  // The study lines: seven and a --vary for each field varied, at most
  // fourteen; a file with more is no shard file (and is not kept whole).
  for (int lines = 0;; ++lines) {
    if (!header_line(text)) return missing(truncated_header);
    if (after_key(text, kShardKey, shard)) break;
    if (lines == 7 + kValueRows) return "damaged: no line \"shard: K of N\" after its study lines";
    out.study.append(text).append("\r\n");
    if (after_key(text, kCasesKey, rest) && !whole_number(rest, out.cases))
      return "damaged: its line " + servosim::quoted(text) + " is no number of cases";
  }
  if (sha256_hex(out.study) != study_digest) return "damaged: its study lines do not match their SHA-256";
  const std::size_t of = shard.find(" of ");
  if (of == std::string_view::npos || !whole_number(shard.substr(0, of), out.shard.index) ||
      !whole_number(shard.substr(of + 4), out.shard.count) || out.shard.count < 1 || out.shard.index >= out.shard.count)
    return "damaged: its line " + servosim::quoted(text) + " names no shard";
  // A study of C cases has at most C shards: what bounds a merge.
  if (out.shard.count > out.cases)
    return "damaged: its line " + servosim::quoted(text) + " names more shards than the study's " + integer_text(out.cases) +
           " cases";
  if (!header_line(text)) return missing(truncated_header);
  if (!after_key(text, kRowsKey, rest) || !whole_number(rest, out.rows) ||
      out.rows != shard_size(out.shard, out.cases))
    return "damaged: its line " + servosim::quoted(text) + " is not the number of rows of " + shard_text(out.shard) +
           " of " + integer_text(out.cases) + " cases";
  if (!header_line(text)) return missing(truncated_header);
  if (!text.empty()) return "damaged: no empty line after its header";
  if (!header_line(text)) return missing(truncated_header);
  if (!starts_with(text, "case,")) return "damaged: no line of column names after its header";
  out.csv_header = line;
  out.rows_begin = reader.offset();
  out.header_read = true;

  for (std::int64_t j = 0; j < out.rows; ++j) {
    const std::string ends = "truncated: it ends after " + integer_text(j) + " of its " + integer_text(out.rows) +
                             " rows (not a complete shard)";
    if (!reader.next(line)) return missing(ends);
    if (!ends_in_crlf(line)) return ends;
    // The case number as the sweep writes it (and the merge finds it): no
    // leading zeros.
    const std::int64_t expected = shard_case(out.shard, j);
    const std::string number = integer_text(expected) + ",";
    if (std::string_view(line).substr(0, number.size()) != number)
      return "damaged: its row " + integer_text(j + 1) + " is not the row of case " + integer_text(expected);
    digest.add(line);
  }
  out.rows_bytes = reader.offset() - out.rows_begin;
  const std::string last = "truncated: its last line (\"end: sha256 ...\") is missing (not a complete shard)";
  if (!reader.next(line)) return missing(last);
  if (!ends_in_crlf(line) || !starts_with(line, "end: ")) {
    // A last line cut short: what there is of it begins as one does.
    if (!ends_in_crlf(line) && starts_with(kEndKey, std::string_view(line).substr(0, kEndKey.size()))) return last;
    return "damaged: more rows than its " + integer_text(out.rows) + ", or no last line \"end: sha256 ...\"";
  }
  if (line != shard_trailer(digest.hex())) return "damaged: its bytes do not match the SHA-256 of its last line";
  if (reader.next(line) || reader.too_long()) return "damaged: bytes after its last line";
  if (reader.error() != 0) return read_error();
  return {};
}

fs::path partial_file_name(const fs::path& results) {
  fs::path file = results;
  file += ".partial";
  return file;
}

std::string partial_header(std::string_view study, const Shard* shard) {
  return std::string(kPartialFirstLine) + "\r\nstudy: sha256 " + sha256_hex(study) + "\r\n" + std::string(study) +
         "shard: " + (shard == nullptr ? "none" : integer_text(shard->index) + " of " + integer_text(shard->count)) +
         "\r\n\r\n";
}

std::string partial_trailer(std::int64_t rows, std::string_view digest_hex) {
  return "end: " + integer_text(rows) + " rows, sha256 " + std::string(digest_hex) + "\r\n";
}

std::string read_partial_file(const fs::path& file, std::string_view study, const Shard* shard, std::int64_t rows,
                              std::string_view csv_header, PartialPiece& out) {
  out = PartialPiece{};
  errno = 0;
  std::FILE* f = open_file(file, "rb");
  if (f == nullptr) return std::string("cannot open the partial file: ") + std::strerror(errno != 0 ? errno : EIO);
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  LineReader reader(f);
  std::string line;
  const auto failed = [&](const std::string& end) {
    if (reader.too_long())
      return "damaged: a line longer than " + integer_text(static_cast<std::int64_t>(kMaxShardLine >> 20)) + " MiB";
    if (reader.error() != 0) return std::string("cannot read the partial file: ") + std::strerror(reader.error());
    return end;
  };
  // The header: exactly the lines this study's partial file begins with.
  // A mismatch names the first line that differs after the study's digest
  // (which differs whenever a study line does), that line if none does.
  const std::string header = partial_header(study, shard) + std::string(csv_header);
  std::string other;  // the first difference found
  std::size_t at = 0;
  for (int k = 0; at < header.size(); ++k) {
    if (!reader.next(line)) return failed(other.empty() ? "truncated: it ends in its header" : other);
    const std::size_t end = header.find("\r\n", at) + 2;
    if (header.compare(at, end - at, line) != 0) {
      if (k == 0)
        return "not a partial file of servosim sweep (its first line is not \"" + std::string(kPartialFirstLine) + "\")";
      const std::string_view mine = std::string_view(header).substr(at, end - 2 - at);
      const std::string_view theirs = ends_in_crlf(line) ? without_crlf(line) : std::string_view(line);
      const std::string difference =
          "of another study or shard: " + servosim::quoted(theirs) + ", not " + servosim::quoted(mine);
      if (k > 1 || !other.empty()) return other.empty() || k > 1 ? difference : other;
      other = difference;
    }
    out.digest.add(line);
    at = end;
  }
  if (!other.empty()) return other;
  out.rows_begin = out.rows_end = reader.offset();
  for (;;) {
    if (!reader.next(line)) {
      if (reader.too_long() || reader.error() != 0) return failed({});
      return {};  // killed between rows: every row kept
    }
    if (!ends_in_crlf(line)) return reader.too_long() || reader.error() != 0 ? failed({}) : std::string();  // cut in a row
    if (starts_with(line, "end: ")) {
      Sha256 digest = out.digest;
      if (line != partial_trailer(out.rows, digest.hex()))
        return "damaged: its last line is not \"end: " + integer_text(out.rows) + " rows, sha256 ...\" of its bytes";
      if (reader.next(line) || reader.too_long()) return "damaged: bytes after its last line";
      out.ended = true;
      return failed({});
    }
    const std::int64_t expected = shard == nullptr ? out.rows : shard_case(*shard, out.rows);
    const std::string number = integer_text(expected) + ",";
    if (out.rows >= rows || line.compare(0, number.size(), number) != 0)
      return "damaged: its row " + integer_text(out.rows + 1) + " is not the row of case " + integer_text(expected);
    out.digest.add(line);
    ++out.rows;
    out.rows_end = reader.offset();
    // finite, the last but one field: ",0,<nonfinite_s>\r\n".
    const std::size_t last = line.rfind(',');
    if (last != std::string::npos && last >= 2 && line.compare(last - 2, 2, ",0") == 0) ++out.not_finite;
  }
}

}  // namespace servosim
