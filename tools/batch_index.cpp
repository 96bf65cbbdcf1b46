#include "batch_index.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace servosim::cli {

namespace {

// An environment variable that is set and not empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Where --shard auto takes K from, and N when --shards does not give it.
struct Engine {
  const char* index;  // the variable of the task's index
  const char* name;   // for messages
};
constexpr Engine kEngines[] = {
    {"SLURM_ARRAY_TASK_ID", "a Slurm job array"},
    {"JOB_COMPLETION_INDEX", "a Kubernetes Indexed Job"},
    {"AWS_BATCH_JOB_ARRAY_INDEX", "an AWS Batch array job"},
};

// A whole number of a variable, or the message why not.
std::string variable_number(const char* name, std::int64_t& value) {
  const std::optional<std::string> text = variable(name);
  if (!text) return std::string(name) + " is not set";
  const auto n = parse_whole(*text, 0);
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
    return std::string(name) + " is \"" + *text + "\", not a whole number";
  value = static_cast<std::int64_t>(*n);
  return {};
}

}  // namespace

// --shard auto: the shard from the array index of the batch system, or
// the message why it cannot be had. `source` says where it came from.
std::string shard_from_environment(std::optional<std::int64_t> shards, Shard& out, std::string& source) {
  const std::string e0 = "--shard auto: ";
  std::vector<const Engine*> present;
  for (const Engine& e : kEngines)
    if (variable(e.index)) present.push_back(&e);
  if (present.empty())
    return e0 + "no array index in the environment (SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX or "
                "AWS_BATCH_JOB_ARRAY_INDEX): outside an array job, give --shard K/N";
  if (present.size() > 1)
    return e0 + present[0]->index + " and " + present[1]->index + " are both set: give --shard K/N";
  const Engine& engine = *present.front();
  std::int64_t index = 0;
  if (std::string e = variable_number(engine.index, index); !e.empty()) return e0 + e;
  source = std::string(engine.index) + " " + integer_text(index);
  const bool slurm = &engine == &kEngines[0];
  if (slurm && !shards) {
    // K = (ID - MIN) / STEP of COUNT tasks, the array an evenly spaced range.
    std::int64_t min = 0, count = 0, max = 0, step = 1;
    for (const auto& [name, value] : {std::pair<const char*, std::int64_t*>{"SLURM_ARRAY_TASK_MIN", &min},
                                      {"SLURM_ARRAY_TASK_COUNT", &count}, {"SLURM_ARRAY_TASK_MAX", &max}})
      if (std::string e = variable_number(name, *value); !e.empty()) return e0 + e;
    if (variable("SLURM_ARRAY_TASK_STEP")) {
      if (std::string e = variable_number("SLURM_ARRAY_TASK_STEP", step); !e.empty()) return e0 + e;
    }
    if (count == 1)
      return e0 + "the array has one task (SLURM_ARRAY_TASK_ID " + integer_text(index) +
             ", SLURM_ARRAY_TASK_COUNT 1), as a task submitted again alone has: give --shards N (the index is then "
             "the shard) or --shard K/N";
    if (step < 1 || count < 1 || index < min || (index - min) % step != 0 || (max - min) / step + 1 != count ||
        (max - min) % step != 0)
      return e0 + "the array's indices (SLURM_ARRAY_TASK_MIN " + integer_text(min) + ", SLURM_ARRAY_TASK_MAX " +
             integer_text(max) + ", SLURM_ARRAY_TASK_STEP " + integer_text(step) + ", SLURM_ARRAY_TASK_COUNT " +
             integer_text(count) + ") are no evenly spaced range: give --shards N (the index is then the shard)";
    out = {(index - min) / step, count};
    return {};
  }
  if (!shards)
    return e0 + engine.index + " (" + engine.name + ") gives the index but not the number of shards: give --shards N";
  if (&engine == &kEngines[2] && variable("AWS_BATCH_JOB_ARRAY_SIZE")) {
    std::int64_t size = 0;
    if (std::string e = variable_number("AWS_BATCH_JOB_ARRAY_SIZE", size); !e.empty()) return e0 + e;
    if (size != *shards)
      return "--shards " + integer_text(*shards) + ": the array job has " + integer_text(size) +
             " tasks (AWS_BATCH_JOB_ARRAY_SIZE)";
  }
  if (index >= *shards)
    return e0 + engine.index + " " + integer_text(index) + " is not one of the shards 0 to " +
           integer_text(*shards - 1) + " of --shards " + integer_text(*shards);
  out = {index, *shards};
  return {};
}

}  // namespace servosim::cli
