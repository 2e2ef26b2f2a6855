/*
 * Pins the JSON that build_metrics_blob and columns_json produce for a benchmark run. The golden
 * tests compare whole strings, so a new key, a changed rounding or a key out of alphabetical order
 * fails them. OkRun supplies one successful run to both outputs and to the pruning test, which
 * adds a decision to it. The other tests start from empty or default inputs and fill in just the
 * part they examine, and the last one sends malformed metrics through the same calls.
 */
#include "reduce/blob.h"

#include <gtest/gtest.h>

#include "env_validity/env_validity.h"
#include "jsonval/write.h"
#include "ladder/capacity.h"
#include "ladder/summary.h"
#include "points.h"
#include "reduce/columns.h"

namespace corvel {
namespace {

using testing::failed;
using testing::point;

// A serving run of three points (one of them a bisection point) with a failed
// point, repeats, capacity and one environment warning.
struct OkRun {
  std::vector<LadderPoint> ladder = {
      point(1, 15,
            R"({"completed": 15, "good": 15, "mean_ttft_ms": 110.123, "mean_tpot_ms": 20.0,
                "median_itl_ms": 19.5, "output_throughput": 45.5, "p99_tpot_ms": 20.0,
                "p99_ttft_ms": 130.0, "request_goodput": 0.75})",
            210.5, 250.0),
      point(4, 100,
            R"({"completed": 98, "good": 97, "failure_counts": {"http_error": 2},
                "http_status_counts": {"503": 2}, "output_throughput": 160.0, "p99_tpot_ms": 30.0,
                "p99_ttft_ms": 400.0, "request_goodput": 2.5})",
            300.0, 333.3),
      point(3, 100, R"({"completed": 100, "output_throughput": 150.25})", std::nullopt, std::nullopt, true),
  };
  SearchMeasures measures;
  // The order of these members matters: they are initialised from top to bottom, so evidence must
  // stand before warnings, and both before env_summary, which is computed from them.
  EnvEvidence evidence{.short_stops = 2u, .cpu_physical_cores = 16u};
  std::vector<std::string_view> warnings = decide_env_warnings(evidence);
  Json env_summary = summarize_env_warnings(evidence, warnings);
  // The goldens expect these times with two decimals, 123.46 and 7.01. The second pins the way of
  // rounding: the double nearest 7.005 lies slightly below it, so exact decimal rounding would
  // give 7.0, while multiplying by 100 first gives 700.5, which rounds up.
  ProbeOutcome probe{ProbeResult{.ttft_ms = 123.456, .itl_ms = 7.005, .output_tokens = 32}, std::nullopt};

  OkRun() {
    measures.objective = Objective::serving;
    // This point is kept apart from the ladder, yet it still counts in the solidity figures and in
    // error_rate_max.
    measures.failed_points = {failed(8, 100)};
    // 2048 blocks of 16 tokens are 32768 kv_tokens; divided by the model length of 4096 they give
    // a kv_capacity of 8, and divided by 512 they give 64 seats_at_profile.
    measures.capacity = compute_kv_capacity({2048.0, 16.0, 4096.0}, 512.0);
    measures.repeat_values = std::vector<double>{3.0, 3.3};
    // Has no http_status_counts, so the blob shows null there, but an empty object for
    // failure_counts, which is given and empty.
    measures.repeat_points = {point(4, 100, R"({"completed": 100, "failure_counts": {}})")};
  }

  // A decision changes two inputs together: it is passed on as dominated and turns the stop
  // reason, written as truncated, from plateau into dominated.
  Json blob(const PruneDecision* decision = nullptr) const {
    return build_metrics_blob({.vram_peak_gb = 20.25,
                               .env_summary = &env_summary,
                               .ladder = ladder,
                               .env_warnings = warnings,
                               .measures = measures,
                               .probe = &probe,
                               .stop_reason = decision ? "dominated" : "plateau",
                               .disqualified_reason = std::nullopt,
                               .dominated = decision,
                               .max_parallel = 4,
                               .sampled = true,
                               .profile = LoadProfile::balanced});
  }
};

