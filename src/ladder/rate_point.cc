#include "ladder/rate_point.h"

#include <algorithm>
#include <map>
#include <string>

#include "suite/v2.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;

Json latency_stats(const std::vector<double>& v) {
  Json o = Json::object();
  o["mean"] = float_or_null(mean(v));
  o["p50"] = float_or_null(percentile(v, 50));
  o["p90"] = float_or_null(percentile(v, 90));
  o["p95"] = float_or_null(percentile(v, 95));
  o["p99"] = float_or_null(percentile(v, 99));
  return o;
}

std::optional<double> p99_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return num(*it, "p99");
}

}  // namespace

Json reduce_rate_point(const std::vector<OpenLoopRecord>& records, double target_rate, double duration_s) {
  std::vector<double> ttft, tpot, itl, e2e, queue, response_ttft, response_e2e, lag;
  uint64_t completed = 0, tokens = 0, sent = 0;
  bool held = false;
  std::optional<double> first_intended, last_sent;
  std::map<std::string, uint64_t> failures, statuses;
  for (const OpenLoopRecord& r : records) {
    if (!r.finished) continue;
    ++sent;
    held = held || r.held;
    first_intended = std::min(first_intended.value_or(r.intended_s), r.intended_s);
    last_sent = std::max(last_sent.value_or(r.sent_s), r.sent_s);
    const double queue_ms = (r.sent_s - r.intended_s) * 1000.0;
    queue.push_back(queue_ms);
    if (!r.held) lag.push_back(queue_ms);
    const RequestSample& s = r.sample;
    if (s.failure_reason) {
      ++failures[std::string(failure_reason_name(*s.failure_reason))];
      if (*s.failure_reason == RequestFailureReason::http_error && s.http_status)
        ++statuses[std::to_string(*s.http_status)];
    }
    if (!s.ok) continue;
    ++completed;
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

  std::optional<double> achieved;
  if (sent >= 2 && *last_sent > *first_intended)
    achieved = static_cast<double>(sent - 1) / (*last_sent - *first_intended);

  Json failure_counts = Json::object(), status_counts = Json::object();
  for (auto& [k, v] : failures) failure_counts[k] = v;
  for (auto& [k, v] : statuses) status_counts[k] = v;
  Json lag_stats = Json::object();
  lag_stats["p50"] = float_or_null(percentile(lag, 50));
  lag_stats["p99"] = float_or_null(percentile(lag, 99));

  Json m = Json::object();
  m["target_rate"] = float_or_null(target_rate);
  m["achieved_rate"] = float_or_null(achieved);
  m["completed"] = completed;
  m["failure_counts"] = std::move(failure_counts);
  m["http_status_counts"] = std::move(status_counts);
  m["output_throughput"] = float_or_null(static_cast<double>(tokens) / duration_s);
  m["request_throughput"] = float_or_null(static_cast<double>(completed) / duration_s);
  m["ttft_ms"] = latency_stats(ttft);
  m["tpot_ms"] = latency_stats(tpot);
  m["itl_ms"] = latency_stats(itl);
  m["e2e_ms"] = latency_stats(e2e);
  m["queue_ms"] = latency_stats(queue);
  m["response_ttft_ms"] = latency_stats(response_ttft);
  m["response_e2e_ms"] = latency_stats(response_e2e);
  m["send_lag_ms"] = std::move(lag_stats);
  m["slo_holds"] = rate_slo_holds(m);
  Json shortfall = nullptr;
  if (achieved && *achieved < kRateShortfallShare * target_rate) shortfall = held ? "cap" : "client";
  m["rate_shortfall"] = std::move(shortfall);
  return m;
}

bool rate_slo_holds(const Json& record) {
  std::optional<double> ttft = p99_of(record, "response_ttft_ms");
  std::optional<double> tpot = p99_of(record, "tpot_ms");
  return ttft && tpot && *ttft <= v2::kSloTtftMs && *tpot <= v2::kSloTpotMs;
}

std::optional<double> max_rate_slo(const std::vector<RateVerdict>& points) {
  std::optional<double> lowest_failed;
  for (const RateVerdict& p : points)
    if (!p.holds) lowest_failed = std::min(lowest_failed.value_or(p.rate), p.rate);
  std::optional<double> best;
  for (const RateVerdict& p : points) {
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
  return *lo + (*hi - *lo) / 2.0;
}

}  // namespace corvel
