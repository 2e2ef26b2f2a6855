/*
 * Lays a ladder summary and an optional pruning decision out as one flat JSON object. Figures come
 * straight from the summary, and absent ones become null, so the set of keys does not change from
 * run to run.
 */
#include "reduce/columns.h"

namespace corvel {

namespace {

Json int_or_null(std::optional<uint32_t> v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json columns_json(const LadderSummary& s, const PruneDecision* decision) {
  Json row = Json::object();
  row["ttft_ms"] = float_or_null(s.ttft_ms);
  row["tokens_per_sec_single"] = float_or_null(s.tokens_per_sec_single);
  row["tokens_per_sec_multi"] = float_or_null(s.tokens_per_sec_multi);
  row["ttft_p50_ms"] = float_or_null(s.ttft_p50_ms);
  row["ttft_p99_ms"] = float_or_null(s.ttft_p99_ms);
  row["itl_p50_ms"] = float_or_null(s.itl_p50_ms);
  row["itl_p99_ms"] = float_or_null(s.itl_p99_ms);
  row["e2e_p50_ms"] = float_or_null(s.e2e_p50_ms);
  row["e2e_p99_ms"] = float_or_null(s.e2e_p99_ms);
  row["goodput_rps"] = float_or_null(s.goodput_rps);
  row["goodput_concurrency"] = int_or_null(s.goodput_concurrency);
  row["slo_version"] = s.slo_version;
  row["avg_power_w"] = float_or_null(s.avg_power_w);
  row["max_power_w"] = float_or_null(s.max_power_w);
  row["c_slo_max"] = int_or_null(s.c_slo_max);
  row["kv_capacity"] = float_or_null(s.kv_capacity);
  row["cv_primary"] = float_or_null(s.cv_primary);
  row["error_rate_max"] = float_or_null(s.error_rate_max);
  row["completion_integrity"] = float_or_null(s.completion_integrity);
  row["vram_peak_gb"] = float_or_null(s.vram_peak_gb);
  // The four columns from here on depend on decision, which may be null, so each tests the pointer
  // before reading through it.
  row["pruned_rung"] = decision ? Json(decision->concurrency) : Json(nullptr);
  row["pruned_bar_metric"] = decision ? Json(decision->bar_metric) : Json(nullptr);
  row["pruned_bar_value"] = decision ? float_or_null(decision->bar) : Json(nullptr);
  // Needs two tests: a decision can exist without an incumbent id, and then this column is null
  // while pruned_rung is filled.
  row["incumbent_benchmark_id"] =
      decision && decision->incumbent_benchmark_id ? Json(*decision->incumbent_benchmark_id) : Json(nullptr);
  return row;
}

}  // namespace corvel
