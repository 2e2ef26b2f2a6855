// A point whose connections this machine could not make (out of descriptors
// or local ports) measured the harness, not the engine: the run ends there as
// a harness failure instead of charging connection failures to the engine.
//
// The phase driver checks each point's records (and the warm-up's and the
// probe's) here and returns the error by value up to phases::run. Pure; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "records/runs.h"

namespace corvel::phases {

// The error for a point (`where`: "c=1024", "open_loop rate=200/s", "the probe") when any
// of its requests failed for want of this machine's descriptors or ports.
template <typename Records>
std::optional<BenchError> local_shortage_error(const Records& records, std::string_view where) {
  size_t n = 0;
  const std::string* reason = nullptr;
  for (const auto& r : records) {
    if (!r.sample.local_shortage) continue;
    ++n;
    if (!reason && r.sample.os_error) reason = &*r.sample.os_error;
  }
  if (n == 0) return std::nullopt;
  return BenchError::usage("the harness ran short of its own resources at " + std::string(where) + ": " +
                           std::to_string(n) + " of " + std::to_string(records.size()) +
                           " requests could not open a connection (" + (reason ? *reason : std::string("no reason")) +
                           "); these are not the engine's failures. Raise the open-file limit (`ulimit -n`) or the "
                           "local port range, or lower the concurrency (maxParallel, arrival.maxConcurrency)");
}

// The same for a whole point: first whether the harness could set it up at all.
inline std::optional<BenchError> local_shortage_error(const PointRun& run, std::string_view where) {
  if (run.harness_error) return run.harness_error;
  return local_shortage_error(run.requests, where);
}
inline std::optional<BenchError> local_shortage_error(const OpenLoopRun& run, std::string_view where) {
  if (run.harness_error) return run.harness_error;
  return local_shortage_error(run.records, where);
}

}  // namespace corvel::phases