// Of the optional keys, capacity, env_warnings and repeats appear here, while pruned and
// disqualified_reason are left out rather than written as null. Ladder entries keep their metrics
// unrounded (mean_ttft_ms stays 110.123), name bisection only when it is true, and have a power
// object even when both its values are null. A failed point writes bisection even when it is
// false.
TEST(MetricsBlob, OkRunGolden) {
  // completion_integrity is completed over sent requests. The failed point counts as 100 sent and
  // none completed, and the repeats are left out: (15 + 98 + 100) / (15 + 100 + 100 + 100) = 213 /
  // 315 = 0.6762. The failed point's error rate is 1.0, although its failure_counts hold only
  // three failures.
  OkRun run;
  EXPECT_EQ(to_json(run.blob()),
            R"({"capacity":{"basis":"kv_blocks","inputs":{"block_size":16.0,"max_model_len":4096.0,)"
            R"("num_gpu_blocks":2048.0},"kv_capacity":8.0,"kv_tokens":32768.0,"seats_at_profile":64.0},)"
            R"("env_quality":{"clock_floor_mhz":null,"cpu_floor":4,"cpu_physical_cores":16,"min_sm_clock_mhz":null,)"
            R"("pcie_bandwidth_gbps":null,"pcie_min_gen":null,"pcie_min_width":null,"pcie_new_errors":null,)"
            R"("samples":0,"short_stop_requests":2,"thermal_throttled":false,)"
            R"("warnings":["output_length_not_imposed"]},)"
            R"("env_warnings":["output_length_not_imposed"],)"
            R"("failed_points":[{"bisection":false,"concurrency":8,"failure_counts":{"connection_failed":3},)"
            R"("http_status_counts":{},"num_prompts":100}],)"
            R"("generator":"native-closed-loop",)"
            R"("ladder":[{"concurrency":1,"num_prompts":15,"power":{"avg_w":210.5,"max_w":250.0},)"
            R"("result":{"completed":15,"good":15,"mean_tpot_ms":20.0,"mean_ttft_ms":110.123,"median_itl_ms":19.5,)"
            R"("output_throughput":45.5,"p99_tpot_ms":20.0,"p99_ttft_ms":130.0,"request_goodput":0.75}},)"
            R"({"concurrency":4,"num_prompts":100,"power":{"avg_w":300.0,"max_w":333.3},)"
            R"("result":{"completed":98,"failure_counts":{"http_error":2},"good":97,)"
            R"("http_status_counts":{"503":2},"output_throughput":160.0,"p99_tpot_ms":30.0,"p99_ttft_ms":400.0,)"
            R"("request_goodput":2.5}},)"
            R"({"bisection":true,"concurrency":3,"num_prompts":100,"power":{"avg_w":null,"max_w":null},)"
            R"("result":{"completed":100,"output_throughput":150.25}}],)"
            R"("max_parallel_requests":4,"objective":"serving",)"
            R"("probe":{"failure_reason":null,"itl_ms":7.01,"output_tokens":32,"timed_out":false,"ttft_ms":123.46},)"
            R"("profile":"balanced",)"
            R"("repeats":{"attempts":[{"completed":100,"concurrency":4,"failure_counts":{},)"
            R"("http_status_counts":null,"num_prompts":100}],"metric":"request_goodput","objective":"serving",)"
            R"("values":[3.0,3.3]},)"
            R"("slo":{"good_fraction":0.99,"itl_ms":50.0,"ttft_ms":1000.0,"version":"ttft1000-itl50-p99"},)"
            R"("solidity":{"completion_integrity":0.6762,"error_rate_by_concurrency":[{"concurrency":1,"error_rate":0.0},)"
            R"({"concurrency":4,"error_rate":0.02},{"concurrency":3,"error_rate":0.0},)"
            R"({"concurrency":8,"error_rate":1.0}]},)"
            R"("suite":"bench-v2","truncated":"plateau","version":6,"vram_peak_gb":20.25,)"
            R"("workload":{"output_len_policy":"sampled","seed":20260711}})");
}

