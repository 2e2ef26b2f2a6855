/*
 * Answers how good a bar metric could still turn out, with a separate rule per metric for when the
 * ladder says enough. Until then the answer is absent, which callers must keep apart from a bound
 * of zero.
 */
#include "ladder/bound.h"

#include <cmath>

#include "jsonval/jsonval.h"
#include "ladder/peak.h"
#include "ladder/judgments.h"
#include "suite/v2.h"

namespace corvel {

namespace v2 = suite::v2;

namespace {

std::optional<double> c1_value(const std::vector<LadderPoint>& ladder, std::string_view key) {
  // The first concurrency-1 point decides, even when its figure is missing; a later one is not
  // tried.
  for (const auto& p : ladder)
    if (p.concurrency == 1) return num(p.metrics, key);
  return std::nullopt;
}

bool reached(const std::vector<LadderPoint>& ladder, uint32_t concurrency) {
  for (const auto& p : ladder)
    if (p.concurrency == concurrency) return true;
  return false;
}

std::optional<double> max_throughput(const std::vector<LadderPoint>& ladder) {
  const LadderPoint* peak = peak_throughput_point(ladder);
  return peak ? num(peak->metrics, "output_throughput") : std::nullopt;
}

}  // namespace

std::optional<bool> bar_lower_is_better(std::string_view metric) {
  // The index doubles as the Objective value, so kBarMetric must list its names in that enum's
  // order.
  for (int i = 0; i < kObjectiveCount; ++i)
    if (v2::kBarMetric[i] == metric) return !v2::higher_is_better(static_cast<Objective>(i));
  return std::nullopt;
}

std::optional<double> optimistic_bound(std::string_view metric, const std::vector<LadderPoint>& ladder,
                                       uint32_t max_parallel) {
  if (metric == "itl_p50_ms") return c1_value(ladder, "median_itl_ms");
  if (metric == "e2e_p50_ms") return c1_value(ladder, "median_e2el_ms");
  if (metric == "goodput_rps") {
    // Goodput can still grow with concurrency until the SLO first breaks.
    bool violated = false;
    // An absent verdict does not compare equal to false, so a point without its p99 figures does
    // not count as a violation.
    for (const auto& p : ladder)
      if (slo_holds_at(p.metrics) == false) violated = true;
    if (!violated) return std::nullopt;
    std::optional<double> best;
    for (const auto& p : ladder) {
      if (!goodput_eligible(p)) continue;
      auto rps = num(p.metrics, "request_goodput");
      if (!best || *rps > *best) best = rps;
    }
    return best.value_or(0.0);
  }
  if (metric == "tokens_per_sec_multi") {
    if (!reached(ladder, max_parallel)) return std::nullopt;
    return max_throughput(ladder);
  }
  if (metric == "tps_per_watt") {
    if (!reached(ladder, max_parallel)) return std::nullopt;
    auto t = max_throughput(ladder);
    if (!t) return std::nullopt;
    std::optional<double> p;
    // The lowest power may come from another point than the peak throughput, which keeps the
    // quotient at or above each point's own ratio: 1000 tokens/s at 500 W and 400 at 250 W give
    // 1000 / 250 = 4, against 2 and 1.6.
    for (const auto& point : ladder) {
      auto w = point.power.avg_w;
      if (w && std::isfinite(*w) && *w > 0 && (!p || *w < *p)) p = w;
    }
    if (!p) return std::nullopt;
    return *t / *p;
  }
  return std::nullopt;
}

}  // namespace corvel
