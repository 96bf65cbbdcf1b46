// Puts the shard files of a study together: checks that the pieces are of
// one study and hold every case exactly once, then writes the results file
// the unsharded sweep writes, byte for byte, whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "study/shard.h"

namespace servosim {

// One thing wrong with the pieces: the file concerned (may be empty) and
// what is wrong.
struct MergeProblem {
  std::filesystem::path file;
  std::string what;
};

// The shard files that arguments name: a file as it is, a folder for the
// files in it whose names end as a shard file's (".shard-K-of-N"), in the
// order of their names. A file named twice counts once. An argument that
// is neither, or a folder without shard files, is a problem.
std::vector<std::filesystem::path> shard_files(const std::vector<std::filesystem::path>& arguments,
                                               std::vector<MergeProblem>& problems);

struct MergeOutcome {
  std::vector<MergeProblem> problems;  // empty when the results are written
  std::int64_t cases = 0;              // the study's
  std::int64_t shards = 0;
  int error = 0;  // the errno of a failure to write the results, or 0
};

// What the check of the pieces finds: the problems, or the merge to write.
struct MergePlan {
  std::vector<MergeProblem> problems;  // empty: the pieces hold every case once
  std::int64_t cases = 0;              // the study's (of the first piece read)
  std::int64_t shards = 0;             // N
  std::string csv_header;              // the results' header line, the first piece's
  std::vector<ShardPiece> pieces;      // without problems: shard k's piece at k
};

// Reads and checks every piece (read_shard_file), then that all are of the
// study of the first, of one number of shards N, and that each of the
// shards 0 to N - 1 is there once: a piece of another study, a shard given
// twice (its cases would be there twice), each missing shard and a piece
// that is `results` itself is a problem. Writes nothing.
MergePlan check_merge(const std::vector<std::filesystem::path>& pieces, const std::filesystem::path& results);

// Writes `results` whole from a plan without problems: the header line,
// then every case's row in case order, taken from the shards a round of N
// at a time. A piece that no longer holds the rows it was checked with is
// a problem; `results` is not touched then, nor for a plan with problems.
MergeOutcome write_merge(const MergePlan& plan, const std::filesystem::path& results);

// check_merge, then write_merge when it finds no problem.
MergeOutcome merge_shards(const std::vector<std::filesystem::path>& pieces, const std::filesystem::path& results);

}  // namespace servosim
