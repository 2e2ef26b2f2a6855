// Pruning against incumbents: after each ladder point, whether the
// configuration under test can still beat the bars that existing
// configurations already achieve. When every bar is out of reach by more than
// the job's margin, measuring on is pointless and the run ends dominated.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "job/job.h"
#include "ladder/results.h"

namespace corvel {

// point_throughput of the first point at `concurrency`; nothing when there is
// no such point.
std::optional<double> throughput_at(const std::vector<LadderPoint>& ladder, uint32_t concurrency);

// The decision to stop, naming the most clearly beaten bar (smallest ratio of
// the candidate's bound to the bar, oriented so that < 1 is worse), or nothing
// when the job has no bars, a bar is unknown or cannot be bounded yet, or any
// bar is still within reach.
std::optional<PruneDecision> pruning_check(const Job& job, const std::vector<LadderPoint>& ladder,
                                           uint32_t max_parallel);

}  // namespace corvel
