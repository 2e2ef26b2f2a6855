/*
 * Assembles the JSON metrics object of one profile's result. build_metrics_blob takes the inputs
 * and their search measures, has a helper in the unnamed namespace shape each larger section, and
 * moves the sections into the object. Absence is written in two ways that readers of the output
 * can tell apart: some keys stay present with null, while optional sections are left out
 * altogether. Nothing here keeps state between calls.
 */
#include "reduce/blob.h"

#include <string>

#include "ladder/judgments.h"
#include "suite/v2.h"

namespace corvel {

namespace v2 = suite::v2;

namespace {

// Copies the viewed text into a string, so the JSON does not depend on how long the view's storage
// lives.
Json string_or_null(std::optional<std::string_view> s) { return s ? Json(std::string(*s)) : Json(nullptr); }

Json rounded_or_null(std::optional<double> x, int decimals) {
  if (!x) return nullptr;
  return float_or_null(round_to(*x, decimals));
}

Json objective_or_null(std::optional<Objective> o) {
  return o ? Json(std::string(objective_name(*o))) : Json(nullptr);
}

// Writes the same five keys with or without a result. The failure reason comes from the result
// when there is one, even if it names none: a result without a reason gives null whatever the
// outcome's own field holds.
Json probe_json(const ProbeOutcome& outcome) {
  Json p = Json::object();
  std::optional<RequestFailureReason> reason = outcome.failure_reason;
  if (outcome.result) {
    const ProbeResult& r = *outcome.result;
    p["ttft_ms"] = rounded_or_null(r.ttft_ms, 2);
    p["itl_ms"] = rounded_or_null(r.itl_ms, 2);
    p["output_tokens"] = r.output_tokens;
    p["timed_out"] = r.timed_out;
    reason = r.failure_reason;
  } else {
    // Null rather than 0 or false, so a probe without a result is not read as one that produced
    // zero tokens or did not time out.
    p["ttft_ms"] = nullptr;
    p["itl_ms"] = nullptr;
    p["output_tokens"] = nullptr;
    p["timed_out"] = nullptr;
  }
  p["failure_reason"] = reason ? Json(std::string(failure_reason_name(*reason))) : Json(nullptr);
  return p;
}

Json ladder_entry(const LadderPoint& point) {
  Json e = Json::object();
  e["concurrency"] = point.concurrency;
  e["num_prompts"] = point.num_prompts;
  e["power"] = power_json(point.power);
  // Present only when true, unlike in failed_entry, which writes the flag either way; a reader
  // must take a missing key as false.
  if (point.bisection) e["bisection"] = true;
  e["result"] = point.metrics;
  return e;
}

Json failed_entry(const FailedPoint& point) {
  Json e = Json::object();
  e["concurrency"] = point.concurrency;
  e["num_prompts"] = point.num_prompts;
  e["bisection"] = point.bisection;
  e["failure_counts"] = point.failure_counts;
  e["http_status_counts"] = point.http_status_counts;
  return e;
}

// The derived figures sit at the top level and the engine's raw figures under "inputs", so a
// reader can see what the capacity was worked out from.
Json capacity_json(const KvCapacity& kv) {
  Json inputs = Json::object();
  inputs["num_gpu_blocks"] = float_or_null(kv.inputs.num_gpu_blocks);
  inputs["block_size"] = float_or_null(kv.inputs.block_size);
  inputs["max_model_len"] = float_or_null(kv.inputs.max_model_len);
  Json c = Json::object();
  c["kv_capacity"] = float_or_null(kv.kv_capacity);
  c["kv_tokens"] = float_or_null(kv.kv_tokens);
  c["seats_at_profile"] = float_or_null(kv.seats_at_profile);
  c["basis"] = kv.basis ? Json(*kv.basis) : Json(nullptr);
  c["inputs"] = std::move(inputs);
  return c;
}

Json pruned_json(const PruneDecision& d) {
  Json p = Json::object();
  p["rung"] = d.concurrency;
  p["bar_metric"] = d.bar_metric;
  p["bar_value"] = float_or_null(d.bar);
  p["bound"] = float_or_null(d.bound);
  p["incumbent_benchmark_id"] = d.incumbent_benchmark_id ? Json(*d.incumbent_benchmark_id) : Json(nullptr);
  return p;
}

// "metric" is the primary field of the objective, so both are null together. "values" is null when
// no repeat values were kept, whereas "attempts" is an array in either case, empty without repeat
// points.
Json repeats_json(const SearchMeasures& m) {
  Json r = Json::object();
  r["objective"] = objective_or_null(m.objective);
  r["metric"] = m.objective ? Json(std::string(v2::objective_primary(*m.objective).field)) : Json(nullptr);
  if (m.repeat_values) {
    Json values = Json::array();
    for (double v : *m.repeat_values) values.push_back(float_or_null(v));
    r["values"] = std::move(values);
  } else {
    r["values"] = nullptr;
  }
  Json attempts = Json::array();
  for (const auto& p : m.repeat_points) {
    Json a = Json::object();
    a["concurrency"] = p.concurrency;
    a["num_prompts"] = p.num_prompts;
    // These three are looked up by key in the attempt's metrics, so renaming them where the
    // metrics are built breaks the link without a compile error.
    a["completed"] = member_or_null(p.metrics, "completed");
    a["failure_counts"] = member_or_null(p.metrics, "failure_counts");
    a["http_status_counts"] = member_or_null(p.metrics, "http_status_counts");
    attempts.push_back(std::move(a));
  }
  r["attempts"] = std::move(attempts);
  return r;
}

Json solidity_json(const Solidity& s) {
  Json rates = Json::array();
  for (const auto& [concurrency, rate] : s.error_rate_by_concurrency) {
    Json e = Json::object();
    e["concurrency"] = concurrency;
    e["error_rate"] = float_or_null(rate);
    rates.push_back(std::move(e));
  }
  Json out = Json::object();
  out["error_rate_by_concurrency"] = std::move(rates);
  out["completion_integrity"] = rounded_or_null(s.completion_integrity, 4);
  return out;
}

}  // namespace

// Kept outside the unnamed namespace so that other files can write power in the same shape as the
// ladder entries.
Json power_json(const PointPower& power) {
  Json p = Json::object();
  p["avg_w"] = float_or_null(power.avg_w);
  p["max_w"] = float_or_null(power.max_w);
  return p;
}

Json build_metrics_blob(const ResultInputs& in) {
  const SearchMeasures& m = in.measures;
  Json b = Json::object();
  b["version"] = v2::kMetricsBlobVersion;
  b["generator"] = "native-closed-loop";
  b["suite"] = std::string(v2::kSuite);
  b["profile"] = std::string(profile_name(in.profile));
  b["objective"] = objective_or_null(m.objective);

  Json workload = Json::object();
  workload["output_len_policy"] = in.sampled ? "sampled" : "fixed";
  workload["seed"] = v2::kSuiteSeed;
  b["workload"] = std::move(workload);

  Json slo = Json::object();
  slo["ttft_ms"] = v2::kSloTtftMs;
  slo["itl_ms"] = v2::kSloTpotMs;
  slo["good_fraction"] = v2::kSloGoodFraction;
  slo["version"] = std::string(v2::kSloVersion);
  b["slo"] = std::move(slo);

  b["max_parallel_requests"] = in.max_parallel;
  b["vram_peak_gb"] = float_or_null(in.vram_peak_gb);
  b["probe"] = in.probe ? probe_json(*in.probe) : Json(nullptr);

  Json ladder = Json::array();
  for (const auto& p : in.ladder) ladder.push_back(ladder_entry(p));
  b["ladder"] = std::move(ladder);

  Json failed = Json::array();
  for (const auto& f : m.failed_points) failed.push_back(failed_entry(f));
  b["failed_points"] = std::move(failed);

  // Null when no stop reason was given; the key itself stays.
  b["truncated"] = string_or_null(in.stop_reason);
  // From here on, a section without data is omitted instead of written as null; "solidity" is the
  // exception and is written for every result.
  if (m.capacity) b["capacity"] = capacity_json(*m.capacity);
  if (in.dominated) b["pruned"] = pruned_json(*in.dominated);
  // Either part is enough: attempts are still reported when no repeat values came of them, with
  // "values" null.
  if (m.repeat_values || !m.repeat_points.empty()) b["repeats"] = repeats_json(m);
  // Computed from the failed points as well as the ladder, since the ladder array alone does not
  // list those failures.
  b["solidity"] = solidity_json(compute_solidity(in.ladder, m.failed_points));
  if (in.disqualified_reason) b["disqualified_reason"] = std::string(*in.disqualified_reason);
  if (!in.env_warnings.empty()) {
    Json names = Json::array();
    for (auto w : in.env_warnings) names.push_back(std::string(w));
    b["env_warnings"] = std::move(names);
  }
  if (in.env_summary) b["env_quality"] = *in.env_summary;
  return b;
}

}  // namespace corvel
