/*
 * Condenses the requests of one closed-loop point into a flat metrics object. A single pass over
 * the samples tallies failures and collects latencies, tokens and good requests from the
 * successful ones; the lists are then reduced to means and percentiles, and the totals divided by
 * the duration. Both public functions run the same template, so their objects have the same
 * members and differ only in where the samples and the duration come from.
 */
#include "ladder/point_metrics.h"

#include <algorithm>
#include <map>
#include <string>

#include "rules/slo.h"
#include "suite/v2.h"

namespace corvel {
namespace {

// sample_of maps an element to its RequestSample, which lets bare samples and full request records
// share this code. It should return a reference: returning by value would copy each request's list
// of token gaps.
template <typename Samples, typename SampleOf>
Json reduce(const Samples& samples, SampleOf sample_of, uint32_t num_prompts, double duration_s) {
  std::vector<double> ttft, tpot, e2el, itl;
  uint64_t completed = 0, tokens = 0, good = 0, short_stops = 0;
  std::map<std::string, uint64_t> failures, statuses;
  for (const auto& item : samples) {
    const RequestSample& s = sample_of(item);
    // Failures are tallied before the ok test below, which drops unsuccessful requests from
    // everything else.
    if (s.failure_reason) {
      ++failures[std::string(failure_reason_name(*s.failure_reason))];
      // A status is counted only under http_error, so the status counts can add up to less than
      // the failures of that reason when some carry no status.
      if (*s.failure_reason == RequestFailureReason::http_error && s.http_status) {
        ++statuses[std::to_string(*s.http_status)];
      }
    }
    if (!s.ok) continue;
    ++completed;
    // A latency the request did not report is left out, not entered as zero, so each list can be
    // shorter than completed.
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) e2el.push_back(*s.e2el_ms);
    // The gaps of all requests are pooled, so a long answer weighs more in the inter-token figures
    // than a short one.
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    tokens += s.output_tokens;
    if (s.short_stop) ++short_stops;
    // Comparisons with NaN are false, so a NaN latency is never good.
    if (rules::request_good(s.ttft_ms, s.tpot_ms)) ++good;
  }
  // Both start as empty objects, so a point without failures yields {} and not null.
  Json failure_counts = Json::object(), status_counts = Json::object();
  for (auto& [k, v] : failures) failure_counts[k] = v;
  for (auto& [k, v] : statuses) status_counts[k] = v;

  const double output_throughput = static_cast<double>(tokens) / duration_s;
  Json m = Json::object();
  m["completed"] = completed;
  // Only the stored duration is rounded; the rates divide by the exact one, so recomputing them
  // from this member can differ slightly.
  m["duration_s"] = float_or_null(round_to(duration_s, 2));
  m["failure_counts"] = std::move(failure_counts);
  m["good"] = good;
  m["http_status_counts"] = std::move(status_counts);
  m["mean_e2el_ms"] = float_or_null(mean(e2el));
  m["mean_itl_ms"] = float_or_null(mean(itl));
  m["mean_tpot_ms"] = float_or_null(mean(tpot));
  m["mean_ttft_ms"] = float_or_null(mean(ttft));
  // Each list sorted once for its median and p99 (the gaps of a point run to
  // hundreds of thousands).
  const std::vector<double> e2el_sorted = sorted_finite(e2el), itl_sorted = sorted_finite(itl),
                            tpot_sorted = sorted_finite(tpot), ttft_sorted = sorted_finite(ttft);
  m["median_e2el_ms"] = float_or_null(percentile_of_sorted(e2el_sorted, 50));
  m["median_itl_ms"] = float_or_null(percentile_of_sorted(itl_sorted, 50));
  m["median_tpot_ms"] = float_or_null(percentile_of_sorted(tpot_sorted, 50));
  m["median_ttft_ms"] = float_or_null(percentile_of_sorted(ttft_sorted, 50));
  // The planned number as passed in, not the number of samples seen.
  m["num_prompts"] = num_prompts;
  m["output_throughput"] = float_or_null(output_throughput);
  m["p99_e2el_ms"] = float_or_null(percentile_of_sorted(e2el_sorted, 99));
  m["p99_itl_ms"] = float_or_null(percentile_of_sorted(itl_sorted, 99));
  m["p99_tpot_ms"] = float_or_null(percentile_of_sorted(tpot_sorted, 99));
  m["p99_ttft_ms"] = float_or_null(percentile_of_sorted(ttft_sorted, 99));
  m["request_goodput"] = float_or_null(static_cast<double>(good) / duration_s);
  m["request_throughput"] = float_or_null(static_cast<double>(completed) / duration_s);
  m["short_stops"] = short_stops;
  m["total_output_tokens"] = tokens;
  // Prompt tokens are not counted, so this key holds the output throughput
  // too; it stays because readers of the metrics expect it.
  m["total_token_throughput"] = float_or_null(output_throughput);
  return m;
}

}  // namespace

Json reduce_point(const std::vector<RequestSample>& samples, uint32_t num_prompts, double duration_s) {
  return reduce(samples, [](const RequestSample& s) -> const RequestSample& { return s; }, num_prompts, duration_s);
}

Json point_metrics(const PointRun& run, uint32_t num_prompts) {
  // The floor keeps a zero span from dividing the rates by zero.
  return reduce(run.requests, [](const RequestRecord& r) -> const RequestSample& { return r.sample; }, num_prompts,
                std::max(run.duration_s, 1e-9));
}

}  // namespace corvel
