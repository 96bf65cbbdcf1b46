#include "study/sweep_merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "io/file_io.h"
#include "io/text.h"
#include "params/diagnostics.h"
#include "study/shard.h"

namespace servosim {
namespace {

namespace fs = std::filesystem;

// The rows of all shards held at once while merging, about.
constexpr std::uint64_t kChunkBytes = std::uint64_t{32} << 20;
constexpr std::size_t kWriteChunk = 1 << 16;

int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(offset), SEEK_SET);
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

int errno_of(const std::error_code& ec) {
  const int e = ec.default_error_condition().value();
  return e != 0 ? e : EIO;
}

// A path in a message: UTF-8, as the host shows paths.
std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The first line where two studies' lines differ, as "\"a\", not \"b\"".
std::string difference(const std::string& mine, const std::string& theirs) {
  std::size_t a = 0, b = 0;
  for (;;) {
    const std::size_t a_end = mine.find("\r\n", a), b_end = theirs.find("\r\n", b);
    const std::string x = a_end == std::string::npos ? "" : mine.substr(a, a_end - a);
    const std::string y = b_end == std::string::npos ? "" : theirs.substr(b, b_end - b);
    if (x != y) return (x.empty() ? "no line" : servosim::quoted(x)) + ", not " + (y.empty() ? "no line" : servosim::quoted(y));
    if (a_end == std::string::npos) return "the same lines";
    a = a_end + 2;
    b = b_end + 2;
  }
}

// "1, 5 and 9"; past 20 numbers the first 16 "and 30 more". `total`: how
// many there are, of which `numbers` holds the first (all of them, or at
// least 17).
std::string list_text(const std::vector<std::int64_t>& numbers, std::int64_t total) {
  std::string text;
  const std::size_t shown = total > 20 ? 16 : numbers.size();
  for (std::size_t k = 0; k < shown; ++k)
    text += (k == 0 ? "" : k + 1 == numbers.size() ? " and " : ", ") + integer_text(numbers[k]);
  if (static_cast<std::int64_t>(shown) < total)
    text += " and " + integer_text(total - static_cast<std::int64_t>(shown)) + " more";
  return text;
}

// One shard's rows, read a round at a time.
struct Source {
  const ShardPiece* piece = nullptr;
  std::uint64_t offset = 0;  // of the next row not yet read
  std::int64_t read = 0;     // rows read
  std::string rows;          // rows read and not yet written
  std::size_t at = 0;        // the next of them
};

// Reads the rows of `s` up to its row `until` into its buffer.
int read_rows(Source& s, std::int64_t until) {
  s.rows.erase(0, s.at);
  s.at = 0;
  if (s.read >= until) return 0;
  errno = 0;
  std::FILE* f = open_file(s.piece->file, "rb");
  if (f == nullptr) return errno_or(EIO);
  int error = seek_to(f, s.offset) == 0 ? 0 : errno_or(EIO);
  char buffer[1 << 16];
  while (error == 0 && s.read < until) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    if (got == 0) {
      error = std::ferror(f) ? errno_or(EIO) : EIO;  // the file is shorter than it was
      break;
    }
    std::size_t used = 0;
    while (used < got && s.read < until) {
      const void* lf = std::memchr(buffer + used, '\n', got - used);
      const std::size_t end = lf == nullptr ? got : static_cast<const char*>(lf) - buffer + 1;
      s.rows.append(buffer + used, end - used);
      s.offset += end - used;
      used = end;
      if (lf != nullptr) ++s.read;
    }
  }
  std::fclose(f);
  return error;
}

}  // namespace

