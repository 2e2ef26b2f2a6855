/*
 * Reduces a measured ladder to the run's headline figures. summarize_ladder passes over the points
 * several times: the concurrency 1 point gives latency, the peak point gives throughput and
 * average power, and separate scans give maximum power, goodput and the highest concurrency that
 * holds the SLO. Metrics are read by name from each point's JSON, so a missing one leaves its
 * figure absent. Points that completed nothing arrive through the measures' failed_points and
 * still count towards goodput and reliability.
 */
#include "ladder/summary.h"

#include <cmath>

#include "jsonval/jsonval.h"
#include "ladder/peak.h"
#include "ladder/judgments.h"
#include "suite/v2.h"

namespace corvel {

namespace v2 = suite::v2;

namespace {

// Rounded to `decimals` places; a value that is not finite (before or after
// scaling) is no figure at all.
std::optional<double> rounded(std::optional<double> x, int decimals) {
  if (!x) return std::nullopt;
  double r = round_to(*x, decimals);
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

void fill_single_stream(const LadderPoint& p, LadderSummary& s) {
  const Json& m = p.metrics;
  s.ttft_ms = rounded(num(m, "mean_ttft_ms"), 2);
  auto tpot = num(m, "mean_tpot_ms");
  // Decode speed is the inverse of the mean time per output token: 20 ms gives 1000 / 20 = 50
  // tokens/s. A missing or zero value falls back on output_throughput, which also avoids the
  // division by zero.
  s.tokens_per_sec_single = rounded(tpot && *tpot > 0 ? std::optional(1000.0 / *tpot) : num(m, "output_throughput"), 2);
  s.ttft_p50_ms = rounded(num(m, "median_ttft_ms"), 2);
  s.ttft_p99_ms = rounded(num(m, "p99_ttft_ms"), 2);
  s.itl_p50_ms = rounded(num(m, "median_itl_ms"), 2);
  s.itl_p99_ms = rounded(num(m, "p99_itl_ms"), 2);
  s.e2e_p50_ms = rounded(num(m, "median_e2el_ms"), 2);
  s.e2e_p99_ms = rounded(num(m, "p99_e2el_ms"), 2);
}

void fill_goodput(const std::vector<LadderPoint>& ladder, const SearchMeasures& measures, LadderSummary& s) {
  const LadderPoint* best = nullptr;
  double best_rps = 0;
  for (const auto& p : ladder) {
    if (!goodput_eligible(p)) continue;
    auto rps = num(p.metrics, "request_goodput");  // finite: eligibility checked it
    // Strictly greater, so of two points with equal goodput the earlier one in the ladder keeps
    // the concurrency.
    if (!best || *rps > best_rps) {
      best = &p;
      best_rps = *rps;
    }
  }
  if (best) {
    s.goodput_rps = rounded(best_rps, 2);
    s.goodput_concurrency = best->concurrency;
    return;
  }
  // A point large enough to judge goodput exists, but none could be trusted:
  // report zero rather than nothing, without a concurrency.
  auto large = [](uint32_t concurrency, uint32_t prompts) {
    return concurrency >= 2 && prompts >= v2::kMinPromptsGoodputPoint;
  };
  for (const auto& p : ladder) {
    if (large(p.concurrency, p.num_prompts) && unsigned_member(p.metrics, "good") &&
        num(p.metrics, "request_goodput")) {
      s.goodput_rps = 0.0;
      return;
    }
  }
  for (const auto& f : measures.failed_points) {
    if (large(f.concurrency, f.num_prompts)) {
      s.goodput_rps = 0.0;
      return;
    }
  }
}

std::optional<uint32_t> highest_slo_concurrency(const std::vector<LadderPoint>& ladder) {
  std::optional<uint32_t> c;
  bool any_verdict = false;
  for (const auto& sp : slo_points(ladder)) {
    if (!sp.holds) continue;
    any_verdict = true;
    if (*sp.holds && (!c || sp.concurrency > *c)) c = sp.concurrency;
  }
  // Zero means that verdicts exist and all of them are negative; absent means that no point could
  // be judged.
  if (!c && any_verdict) return 0u;
  return c;
}

}  // namespace

std::optional<double> coefficient_of_variation(const std::vector<double>& values) {
  double sum = 0;
  size_t n = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  // The sample variance divides by n - 1, so a single value would divide by zero.
  if (n < 2) return std::nullopt;
  double mean = sum / static_cast<double>(n);
  if (mean == 0) return std::nullopt;
  double squares = 0;
  for (double v : values)
    if (std::isfinite(v)) squares += (v - mean) * (v - mean);
  double variance = squares / static_cast<double>(n - 1);
  // For 90, 100 and 110 the mean is 100, the squares sum to 200, the variance is 200 / 2 = 100 and
  // the result 10 / 100 = 0.1.
  return rounded(std::fabs(std::sqrt(variance) / mean), 4);
}

LadderSummary summarize_ladder(const std::vector<LadderPoint>& ladder, const SearchMeasures& measures,
                               std::optional<double> vram_peak_gb) {
  LadderSummary s;
  s.slo_version = std::string(v2::kSloVersion);
  s.vram_peak_gb = vram_peak_gb;

  for (const auto& p : ladder) {
    // Only the first point at concurrency 1 is used; later ones at the same concurrency do not
    // overwrite it.
    if (p.concurrency == 1) {
      fill_single_stream(p, s);
      break;
    }
  }

  if (const LadderPoint* peak = peak_throughput_point(ladder)) {
    s.tokens_per_sec_multi = rounded(num(peak->metrics, "output_throughput"), 2);
    s.avg_power_w = peak->power.avg_w;
  }

  for (const auto& p : ladder) {
    auto w = p.power.max_w;
    // A NaN accepted first would stay, since no later comparison with it is true.
    if (w && std::isfinite(*w) && (!s.max_power_w || *w > *s.max_power_w)) s.max_power_w = w;
  }

  fill_goodput(ladder, measures, s);
  s.c_slo_max = highest_slo_concurrency(ladder);

  if (measures.capacity) s.kv_capacity = measures.capacity->kv_capacity;
  if (measures.repeat_values) s.cv_primary = coefficient_of_variation(*measures.repeat_values);

  Solidity solidity = compute_solidity(ladder, measures.failed_points);
  s.error_rate_max = rounded(solidity.max_error_rate, 4);
  s.completion_integrity = rounded(solidity.completion_integrity, 4);
  return s;
}

FailedPoint failed_point(const LadderPoint& point) {
  return FailedPoint{.failure_counts = member_or_null(point.metrics, "failure_counts"),
                     .http_status_counts = member_or_null(point.metrics, "http_status_counts"),
                     .concurrency = point.concurrency,
                     .num_prompts = point.num_prompts,
                     .bisection = point.bisection};
}

}  // namespace corvel
