/*
 * Builds the JSON document of the suite's constants and plans which concurrencies a load ladder
 * visits. The document is filled from the header's constants and from its per-profile and
 * per-objective tables, which are walked by casting an index to the enum, so table order and enum
 * order must agree. The ladder plan has two steps: one function lists the concurrencies in
 * ascending order, the other moves both ends of that list to the front. Nothing is kept between
 * calls.
 */
#include "suite/v2.h"

#include "jsonval/write.h"

namespace corvel::suite::v2 {

std::string constants_json() {
  Json d = Json::object();
  d["suite"] = std::string(kSuite);
  d["metrics_blob_version"] = kMetricsBlobVersion;
  d["slo_version"] = std::string(kSloVersion);
  d["pruning_margin"] = kPruningMargin;
  d["suite_seed"] = kSuiteSeed;
  d["corpus_conversations"] = kCorpusConversations;
  d["min_output_tokens"] = kMinOutputTokens;
  d["output_len_sigma"] = kOutputLenSigma;
  d["sharegpt_max_total_tokens"] = kSharegptMaxTotalTokens;
  d["ladder_point_target_seconds"] = kLadderPointTargetSeconds;
  d["min_prompts_c1"] = kMinPromptsC1;
  d["min_prompts_goodput_point"] = kMinPromptsGoodputPoint;
  d["max_prompts_per_point"] = kMaxPromptsPerPoint;
  d["ladder_plateau_gain"] = kLadderPlateauGain;
  d["slo_bisection_max_steps"] = kSloBisectionMaxSteps;
  d["bench_repeats"] = kBenchRepeats;
  d["capacity_metric_cache_info"] = std::string(kCapacityMetricCacheInfo);
  d["slo"] = {{"ttft_ms", kSloTtftMs}, {"itl_ms", kSloTpotMs}, {"good_fraction", kSloGoodFraction}};

  Json caps_doc = Json::object();
  for (int i = 0; i < kProfileCount; ++i) {
    auto p = static_cast<LoadProfile>(i);
    caps_doc[std::string(profile_name(p))] = {{"ttft_ms", caps(p).ttft_ms}, {"itl_ms", caps(p).itl_ms}};
  }
  d["disqualification_caps"] = caps_doc;

  Json primary = Json::object(), bar = Json::object(), higher = Json::object(), policy = Json::object();
  for (int i = 0; i < kObjectiveCount; ++i) {
    auto o = static_cast<Objective>(i);
    std::string name(objective_name(o));
    const ObjectivePrimary& op = objective_primary(o);
    primary[name] = {{"field", std::string(op.field)}, {"per_watt", op.per_watt}, {"point", std::string(op.point)}};
    bar[name] = std::string(kBarMetric[static_cast<size_t>(i)]);
    higher[name] = higher_is_better(o);
    policy[name] = output_len_sampled(o) ? "sampled" : "fixed";
  }
  d["objective_primary"] = primary;
  d["bar_metric"] = bar;
  d["higher_is_better"] = higher;
  d["output_len_policy"] = policy;

  Json warnings = Json::array();
  for (std::string_view w : kEnvWarnings) warnings.push_back(std::string(w));
  d["env_warnings"] = warnings;
  return to_pretty_json(d);
}

// A ceiling of 12 gives 1, 2, 4, 8 from the doubling and then 12; a ceiling of 8 gives 1, 2, 4 and
// then 8. For 0 or 1 the doubling is skipped and the result is just 1.
std::vector<uint32_t> ladder_concurrencies(uint32_t max_parallel) {
  uint32_t top = max_parallel <= 1 ? 1 : max_parallel;
  std::vector<uint32_t> out;
  if (top >= 2) {
    // Doubling stops at 2^31, so c never overflows even for the largest ceiling.
    uint32_t c = 1;
    out.push_back(c);
    // The strict comparison leaves a power-of-two ceiling to the final push, so it is not listed
    // twice.
    while (c < (1u << 31) && 2ull * c < top) {
      c *= 2;
      out.push_back(c);
    }
  }
  if (out.empty() || out.back() != top) out.push_back(top);
  return out;
}

// For a ceiling of 12 the order is 1, 12, 2, 4, 8. With a ceiling of 1 both ends coincide and 1
// appears once.
std::vector<uint32_t> progressive_order(uint32_t max_parallel) {
  std::vector<uint32_t> all = ladder_concurrencies(max_parallel);
  uint32_t top = all.empty() ? 1 : all.back();
  std::vector<uint32_t> out{1};
  if (top >= 2) out.push_back(top);
  for (uint32_t c : all)
    if (c != 1 && c != top) out.push_back(c);
  return out;
}

}  // namespace corvel::suite::v2