// tokens_per_sec_single is 1000 / mean_tpot_ms at concurrency 1, so 1000 / 20.0 = 50.0, and not
// that point's output_throughput of 45.5. tokens_per_sec_multi is the highest output_throughput,
// 160.0 at concurrency 4. The same point sets c_slo_max, as its p99 values of 400 ms and 30 ms
// stay within the limits of 1000 ms and 50 ms.
TEST(ResultColumns, OkRunGolden) {
  // cv_primary is the sample standard deviation of the repeat values over their mean: 3.0 and 3.3
  // give 0.2121 / 3.15 = 0.0673. Dividing by n instead of n - 1 would give 0.0476. error_rate_max
  // is 1.0 because of the failed point; the ladder's own highest rate is 0.02.
  OkRun run;
  LadderSummary s = summarize_ladder(run.ladder, run.measures, 20.25);
  // The only large point reaches 97 % good requests: goodput 0.0 without a
  // concurrency. Peak power follows the peak-throughput point.
  EXPECT_EQ(to_json(columns_json(s, nullptr)),
            R"({"avg_power_w":300.0,"c_slo_max":4,"completion_integrity":0.6762,"cv_primary":0.0673,)"
            R"("e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":1.0,"goodput_concurrency":null,)"
            R"("goodput_rps":0.0,"incumbent_benchmark_id":null,"itl_p50_ms":19.5,"itl_p99_ms":null,)"
            R"("kv_capacity":8.0,"max_power_w":333.3,"pruned_bar_metric":null,"pruned_bar_value":null,)"
            R"("pruned_rung":null,"slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":160.0,)"
            R"("tokens_per_sec_single":50.0,"ttft_ms":110.12,"ttft_p50_ms":null,"ttft_p99_ms":130.0,)"
            R"("vram_peak_gb":20.25})");
}

// Runs one decision with and without an incumbent id. The negative id must come through unchanged,
// and a missing one must be written as null instead of dropping its key.
TEST(MetricsBlob, DominatedRunCarriesTheDecision) {
  OkRun run;
  struct Case {
    std::optional<int64_t> id;
    const char* pruned;
    const char* columns_tail;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"bar_metric":"itl_p50_ms","bar_value":20.0,"bound":22.5,"incumbent_benchmark_id":null,"rung":3})",
       R"("incumbent_benchmark_id":null,)"},
      {-42, R"({"bar_metric":"itl_p50_ms","bar_value":20.0,"bound":22.5,"incumbent_benchmark_id":-42,"rung":3})",
       R"("incumbent_benchmark_id":-42,)"},
  };
  for (const auto& c : cases) {
    // The outputs rename these fields: bar becomes bar_value and concurrency becomes rung.
    PruneDecision d{.incumbent_benchmark_id = c.id, .bar_metric = "itl_p50_ms", .bar = 20.0, .bound = 22.5,
                    .concurrency = 3};
    Json blob = run.blob(&d);
    EXPECT_EQ(to_json(blob["pruned"]), c.pruned);
    EXPECT_EQ(blob["truncated"], "dominated");

    // Substrings are enough here, since the golden test above already fixes the remaining columns
    // for this run. The trailing comma in each pattern makes the value match to its end.
    std::string columns = to_json(columns_json(summarize_ladder(run.ladder, run.measures, 20.25), &d));
    EXPECT_NE(columns.find(c.columns_tail), std::string::npos) << columns;
    EXPECT_NE(columns.find(R"("pruned_bar_metric":"itl_p50_ms","pruned_bar_value":20.0,"pruned_rung":3,)"),
              std::string::npos)
        << columns;
  }
}