std::vector<fs::path> shard_files(const std::vector<fs::path>& arguments, std::vector<MergeProblem>& problems) {
  std::vector<fs::path> files;
  std::set<fs::path> seen;  // by the path with links and dots resolved
  const auto add = [&](const fs::path& file) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (!seen.insert(ec ? file : resolved).second) return;
    files.push_back(file);
  };
  for (const fs::path& argument : arguments) {
    std::error_code ec;
    const fs::file_status status = fs::status(argument, ec);
    if (fs::is_directory(status)) {
      std::vector<fs::path> found;
      for (fs::directory_iterator it(argument, ec), end; !ec && it != end; it.increment(ec))
        if (is_shard_file_name(it->path()) && it->is_regular_file(ec)) found.push_back(it->path());
      if (ec) {
        problems.push_back({argument, std::string("cannot read the folder: ") + std::strerror(errno_of(ec))});
        continue;
      }
      if (found.empty()) {
        problems.push_back({argument, "no shard files in this folder (names that end in .shard-K-of-N)"});
        continue;
      }
      std::sort(found.begin(), found.end());
      for (const fs::path& file : found) add(file);
    } else if (fs::exists(status)) {
      add(argument);
    } else {
      problems.push_back({argument, "no such shard file or folder"});
    }
  }
  return files;
}

MergePlan check_merge(const std::vector<fs::path>& pieces, const fs::path& results) {
  MergePlan plan;
  std::vector<ShardPiece> read, bad;
  read.reserve(pieces.size());
  for (const fs::path& file : pieces) {
    std::error_code ec;
    if (fs::equivalent(file, results, ec)) {
      plan.problems.push_back({file, "is the results file itself (-o)"});
      continue;
    }
    ShardPiece piece;
    if (std::string e = read_shard_file(file, piece); !e.empty()) {
      plan.problems.push_back({file, std::move(e)});
      if (piece.header_read) bad.push_back(std::move(piece));
      continue;
    }
    read.push_back(std::move(piece));
  }
  if (read.empty()) {
    if (plan.problems.empty()) plan.problems.push_back({{}, "no shard files to merge"});
    return plan;
  }

  // Every piece of the first one's study and shard count; each shard once.
  const ShardPiece& first = read.front();
  plan.cases = first.cases;
  plan.shards = first.shard.count;
  plan.csv_header = first.csv_header;
  std::map<std::int64_t, const ShardPiece*> by_shard;
  for (const ShardPiece& piece : read) {
    if (piece.study != first.study) {
      plan.problems.push_back(
          {piece.file, "of another study than " + text_of(first.file) + ": " + difference(piece.study, first.study)});
      continue;
    }
    if (piece.shard.count != first.shard.count) {
      plan.problems.push_back({piece.file, shard_text(piece.shard) + ", but " + text_of(first.file) + " is " +
                                               shard_text(first.shard) + ": shards of one split only"});
      continue;
    }
    const auto [at, fresh] = by_shard.emplace(piece.shard.index, &piece);
    if (!fresh) {
      std::string what = shard_text(piece.shard) + " a second time (as " + text_of(at->second->file) + ")";
      std::vector<std::int64_t> twice;
      for (std::int64_t j = 0; j < std::min<std::int64_t>(piece.rows, 21); ++j)
        twice.push_back(shard_case(piece.shard, j));
      if (piece.rows > 0)
        what += std::string(piece.rows == 1 ? ": case " : ": cases ") + list_text(twice, piece.rows) +
                " would be there twice";
      plan.problems.push_back({piece.file, what});
    }
  }
  // A shard whose piece is there but refused above is not missing too.
  for (const ShardPiece& piece : bad)
    if (piece.study == first.study && piece.shard.count == first.shard.count)
      by_shard.emplace(piece.shard.index, &piece);
  // The missing shards from the gaps between those there: work and memory
  // by the pieces given, not by N (a shard file may name N up to the
  // study's cases); the first 21 kept for the message, the rest counted.
  std::vector<std::int64_t> missing;
  std::int64_t missing_count = 0, present_cases = 0;
  std::int64_t next = 0;
  const auto gap = [&](std::int64_t until) {
    for (std::int64_t k = next; k < until && missing.size() < 21; ++k) missing.push_back(k);
    missing_count += until - next;
  };
  for (const auto& [k, piece] : by_shard) {
    gap(k);
    next = k + 1;
    present_cases += shard_size({k, plan.shards}, plan.cases);
  }
  gap(plan.shards);
  if (missing_count > 0) {
    const bool one = missing_count == 1;
    plan.problems.push_back({{},
                             std::string(one ? "shard " : "shards ") + list_text(missing, missing_count) + " of " +
                                 integer_text(plan.shards) + (one ? " is" : " are") + " missing (" +
                                 integer_text(plan.cases - present_cases) + " of the " + integer_text(plan.cases) +
                                 " cases)"});
  }
  if (!plan.problems.empty()) return plan;

  // No problem: `read` holds each shard 0 to N - 1 once (refused pieces and
  // any other would be a problem), put in shard order.
  std::sort(read.begin(), read.end(),
            [](const ShardPiece& a, const ShardPiece& b) { return a.shard.index < b.shard.index; });
  plan.pieces = std::move(read);
  return plan;
}

