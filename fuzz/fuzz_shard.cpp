// libFuzzer target: arbitrary bytes as the shard files of one merge,
// through the shard-file reader (read_shard_file) and the merge's checks
// and writer (merge_shards).
//
// The input: one byte of options, then up to four files separated by the
// line "@@@@\n". Option bit 0 sets each file's "study: sha256" line to the
// digest of its study lines, bit 1 its last "end: sha256" line to the
// digest of the bytes before it, so that the fuzzer reaches what follows
// those checks (it cannot forge a SHA-256).
//
// Checked on every input:
// - the reader: it says what is wrong or nothing; a file it takes has
//   rows of its shard's cases, in order, that fill its rows' bytes, and
//   the column names line; reading it again gives the same;
// - the merge: with any problem it writes no results file; without one,
//   every piece was taken by the reader, the pieces are shards 0 to N - 1
//   of one study, and the results file is the column names line and then
//   every case's row, taken from its shard's file, in case order.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "study/sha256.h"
#include "study/shard.h"
#include "study/sweep_merge.h"

namespace {

namespace fs = std::filesystem;
using namespace servosim;

constexpr std::size_t kMaxPieces = 4;
constexpr std::string_view kSeparator = "@@@@\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_shard: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A folder of this process's own, in memory where the system has one,
// removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("servosim-fuzz-shard-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static const Scratch s;
  return s.dir;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "cannot write a scratch file");
}

// Sets the digest of the line that starts with `prefix` at `at` (the
// rest of that line up to its CR LF or LF) to `digest`.
void set_digest(std::string& file, std::size_t at, std::string_view prefix, const std::string& digest) {
  const std::size_t begin = at + prefix.size();
  std::size_t end = file.find('\n', begin);
  if (end == std::string::npos) end = file.size();
  if (end > begin && file[end - 1] == '\r') --end;
  file.replace(begin, end - begin, digest);
}

// The "study: sha256" line made right: the digest of the lines after it
// up to the first that starts with "shard: ".
void fix_study_digest(std::string& file) {
  const std::string_view study_line = "study: sha256 ";
  const std::size_t at = file.find("\r\n" + std::string(study_line));
  if (at == std::string::npos) return;
  const std::size_t lines = file.find('\n', at + 2);
  if (lines == std::string::npos) return;
  const std::size_t shard = file.find("\nshard: ", lines);
  if (shard == std::string::npos) return;
  set_digest(file, at + 2, study_line, sha256_hex(std::string_view(file).substr(lines + 1, shard - lines)));
}

// The last "end: sha256" line made right: the digest of every byte
// before it.
void fix_end_digest(std::string& file) {
  const std::string_view end_line = "end: sha256 ";
  const std::size_t at = file.rfind("\n" + std::string(end_line));
  if (at == std::string::npos) return;
  set_digest(file, at + 1, end_line, sha256_hex(std::string_view(file).substr(0, at + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned options = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> files;
  for (std::size_t at = 0; files.size() < kMaxPieces;) {
    const std::size_t next = input.find(kSeparator, at);
    files.emplace_back(input.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kSeparator.size();
  }

  const fs::path& dir = scratch();
  std::vector<fs::path> pieces;
  std::vector<ShardPiece> read(files.size());
  std::vector<bool> taken(files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (options & 1) fix_study_digest(files[k]);
    if (options & 2) fix_end_digest(files[k]);
    const fs::path file = dir / ("study.csv.shard-" + std::to_string(k));
    write_all(file, files[k]);
    pieces.push_back(file);

    ShardPiece& piece = read[k];
    const std::string what = read_shard_file(file, piece);
    taken[k] = what.empty();
    ShardPiece again;
    check(read_shard_file(file, again) == what, "a second reading says something else");
    if (!taken[k]) continue;
    check(piece.header_read, "a shard taken without its header");
    check(piece.shard.count >= 1 && piece.shard.index >= 0 && piece.shard.index < piece.shard.count,
          "a shard taken with no shard");
    check(piece.rows == shard_size(piece.shard, piece.cases), "a shard taken with the wrong number of rows");
    check(piece.csv_header.rfind("case,", 0) == 0, "a shard taken without its column names");
    check(piece.rows_begin + piece.rows_bytes <= files[k].size(), "rows beyond the file");
    const std::string_view rows = std::string_view(files[k]).substr(piece.rows_begin, piece.rows_bytes);
    std::size_t at = 0;
    for (std::int64_t j = 0; j < piece.rows; ++j) {
      const std::size_t end = rows.find("\r\n", at);
      check(end != std::string_view::npos, "fewer rows than the shard's");
      const std::string number = std::to_string(shard_case(piece.shard, j)) + ",";
      check(rows.substr(at, number.size()) == number, "a row not of its case");
      at = end + 2;
    }
    check(at == rows.size(), "bytes in the rows beyond the shard's rows");
  }

  const fs::path results = dir / "study.csv";
  std::error_code ec;
  fs::remove(results, ec);
  const MergeOutcome outcome = merge_shards(pieces, results);
  const bool written = fs::exists(results, ec);
  if (!outcome.problems.empty()) {
    check(!written, "a results file written beside problems");
    for (const MergeProblem& p : outcome.problems) check(!p.what.empty(), "a problem that says nothing");
  } else {
    check(written, "no results file and no problem");
    // Every piece read, one study, each shard 0 to N - 1 once.
    std::vector<const ShardPiece*> by_shard(static_cast<std::size_t>(outcome.shards), nullptr);
    for (std::size_t k = 0; k < read.size(); ++k) {
      check(taken[k], "a merge of a piece the reader refuses");
      check(read[k].study == read[0].study, "a merge of two studies");
      check(read[k].shard.count == outcome.shards, "a merge of two splits");
      const ShardPiece*& slot = by_shard[static_cast<std::size_t>(read[k].shard.index)];
      check(slot == nullptr, "a merge with a shard twice");
      slot = &read[k];
    }
    std::string expected = read[0].csv_header;
    std::vector<std::size_t> at(by_shard.size(), 0);
    for (std::int64_t c = 0; c < outcome.cases; ++c) {
      const std::size_t s = static_cast<std::size_t>(shard_of(c, outcome.shards));
      check(by_shard[s] != nullptr, "a merge with a shard missing");
      const std::size_t k = static_cast<std::size_t>(by_shard[s] - read.data());
      const std::string_view rows =
          std::string_view(files[k]).substr(by_shard[s]->rows_begin, by_shard[s]->rows_bytes);
      const std::size_t end = rows.find('\n', at[s]);
      check(end != std::string_view::npos, "a case without a row");
      expected.append(rows.substr(at[s], end + 1 - at[s]));
      at[s] = end + 1;
    }
    check(read_all(results) == expected, "the merged results are not every case's row in case order");
  }
  for (const fs::path& file : pieces) fs::remove(file, ec);
  fs::remove(results, ec);
  return 0;
}
