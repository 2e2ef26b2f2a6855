/*
 * Judges from counts and percentiles alone whether a point's figures were distorted; the load
 * tests are ordered, and the first that applies settles the verdict.
 */
#include "rules/distortion.h"

namespace corvel::rules {

bool bursty(uint64_t gaps, uint64_t burst_gaps) {
  // The minimum is tested first, which also keeps a zero out of the division; 10 bursts in 20 gaps
  // is exactly 0.5 and not bursty.
  return gaps >= kBurstMinGaps && static_cast<double>(burst_gaps) / static_cast<double>(gaps) > kBurstyShare;
}

bool lateness_measured(const MeasuredLateness& m) {
  const double all = static_cast<double>(m.stamped + m.unstamped);
  return m.stamped > 0 && static_cast<double>(m.unstamped) <= kUnstampedShare * all;
}

LoadVerdict judge_harness_load(const HarnessLoad& load, const PointLatencies& point) {
  if (load.cpu_share >= kBusyCpuShare) return LoadVerdict::busy;
  if (lateness_measured(load.lateness)) {
    const std::optional<double>& late = load.lateness.p99_ms;
    // A lateness of 30 ms is late against an E2E p50 of 200 ms (above 20) but fine against 400 ms
    // (below 40).
    const bool delays_next = late && *late > kLagFloorMs && point.e2el_p50_ms &&
                             *late > kLateShareOfE2el * *point.e2el_p50_ms;
    return delays_next ? LoadVerdict::late : LoadVerdict::fine;
  }
  // The negated comparison sends a NaN lag to fine as well.
  if (load.ticks < kBusyMinTicks || !load.lag_p99_ms || !(*load.lag_p99_ms > kLagFloorMs)) return LoadVerdict::fine;
  const double lag = *load.lag_p99_ms;
  if (!point.ttft_p50_ms && !point.itl_p50_ms) return LoadVerdict::delayed;
  const bool distorts_ttft = point.ttft_p50_ms && lag > kLagShareOfTtft * *point.ttft_p50_ms;
  const bool hides_gaps = point.itl_p50_ms && lag > *point.itl_p50_ms;
  return distorts_ttft || hides_gaps ? LoadVerdict::delayed : LoadVerdict::fine;
}

}  // namespace corvel::rules
