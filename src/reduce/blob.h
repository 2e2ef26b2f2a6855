// The metrics blob: the full record of a run carried by every result line —
// every point's metrics, the failed points, the probe, capacity, repeats, the
// pruning decision, solidity and the environment verdict. Built once per
// result from values the result assembly lends it; it computes nothing beyond
// solidity and never fails: a missing figure is null or an omitted member.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "records/sample.h"
#include "records/profile.h"
#include "jsonval/jsonval.h"
#include "ladder/results.h"

namespace corvel {

// Everything the blob is built from, borrowed from the run state for the
// duration of one build_metrics_blob call.
struct ResultInputs {
  std::optional<double> vram_peak_gb;
  const Json* env_summary = nullptr;  // summarize_env_warnings output, when present
  const std::vector<LadderPoint>& ladder;
  const std::vector<std::string_view>& env_warnings;
  const SearchMeasures& measures;
  const ProbeOutcome* probe = nullptr;  // nullptr when there is no probe outcome
  std::optional<std::string_view> stop_reason;  // "plateau", "engine_failed", "dominated"
  std::optional<std::string_view> disqualified_reason;
  const PruneDecision* dominated = nullptr;  // only for a dominated result
  uint32_t max_parallel = 0;
  bool sampled = false;  // the corpus's output budgets were sampled
  LoadProfile profile = LoadProfile::balanced;
};

Json build_metrics_blob(const ResultInputs& inputs);

// {"avg_w": float|null, "max_w": float|null}.
Json power_json(const PointPower& power);

}  // namespace corvel
