// Puts the shard files of a study together: checks that the pieces are of
// one study and hold every case exactly once, then writes the results file
// the unsharded sweep writes, byte for byte, whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// Reads and checks every piece (read_shard_file), then that all are of the
// study of the first, of one number of shards N, and that each of the
// shards 0 to N - 1 is there once: a piece of another study, a shard given
// twice (its cases would be there twice) and each missing shard is a
// problem. Without problems it writes `results` whole: the header line,
// then every case's row in case order. `results` is not touched otherwise.
MergeOutcome merge_shards(const std::vector<std::filesystem::path>& pieces, const std::filesystem::path& results);

}  // namespace servosim
