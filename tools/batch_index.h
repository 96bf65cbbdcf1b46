// --shard auto: which shard of a study a task of an array job runs, from
// the array index that its batch system (Slurm, Kubernetes, AWS Batch) puts
// in its environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine.h"

namespace servosim::cli {

// The shard from the array index of the batch system in the environment,
// with `shards` the number of shards given (--shards N), or the message
// why it cannot be had. `source` says where it came from
// ("SLURM_ARRAY_TASK_ID 5").
std::string shard_from_environment(std::optional<std::int64_t> shards, Shard& out, std::string& source);

}  // namespace servosim::cli
