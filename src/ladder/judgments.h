// Judgments on measured ladder points: whether a point meets the service-level
// objective, whether its goodput can be trusted, which throughput it reports,
// what the job's objective scores it, and how reliably the run completed its
// requests (solidity).
//
// Every figure is read from a point metrics object through num(); a figure
// that is missing, null, a string or not finite is "not available" and makes
// the dependent judgment absent, never an error. Nothing here talks to the
// engine.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "jsonval/jsonval.h"
#include "ladder/results.h"

namespace corvel {

// The SLO verdict: p99_tpot_ms <= 50 and p99_ttft_ms <= 1000 (both inclusive).
// Absent when either p99 figure is not available. The per-token bound is
// tested against TPOT; the inter-token latency is not consulted.
std::optional<bool> slo_holds_at(const Json& metrics);

// The verdict of every ladder point, in ladder order.
std::vector<SloPoint> slo_points(const std::vector<LadderPoint>& ladder);

// True when the point's request_goodput may be trusted: concurrency >= 2, at
// least 100 prompts, an unsigned-integer `good` no larger than num_prompts, a
// finite request_goodput, and at least 99 % of the prompts good.
bool goodput_eligible(const LadderPoint& point);

// output_throughput, or nothing when it is not available.
std::optional<double> point_throughput(const Json& metrics);

// The objective's score for one point: the metric named by the objective's
// primary field, divided by the point's average power for per-watt objectives
// (present only when that power is present and > 0).
std::optional<double> primary_metric_value(Objective objective, const Json& metrics, const PointPower& power);

// Error rate per counted point (ladder points with a finite `completed` and
// num_prompts > 0, then failed points with num_prompts > 0, each at rate 1.0),
// their maximum, and completed / requested over all of them.
Solidity compute_solidity(const std::vector<LadderPoint>& ladder, const std::vector<FailedPoint>& failed);

}  // namespace corvel
