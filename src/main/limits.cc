/*
 * Works out how many descriptors a job can need and refuses it when the open-file limit is lower.
 * job_connections gives the connection count; check_descriptor_limit adds the harness's own share
 * and compares the sum with the limit. A job with no known bound passes unchecked.
 */
#include "main/limits.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "generator/loops.h"
#include "suite/v2.h"

namespace corvel {

std::optional<uint64_t> job_connections(const Job& job, uint64_t corpus_prompts) {
  if (job.arrival) {
    if (!job.arrival->max_concurrency) return std::nullopt;
    return *job.arrival->max_concurrency;
  }
  // Every worker keeps a conversation of its own, so the corpus size does not lower the count
  // here.
  if (job.workload && job.workload->sessions) return job.max_parallel;
  // A point sends at most its prompts, so no more streams run at once.
  const uint64_t prompts = std::min<uint64_t>(corpus_prompts, suite::v2::kMaxPromptsPerPoint);
  // With maxParallel 512 and 100 prompts this gives 100; an empty corpus still counts as one
  // connection.
  return std::min<uint64_t>(job.max_parallel, std::max<uint64_t>(prompts, 1));
}

Result<void> check_descriptor_limit(const Job& job, uint64_t corpus_prompts, uint64_t limit, size_t open_now,
                                    LoopCount loop_count) {
  const std::optional<uint64_t> connections = job_connections(job, corpus_prompts);
  if (!connections) return Ok{};
  const size_t streams = job.arrival ? SIZE_MAX : static_cast<size_t>(*connections);
  const uint64_t loops = loop_count(streams);
  // With 1000 connections, 20 descriptors open and 4 loops at two each, own is 20 + 32 + 8 = 60
  // and need is 1060; a limit of exactly 1060 passes.
  const uint64_t own = open_now + kOwnDescriptorMargin + loops * reactor::kDescriptorsPerLoop;
  const uint64_t need = *connections + own;
  if (limit >= need) return Ok{};
  const std::string cap = job.arrival ? "arrival.maxConcurrency " + std::to_string(*job.arrival->max_concurrency)
                                      : "maxParallel " + std::to_string(job.max_parallel);
  return BenchError::usage("the open-file limit is " + std::to_string(limit) + " descriptors, below the " +
                           std::to_string(need) + " this job can need (" + std::to_string(*connections) +
                           " connections at " + cap + " and the harness's own " + std::to_string(own) + ", " +
                           std::to_string(loops * reactor::kDescriptorsPerLoop) + " of them for its " +
                           std::to_string(loops) + (loops == 1 ? " event loop" : " event loops") + "); raise it first, e.g. `ulimit -n " + std::to_string(need) + "`");
}

}  // namespace corvel