MergeOutcome write_merge(const MergePlan& plan, const fs::path& results) {
  MergeOutcome outcome;
  outcome.problems = plan.problems;
  outcome.cases = plan.cases;
  outcome.shards = plan.shards;
  if (!outcome.problems.empty()) return outcome;
  // Only a plan check_merge made: one piece for each of N >= 1 shards.
  if (plan.shards < 1 || plan.pieces.size() != static_cast<std::uint64_t>(plan.shards)) {
    outcome.problems.push_back({{}, "no checked shard files to merge"});
    return outcome;
  }

  // The rows in case order: a round of N cases at a time, one row from
  // each shard, the shards read in pieces of some rounds.
  const std::int64_t n = plan.shards, cases = plan.cases;
  std::vector<Source> sources(static_cast<std::size_t>(n));
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    sources[k].piece = &plan.pieces[k];
    sources[k].offset = plan.pieces[k].rows_begin;
    bytes += plan.pieces[k].rows_bytes;
  }
  const std::uint64_t row_bytes = cases > 0 ? bytes / static_cast<std::uint64_t>(cases) + 1 : 1;
  const std::int64_t rounds = (cases + n - 1) / n;
  const std::int64_t rounds_at_once =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(kChunkBytes / row_bytes / static_cast<std::uint64_t>(n)));

  const char* const cannot_write = "cannot write the merged results";
  const int writable = probe_writable(results);
  if (writable != 0 && writable != ENOENT) {
    outcome.problems.push_back({results, cannot_write});
    outcome.error = writable;
    return outcome;
  }
  WholeFile file;
  const auto failed = [&](const fs::path& which, std::string what, int error) {
    outcome.problems.push_back({which, std::move(what)});
    outcome.error = error;
    return outcome;
  };
  if (const int error = file.open(results, {Durability::durable, true}); error != 0)
    return failed(results, cannot_write, error);
  std::string pending = plan.csv_header;
  const auto flush = [&] {
    errno = 0;
    if (std::fwrite(pending.data(), 1, pending.size(), file.stream()) != pending.size()) return errno_or(EIO);
    pending.clear();
    return 0;
  };
  for (std::int64_t r0 = 0; r0 < rounds; r0 += rounds_at_once) {
    const std::int64_t r1 = std::min(rounds, r0 + rounds_at_once);
    for (Source& s : sources) {
      if (const int error = read_rows(s, std::min(r1, s.piece->rows)); error != 0)
        return failed(s.piece->file, "cannot read the shard file again", error);
    }
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t rotation = shard_rotation(r, n);
      for (std::int64_t place = 0; place < n && r * n + place < cases; ++place) {
        Source& s = sources[static_cast<std::size_t>((place + rotation) % n)];
        const std::size_t end = s.rows.find('\n', s.at);
        const std::string number = integer_text(r * n + place) + ",";
        // The file has changed since it was checked if the row is not there.
        if (end == std::string::npos || s.rows.compare(s.at, number.size(), number) != 0)
          return failed(s.piece->file, "changed while it was merged", 0);
        pending.append(s.rows, s.at, end + 1 - s.at);
        s.at = end + 1;
        if (pending.size() >= kWriteChunk) {
          if (const int error = flush(); error != 0) return failed(results, cannot_write, error);
        }
      }
    }
  }
  if (const int error = flush(); error != 0) return failed(results, cannot_write, error);
  if (const int error = file.commit(); error != 0) return failed(results, cannot_write, error);
  return outcome;
}

MergeOutcome merge_shards(const std::vector<fs::path>& pieces, const fs::path& results) {
  return write_merge(check_merge(pieces, results), results);
}

}  // namespace servosim
