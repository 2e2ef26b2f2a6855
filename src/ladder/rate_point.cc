/*
 * Condenses an open-loop point into one record and searches for the highest rate that meets the
 * SLO. reduce_rate_point makes one pass over the requests, derives rates and latency figures, and
 * then judges the record with rate_slo_holds. The search functions work on plain pairs of rate and
 * verdict, and next_bisection_rate builds on the answer of max_rate_slo.
 */
#include "ladder/rate_point.h"

#include <algorithm>
#include <map>
#include <string>

#include "jsonval/jsonval.h"
#include "rules/slo.h"

namespace corvel {
namespace {

LatencyFigures latency_figures(const std::vector<double>& v) {
  const std::vector<double> sorted = sorted_finite(v);
  return LatencyFigures{.mean = mean(v),
                        .p50 = percentile_of_sorted(sorted, 50),
                        .p90 = percentile_of_sorted(sorted, 90),
                        .p95 = percentile_of_sorted(sorted, 95),
                        .p99 = percentile_of_sorted(sorted, 99)};
}

}  // namespace

RatePoint reduce_rate_point(const std::vector<OpenLoopRecord>& records, double target_rate, double duration_s,
                            const PointPower& power) {
  std::vector<double> ttft, tpot, itl, e2e, queue, response_ttft, response_e2e, lag;
  uint64_t tokens = 0;
  bool held = false;
  std::optional<double> first_intended, last_sent;
  RatePoint p;
  p.target_rate = target_rate;
  for (const OpenLoopRecord& r : records) {
    // Planned turns are counted before unfinished records are dropped, so turns that were never
    // sent still show. Without conversations both counters stay absent, which rate_slo_holds
    // relies on.
    if (r.workload.turn) {
      p.turns_planned = p.turns_planned.value_or(0) + 1;
      if (r.finished) p.turns_sent = p.turns_sent.value_or(0) + 1;
    }
    if (!r.finished) continue;
    // The schedule's instants start conversations: later turns follow the
    // answers, not the target rate.
    const bool scheduled = !r.workload.turn || *r.workload.turn == 1;
    if (scheduled) {
      ++p.sent;
      // Minimum and maximum are tracked explicitly, so the records may come in any order.
      first_intended = std::min(first_intended.value_or(r.intended_s), r.intended_s);
      last_sent = std::max(last_sent.value_or(r.sent_s), r.sent_s);
    }
    held = held || r.held;
    // A request due at 2.0 s and sent at 2.25 s waited 250 ms; with a time to first token of 800
    // ms its response figure is 1050 ms, over the 1000 ms limit that the service figure alone
    // would meet.
    const double queue_ms = (r.sent_s - r.intended_s) * 1000.0;
    queue.push_back(queue_ms);
    // Requests the cap held are late by design, so they count in the queue figures but not in the
    // send lag.
    if (!r.held) lag.push_back(queue_ms);
    const RequestSample& s = r.sample;
    if (s.failure_reason) {
      ++p.failure_counts[std::string(failure_reason_name(*s.failure_reason))];
      if (*s.failure_reason == RequestFailureReason::http_error && s.http_status)
        ++p.http_status_counts[std::to_string(*s.http_status)];
    }
    if (!s.ok) continue;
    ++p.completed;
    tokens += s.output_tokens;
    if (s.ttft_ms) {
      ttft.push_back(*s.ttft_ms);
      response_ttft.push_back(*s.ttft_ms + queue_ms);
    }
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) {
      e2e.push_back(*s.e2el_ms);
      response_e2e.push_back(*s.e2el_ms + queue_ms);
    }
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
  }

  // Sends are counted as intervals: 11 sends over 5 s make 10 / 5 = 2 per second. The count test
  // comes first because both instants are absent when nothing was sent.
  if (p.sent >= 2 && *last_sent > *first_intended)
    p.achieved_rate = static_cast<double>(p.sent - 1) / (*last_sent - *first_intended);
  p.output_throughput = static_cast<double>(tokens) / duration_s;
  p.request_throughput = static_cast<double>(p.completed) / duration_s;
  p.ttft_ms = latency_figures(ttft);
  p.tpot_ms = latency_figures(tpot);
  p.itl_ms = latency_figures(itl);
  p.e2e_ms = latency_figures(e2e);
  p.queue_ms = latency_figures(queue);
  p.response_ttft_ms = latency_figures(response_ttft);
  p.response_e2e_ms = latency_figures(response_e2e);
  p.send_lag_p50_ms = percentile(lag, 50);
  p.send_lag_p99_ms = percentile(lag, 99);
  // Must follow the counts and latency figures above, which the verdict reads from the record.
  p.slo_holds = rate_slo_holds(p);
  // At a target of 10 per second, 9.4 is a shortfall and 9.5 is not. One held request is enough to
  // name the cap as the reason.
  if (p.achieved_rate && *p.achieved_rate < kRateShortfallShare * target_rate)
    p.shortfall = held ? RateShortfall::cap : RateShortfall::client;
  p.avg_power_w = power.avg_w;
  if (power.avg_w && *power.avg_w > 0) p.tps_per_watt = p.output_throughput / *power.avg_w;
  return p;
}

bool rate_slo_holds(const RatePoint& p) {
  if (!rules::slo_holds(p.response_ttft_ms.p99, p.tpot_ms.p99).value_or(false)) return false;
  // The latencies are those of the completed requests only: an engine that
  // answers most requests with a quick error would otherwise look fast.
  const uint64_t sent = p.turns_sent.value_or(p.sent);
  return sent > 0 && static_cast<double>(p.completed) / static_cast<double>(sent) >= rules::kSloGoodFraction;
}

std::optional<double> max_rate_slo(const std::vector<RateVerdict>& points) {
  std::optional<double> lowest_failed;
  for (const RateVerdict& p : points)
    if (!p.holds) lowest_failed = std::min(lowest_failed.value_or(p.rate), p.rate);
  std::optional<double> best;
  for (const RateVerdict& p : points) {
    // A pass at or above the lowest failing rate is discarded. With passes at 2, 4 and 8 and a
    // failure at 6 the result is 4; a rate that both passed and failed does not count.
    if (!p.holds || (lowest_failed && p.rate >= *lowest_failed)) continue;
    best = std::max(best.value_or(p.rate), p.rate);
  }
  return best;
}

std::optional<double> next_bisection_rate(const std::vector<RateVerdict>& points) {
  std::optional<double> lo = max_rate_slo(points);
  if (!lo) return std::nullopt;
  std::optional<double> hi;
  for (const RateVerdict& p : points)
    if (!p.holds && p.rate > *lo) hi = std::min(hi.value_or(p.rate), p.rate);
  if (!hi) return std::nullopt;
  // A best rate of 4 and a failure at 6 give 5. Nothing here ends the search, so the caller
  // decides how many halvings are enough.
  return *lo + (*hi - *lo) / 2.0;
}

}  // namespace corvel