// A run stopped before its first ladder point. Parts without data split into two kinds: capacity,
// repeats, env_warnings and pruned lose their keys, while objective, truncated and vram_peak_gb
// stay as null, and failed_points and ladder as empty lists.
TEST(MetricsBlob, DisqualifiedRunGolden) {
  const std::vector<LadderPoint> ladder;
  const std::vector<std::string_view> warnings;
  const SearchMeasures measures;  // fresh: no objective, whatever the job named
  const Json env = summarize_env_warnings({}, warnings);
  // This probe has a result, though a timed-out one, so output_tokens is written as 0 and not as
  // null.
  const ProbeOutcome probe{
      ProbeResult{.timed_out = true, .failure_reason = RequestFailureReason::first_token_timeout}, std::nullopt};
  Json blob = build_metrics_blob({.vram_peak_gb = std::nullopt,
                                  .env_summary = &env,
                                  .ladder = ladder,
                                  .env_warnings = warnings,
                                  .measures = measures,
                                  .probe = &probe,
                                  .stop_reason = std::nullopt,
                                  .disqualified_reason = "TTFT > 60000 ms exceeds the 60000 ms cap for profile "
                                                         "context_max",
                                  .dominated = nullptr,
                                  .max_parallel = 16,
                                  .sampled = false,
                                  .profile = LoadProfile::context_max});
  EXPECT_EQ(to_json(blob),
            R"({"disqualified_reason":"TTFT > 60000 ms exceeds the 60000 ms cap for profile context_max",)"
            R"("env_quality":{"clock_floor_mhz":null,"cpu_floor":4,"cpu_physical_cores":null,"min_sm_clock_mhz":null,)"
            R"("pcie_bandwidth_gbps":null,"pcie_min_gen":null,"pcie_min_width":null,"pcie_new_errors":null,)"
            R"("samples":0,"short_stop_requests":null,"thermal_throttled":false,"warnings":[]},)"
            R"("failed_points":[],"generator":"native-closed-loop","ladder":[],"max_parallel_requests":16,)"
            R"("objective":null,)"
            R"("probe":{"failure_reason":"first_token_timeout","itl_ms":null,"output_tokens":0,"timed_out":true,)"
            R"("ttft_ms":null},)"
            R"("profile":"context_max",)"
            R"("slo":{"good_fraction":0.99,"itl_ms":50.0,"ttft_ms":1000.0,"version":"ttft1000-itl50-p99"},)"
            R"("solidity":{"completion_integrity":null,"error_rate_by_concurrency":[]},)"
            R"("suite":"bench-v2","truncated":null,"version":6,"vram_peak_gb":null,)"
            R"("workload":{"output_len_policy":"fixed","seed":20260711}})");

  // With no points the error rate is null, not 0.0, so an unmeasured run cannot pass for one
  // without errors. The vram figure is the 11.5 handed to summarize_ladder; the blob above took
  // its own, absent value.
  EXPECT_EQ(to_json(columns_json(summarize_ladder(ladder, measures, 11.5), nullptr)),
            R"({"avg_power_w":null,"c_slo_max":null,"completion_integrity":null,"cv_primary":null,)"
            R"("e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":null,"goodput_concurrency":null,)"
            R"("goodput_rps":null,"incumbent_benchmark_id":null,"itl_p50_ms":null,"itl_p99_ms":null,)"
            R"("kv_capacity":null,"max_power_w":null,"pruned_bar_metric":null,"pruned_bar_value":null,)"
            R"("pruned_rung":null,"slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":null,)"
            R"("tokens_per_sec_single":null,"ttft_ms":null,"ttft_p50_ms":null,"ttft_p99_ms":null,)"
            R"("vram_peak_gb":11.5})");
}

// Separates three levels of absence: no outcome gives null for the whole probe, an outcome without
// a result gives an object whose result fields are null, and a result gives real values for
// timed_out and output_tokens even when they are false and 0.
TEST(MetricsBlob, ProbeObject) {
  struct Case {
    const char* label;
    std::optional<ProbeOutcome> outcome;
    const char* want;
  };
  // In the rounding case, the double nearest 1.005 lies just below it, and multiplying by 100
  // still gives less than 100.5, so 1.0 is expected, unlike the 7.005 of OkRun.
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"no result, with the request's reason",
       ProbeOutcome{std::nullopt, RequestFailureReason::connection_failed},
       R"({"failure_reason":"connection_failed","itl_ms":null,"output_tokens":null,"timed_out":null,"ttft_ms":null})"},
      {"no result, no reason", ProbeOutcome{},
       R"({"failure_reason":null,"itl_ms":null,"output_tokens":null,"timed_out":null,"ttft_ms":null})"},
      {"1.005 rounds down", ProbeOutcome{ProbeResult{.ttft_ms = 1.005, .output_tokens = 4}, std::nullopt},
       R"({"failure_reason":null,"itl_ms":null,"output_tokens":4,"timed_out":false,"ttft_ms":1.0})"},
      {"refused image input",
       ProbeOutcome{ProbeResult{.profile_unavailable = true, .failure_reason = RequestFailureReason::http_error},
                    std::nullopt},
       R"({"failure_reason":"http_error","itl_ms":null,"output_tokens":0,"timed_out":false,"ttft_ms":null})"},
  };
  const std::vector<LadderPoint> ladder;
  const std::vector<std::string_view> warnings;
  const SearchMeasures measures;
  for (const auto& c : cases) {
    Json blob = build_metrics_blob({.ladder = ladder,
                                    .env_warnings = warnings,
                                    .measures = measures,
                                    .probe = c.outcome ? &*c.outcome : nullptr});
    EXPECT_EQ(to_json(blob["probe"]), c.want) << c.label;
    // No env_summary was passed, and that removes the key instead of writing null.
    EXPECT_FALSE(blob.contains("env_quality")) << c.label;
  }
}

