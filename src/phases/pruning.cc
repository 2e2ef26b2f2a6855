/*
 * Weighs the best result the measured ladder still allows against each incumbent bar. One bar that
 * is within reach or cannot be judged ends the check with nothing, so a decision needs every bar
 * to be beaten.
 */
#include "phases/pruning.h"

#include "ladder/bound.h"
#include "ladder/judgments.h"

namespace corvel {

std::optional<double> throughput_at(const std::vector<LadderPoint>& ladder, uint32_t concurrency) {
  for (const auto& p : ladder)
    if (p.concurrency == concurrency) return point_throughput(p.metrics);
  return std::nullopt;
}

std::optional<PruneDecision> pruning_check(const Job& job, const std::vector<LadderPoint>& ladder,
                                           uint32_t max_parallel) {
  if (!job.pruning || job.pruning->bars.empty()) return std::nullopt;
  const double margin = job.pruning->margin;

  std::optional<PruneDecision> kept;
  double kept_ratio = 0;
  for (const auto& [name, bar] : job.pruning->bars) {
    // An unknown bar disables pruning entirely rather than being skipped: we
    // cannot claim to beat every bar when we cannot judge one of them.
    auto lower = bar_lower_is_better(name);
    if (!lower) return std::nullopt;
    auto b = optimistic_bound(name, ladder, max_parallel);
    if (!b) return std::nullopt;
    // With margin 0.25 and a bar of 100, a higher-is-better bound must fall below 75 and a
    // lower-is-better one rise above 125; a bound exactly on the limit lets the run go on.
    bool beaten = *lower ? *b > (1 + margin) * bar : *b < (1 - margin) * bar;
    if (!beaten) return std::nullopt;
    // Bounds of 60 and, where lower is better, 200 against bars of 100 give 0.6 and 0.5, so the
    // second is kept.
    double ratio = *lower ? bar / *b : *b / bar;
    if (!kept || ratio < kept_ratio) {
      kept = PruneDecision{.bar_metric = name, .bar = bar, .bound = *b};
      kept_ratio = ratio;
    }
  }
  if (!kept) return std::nullopt;
  kept->concurrency = ladder.empty() ? 0 : ladder.back().concurrency;
  auto id = job.pruning->incumbents.find(kept->bar_metric);
  if (id != job.pruning->incumbents.end()) kept->incumbent_benchmark_id = id->second;
  return kept;
}

}  // namespace corvel
