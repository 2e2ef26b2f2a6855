// The point metrics object of a closed-loop point: the figures every later
// judgment of the run reads (completions, failures by reason, latencies,
// throughputs, goodput), condensed from the requests the point sent. The
// open-loop counterpart is rate_point.h.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "jsonval/jsonval.h"
#include "records/runs.h"
#include "records/sample.h"

namespace corvel {

// The 24-member point metrics object of `samples`; `duration_s` > 0 divides the
// throughputs unrounded.
Json reduce_point(const std::vector<RequestSample>& samples, uint32_t num_prompts, double duration_s);

// reduce_point of the point's requests over its measured span (at least 1e-9 s).
Json point_metrics(const PointRun& run, uint32_t num_prompts);

}  // namespace corvel
