#include "main/limits.h"

#include <string>

namespace corvel {

std::optional<uint64_t> job_connections(const Job& job) {
  if (job.arrival) {
    if (!job.arrival->max_concurrency) return std::nullopt;
    return *job.arrival->max_concurrency;
  }
  return job.max_parallel;
}

Result<void> check_descriptor_limit(const Job& job, uint64_t limit, size_t open_now) {
  const std::optional<uint64_t> connections = job_connections(job);
  if (!connections) return Ok{};
  const uint64_t own = open_now + kOwnDescriptorMargin;
  const uint64_t need = *connections + own;
  if (limit >= need) return Ok{};
  const std::string cap = job.arrival ? "arrival.maxConcurrency " : "maxParallel ";
  return BenchError::usage("the open-file limit is " + std::to_string(limit) + " descriptors, below the " +
                           std::to_string(need) + " this job can need (" + cap + std::to_string(*connections) +
                           " connections and the harness's own " + std::to_string(own) +
                           "); raise it first, e.g. `ulimit -n " + std::to_string(need) + "`");
}

}  // namespace corvel