// Repeat points alone are enough to produce the object. Concurrency and num_prompts come from the
// point itself and survive, whereas the figures read from its metrics turn null because those are
// a string and not an object.
TEST(MetricsBlob, RepeatsObjectWithoutValuesOrObjective) {
  const std::vector<LadderPoint> ladder;
  const std::vector<std::string_view> warnings;
  SearchMeasures measures;
  measures.repeat_points = {point(2, 100, R"("not an object")")};
  Json blob = build_metrics_blob({.ladder = ladder, .env_warnings = warnings, .measures = measures});
  EXPECT_EQ(to_json(blob["repeats"]),
            R"({"attempts":[{"completed":null,"concurrency":2,"failure_counts":null,"http_status_counts":null,)"
            R"("num_prompts":100}],"metric":null,"objective":null,"values":null})");
}

// Metrics of every malformed kind yield nulls and absent figures, never an
// exception, through every analysis that reads them.
TEST(MetricsBlob, MalformedMetricsNeverThrow) {
  // The points fail in different ways: metrics that are a string, null or an array, a point with
  // zero prompts, a good count beyond the 64-bit integer range, negative counts, and text where a
  // number belongs.
  std::vector<LadderPoint> ladder = {
      point(1, 10, R"("just a string")", std::numeric_limits<double>::infinity(), -1.0),
      point(2, 0, "null"),
      point(3, 10, "[1, 2, 3]"),
      point(4, 100,
            R"({"completed": 1e308, "output_throughput": 1e308, "good": 100000000000000000000,
                "request_goodput": -1, "p99_ttft_ms": "fast", "p99_tpot_ms": 1, "mean_tpot_ms": -0.0,
                "failure_counts": "three", "short_stops": -4})"),
      point(8, 100, R"({"completed": 1.7e308, "good": -3, "p99_ttft_ms": null})"),
  };
  // Set on the parsed value because JSON text has no spelling for infinity. Index 4 is the point
  // at concurrency 8.
  ladder[4].metrics["request_goodput"] = std::numeric_limits<double>::infinity();
  const std::vector<std::string_view> warnings;
  SearchMeasures measures;
  measures.objective = Objective::efficiency;
  measures.repeat_points = ladder;
  measures.repeat_values = std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 1e308, -1e308};

  // Declared outside the macro, whose braces form a scope of their own, because the checks below
  // read them.
  LadderSummary s;
  Json blob, columns;
  ASSERT_NO_THROW({
    s = summarize_ladder(ladder, measures, std::numeric_limits<double>::quiet_NaN());
    columns = columns_json(s, nullptr);
    blob = build_metrics_blob({.vram_peak_gb = std::numeric_limits<double>::infinity(),
                               .ladder = ladder,
                               .env_warnings = warnings,
                               .measures = measures});
    (void)to_json(blob);
  });
  // 1e308 x 100 overflows: no figure rather than an infinite one.
  EXPECT_EQ(s.tokens_per_sec_multi, std::nullopt);
  // Neither the negative request_goodput nor the infinite one may be reported as a figure.
  EXPECT_EQ(s.goodput_rps, std::nullopt);
  EXPECT_EQ(s.c_slo_max, std::nullopt);
  EXPECT_EQ(s.cv_primary, std::nullopt);  // mean of 1e308 and -1e308 is 0
  // A completed count far above num_prompts gives a rate of 0.0, not a negative one. Points
  // without a usable completed count add no rate; had they counted as failed, the maximum would be
  // 1.0.
  EXPECT_EQ(s.error_rate_max, 0.0);
  EXPECT_EQ(s.completion_integrity, std::nullopt);  // the completed sum overflows
  EXPECT_EQ(columns["vram_peak_gb"], nullptr);
  // Only non-finite numbers are dropped: -1.0 is kept as it came, while the infinite average
  // beside it becomes null.
  EXPECT_EQ(columns["max_power_w"], -1.0);
  EXPECT_EQ(blob["vram_peak_gb"], nullptr);
  EXPECT_EQ(to_json(blob["ladder"][0]["power"]), R"({"avg_w":null,"max_w":-1.0})");
  // The NaN becomes null in its own place, so the list keeps its length and order.
  EXPECT_EQ(to_json(blob["repeats"]["values"]), "[null,1e308,-1e308]");
  EXPECT_EQ(to_json(blob["solidity"]["completion_integrity"]), "null");
}

}  // namespace
}  // namespace corvel
