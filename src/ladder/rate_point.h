// Judgments on open-loop rate points: the record of one rate point condensed
// from its per-request records, whether it held the SLO as users saw it, and
// the rate bisection that narrows down the highest rate that holds it.
//
// Service latencies (ttft_ms, tpot_ms, itl_ms, e2e_ms) are timed from the
// actual send; the response latencies add the time the request spent waiting
// past its intended instant (queue_ms), which is what a user arriving at that
// instant saw. Judging the SLO on the response figures is what keeps a
// client-side queue from hiding the engine's backlog.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "records/open_loop_record.h"
#include "jsonval/jsonval.h"

namespace corvel {

// Below this share of the target rate, a point says why it fell short.
inline constexpr double kRateShortfallShare = 0.95;

// The rate point record:
//  target_rate, achieved_rate (intervals between sends over the span from the
//  first intended to the last actual send; null with fewer than two sends),
//  completed, failure_counts, http_status_counts, output_throughput and
//  request_throughput (over duration_s), the latency objects ttft_ms, tpot_ms,
//  itl_ms, e2e_ms, queue_ms, response_ttft_ms, response_e2e_ms (mean, p50, p90,
//  p95, p99; null members when nothing was measured), send_lag_ms (p50, p99 of
//  the lateness of requests the cap did not hold), slo_holds, and
//  rate_shortfall: "cap" when the cap held requests, "client" otherwise, null
//  when the achieved rate reached 95 % of the target.
// `duration_s` > 0 is the span from the point's clock to its last answer.
Json reduce_rate_point(const std::vector<OpenLoopRecord>& records, double target_rate, double duration_s);

// p99 response_ttft_ms <= 1000 and p99 tpot_ms <= 50; false when either is
// not available.
bool rate_slo_holds(const Json& record);

struct RateVerdict {
  double rate = 0.0;
  bool holds = false;
};

// The highest rate that held the SLO below the lowest rate that failed it
// (the highest that held when none failed); nothing when no rate qualifies.
std::optional<double> max_rate_slo(const std::vector<RateVerdict>& points);

// The midpoint between max_rate_slo and the lowest failing rate above it;
// nothing unless both exist.
std::optional<double> next_bisection_rate(const std::vector<RateVerdict>& points);

}  // namespace corvel
