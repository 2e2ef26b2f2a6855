// The page's timeline of the engine's own gauges: requests running and
// waiting, and KV cache usage, against time across a run's points laid end
// to end, with each point's boundary and its p99 TTFT. Drawn from the run's
// server-metrics file.
//
// Pure; thread-safety: plain values.
#pragma once

#include <string>

#include "report/run.h"

namespace corvel::report {

// The two charts (requests; KV usage) of run `index`, and their caption; empty
// when the run has no scraped point.
std::string engine_timeline_chart(const Run& run, size_t index, std::string& caption);

}  // namespace corvel::report
