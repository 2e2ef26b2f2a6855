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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/paced_request.h"
#include "records/point.h"

namespace corvel {

// Below this share of the target rate, a point says why it fell short.
inline constexpr double kRateShortfallShare = 0.95;

// Mean and percentiles of one latency over a rate point's requests, in ms;
// each absent when nothing was measured.
struct LatencyFigures {
  std::optional<double> mean, p50, p90, p95, p99;
};

// Why a rate point sent fewer requests per second than its target.
enum class RateShortfall : uint8_t { cap, client };

// The record of one rate point (its rate_point event's summary).
struct RatePoint {
  double target_rate = 0.0;
  // Intervals between sends over the span from the first intended to the
  // last actual send; absent with fewer than two sends.
  std::optional<double> achieved_rate;
  // Requests that went out and ended, completed or failed; in a run of
  // conversations, whose schedule starts conversations, the conversations
  // whose first turn did (the achieved rate counts these too).
  uint64_t sent = 0;
  // A run of conversations: every turn that went out and ended, and every
  // turn planned (turns never sent after a failed turn included).
  std::optional<uint64_t> turns_sent, turns_planned;
  uint64_t completed = 0;  // requests (turns) that completed
  std::map<std::string, uint64_t> failure_counts;     // by failure reason
  std::map<std::string, uint64_t> http_status_counts;  // of the http_error failures
  double output_throughput = 0.0;   // tokens/s over the point's span
  double request_throughput = 0.0;  // completed requests/s over the point's span
  // Timed from the actual send: the engine's service.
  LatencyFigures ttft_ms, tpot_ms, itl_ms, e2e_ms;
  // How long after its instant each request went out, and the latencies
  // timed from that instant: what a user arriving then saw.
  LatencyFigures queue_ms, response_ttft_ms, response_e2e_ms;
  // The lateness of requests the cap did not hold: the harness's punctuality.
  std::optional<double> send_lag_p50_ms, send_lag_p99_ms;
  bool slo_holds = false;
  // Set when the achieved rate fell below 95 % of the target: "cap" when the
  // cap held requests, "client" otherwise.
  std::optional<RateShortfall> shortfall;
  // The GPUs' draw over the point, and output tokens per joule.
  std::optional<double> avg_power_w;
  std::optional<double> tps_per_watt;
  bool bisection = false;  // measured by the rate search; set by the driver
};

// The record condensed from the point's per-request records. `duration_s` > 0
// is the span from the point's clock to its last answer; `power` the GPUs'
// draw over it.
RatePoint reduce_rate_point(const std::vector<OpenLoopRecord>& records, double target_rate, double duration_s,
                            const PointPower& power = {});

// p99 response_ttft_ms <= 1000 and p99 tpot_ms <= 50, and at least 99 % of
// the requests (turns) sent completed (the goodput rule of the closed loop); false
// when either latency is not available.
bool rate_slo_holds(const RatePoint& point);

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
