/*
 * Scores ladder points one at a time and, in compute_solidity, the run as a whole. The per-point
 * functions read a metrics object and pass a missing figure on as an absent result or, for goodput
 * eligibility, as false. No state is kept between calls, so they can be applied in any order.
 */
#include "ladder/judgments.h"

#include <algorithm>

#include "suite/v2.h"
#include "rules/slo.h"

namespace corvel {

namespace v2 = suite::v2;

std::optional<bool> slo_holds_at(const Json& metrics) {
  return rules::slo_holds(num(metrics, "p99_ttft_ms"), num(metrics, "p99_tpot_ms"));
}

std::vector<SloPoint> slo_points(const std::vector<LadderPoint>& ladder) {
  std::vector<SloPoint> out;
  out.reserve(ladder.size());
  for (const auto& p : ladder) out.push_back({p.concurrency, slo_holds_at(p.metrics)});
  return out;
}

bool goodput_eligible(const LadderPoint& point) {
  if (point.concurrency < 2 || point.num_prompts < v2::kMinPromptsGoodputPoint) return false;
  auto good = unsigned_member(point.metrics, "good");
  if (!good) return false;
  if (!num(point.metrics, "request_goodput")) return false;
  if (*good > point.num_prompts) return false;
  // With 100 prompts, 99 good ones pass and 98 do not. The minimum prompt count checked first also
  // keeps the divisor above zero.
  return static_cast<double>(*good) / static_cast<double>(point.num_prompts) >= v2::kSloGoodFraction;
}

std::optional<double> point_throughput(const Json& metrics) { return num(metrics, "output_throughput"); }

std::optional<double> primary_metric_value(Objective objective, const Json& metrics, const PointPower& power) {
  const auto& primary = v2::objective_primary(objective);
  auto value = num(metrics, primary.field);
  if (!value) return std::nullopt;
  if (!primary.per_watt) return value;
  // Written as a negated comparison so that a NaN power is rejected along with zero and negative
  // ones.
  if (!power.avg_w || !(*power.avg_w > 0)) return std::nullopt;
  return *value / *power.avg_w;
}

Solidity compute_solidity(const std::vector<LadderPoint>& ladder, const std::vector<FailedPoint>& failed) {
  Solidity s;
  double requested = 0.0;
  double completed = 0.0;
  for (const auto& p : ladder) {
    auto done = num(p.metrics, "completed");
    // A point skipped here adds to neither sum, so it does not pull the integrity down.
    if (!done || p.num_prompts == 0) continue;
    double prompts = static_cast<double>(p.num_prompts);
    // The clamp keeps the rate at 0 when more completions than prompts are reported.
    double rate = std::clamp((prompts - *done) / prompts, 0.0, 1.0);
    s.error_rate_by_concurrency.emplace_back(p.concurrency, rate);
    requested += prompts;
    completed += *done;
  }
  for (const auto& f : failed) {
    if (f.num_prompts == 0) continue;
    s.error_rate_by_concurrency.emplace_back(f.concurrency, 1.0);
    requested += static_cast<double>(f.num_prompts);
  }
  // Past this line requested is above zero, because each entry in the list added at least one
  // prompt.
  if (s.error_rate_by_concurrency.empty()) return s;
  double max_rate = s.error_rate_by_concurrency.front().second;
  for (const auto& [c, rate] : s.error_rate_by_concurrency) max_rate = std::max(max_rate, rate);
  s.max_error_rate = max_rate;
  // Weighted by prompts, not by points: 98 of 100 completed plus a failed point of 100 gives 98 /
  // 200 = 0.49, while the maximum error rate is 1.0.
  s.completion_integrity = completed / requested;
  return s;
}

}  // namespace corvel
