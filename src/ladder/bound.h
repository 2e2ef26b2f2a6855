// The most favourable value a bar metric can still reach, given the ladder
// points measured so far. Pruning compares it against the incumbents' bars.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ladder/results.h"

namespace corvel {

// For one of the five bar metrics, whether a lower value is better; nothing
// for any other name.
std::optional<bool> bar_lower_is_better(std::string_view metric);

// The optimistic bound for `metric`, or nothing while it cannot be bounded yet:
//  - itl_p50_ms, e2e_p50_ms: the medians of the first concurrency-1 point;
//  - goodput_rps: once some point has violated the SLO, the largest trusted
//    request_goodput (0.0 when none is trusted);
//  - tokens_per_sec_multi, tps_per_watt: once max_parallel has been measured,
//    the largest output_throughput (divided by the smallest positive average
//    power for tps_per_watt).
// Any other metric name has no bound.
std::optional<double> optimistic_bound(std::string_view metric, const std::vector<LadderPoint>& ladder,
                                       uint32_t max_parallel);

}  // namespace corvel
