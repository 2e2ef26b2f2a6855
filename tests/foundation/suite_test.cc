/*
 * Pins the plan of concurrency levels and the published constants of the suite. One pair of
 * functions lists the levels for a given ceiling, in ascending order and in the order they are to
 * be run. The constants are compared as one text, so a changed value, key or number format shows
 * up as a failure.
 */
#include <gtest/gtest.h>

#include "suite/v2.h"

namespace corvel::suite::v2 {
namespace {

TEST(LadderPlanTest, Table) {
  struct Case { uint32_t max; std::vector<uint32_t> all, order; };
  // The levels are the powers of two up to the ceiling, plus the ceiling itself when it is not one
  // of them; 0 is treated as 1. The running order takes 1, then the ceiling, then the rest
  // ascending. For 5 the levels 1, 2, 4, 5 are run as 1, 5, 2, 4.
  const Case cases[] = {
      {0, {1}, {1}},
      {1, {1}, {1}},
      {2, {1, 2}, {1, 2}},
      {3, {1, 2, 3}, {1, 3, 2}},
      {4, {1, 2, 4}, {1, 4, 2}},
      {5, {1, 2, 4, 5}, {1, 5, 2, 4}},
      {64, {1, 2, 4, 8, 16, 32, 64}, {1, 64, 2, 4, 8, 16, 32}},
      {100, {1, 2, 4, 8, 16, 32, 64, 100}, {1, 100, 2, 4, 8, 16, 32, 64}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ladder_concurrencies(c.max), c.all) << c.max;
    EXPECT_EQ(progressive_order(c.max), c.order) << c.max;
  }
}

// The largest ceiling: 32 powers of two up to 2^31, then the ceiling, no overflow.
TEST(LadderPlanTest, LargestCeiling) {
  // Doubling 2^31 in 32 bits wraps to 0, so a loop that only compared the next power with this
  // ceiling would not end.
  std::vector<uint32_t> all = ladder_concurrencies(4294967295u);
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(all[31], 1u << 31);
  EXPECT_EQ(all[32], 4294967295u);
  std::vector<uint32_t> order = progressive_order(4294967295u);
  EXPECT_EQ(order.size(), 33u);
  // The ceiling still comes second, and the equal sizes show that it is moved, not repeated.
  EXPECT_EQ(order[1], 4294967295u);
}

// The constants document, byte for byte: sorted keys at every level, floats with a fraction.
TEST(ConstantsTest, Document) {
  // Object keys are sorted, but the env_warnings array keeps its own order. Some entries depend on
  // each other: the four tables keyed by objective share the same five names, higher_is_better is
  // false for the two whose bar metric is a latency, and slo_version repeats the numbers held in
  // slo. Counts such as 2000 print without a fraction, while limits such as 500.0 keep theirs.
  const char* expected = R"({
  "bar_metric": {
    "efficiency": "tps_per_watt",
    "interactive": "itl_p50_ms",
    "serving": "goodput_rps",
    "single_shot": "e2e_p50_ms",
    "throughput": "tokens_per_sec_multi"
  },
  "bench_repeats": 3,
  "capacity_metric_cache_info": "vllm:cache_config_info",
  "corpus_conversations": 1000,
  "disqualification_caps": {
    "balanced": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "context_max": {
      "itl_ms": 500.0,
      "ttft_ms": 60000.0
    },
    "decode_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "prefill_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    },
    "vision": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    }
  },
  "env_warnings": [
    "thermal_throttle",
    "clock_below_bucket",
    "cpu_below_floor",
    "pcie_errors",
    "pcie_bandwidth_low",
    "output_length_not_imposed"
  ],
  "higher_is_better": {
    "efficiency": true,
    "interactive": false,
    "serving": true,
    "single_shot": false,
    "throughput": true
  },
  "ladder_plateau_gain": 0.05,
  "ladder_point_target_seconds": 75.0,
  "max_prompts_per_point": 2000,
  "metrics_blob_version": 6,
  "min_output_tokens": 16,
  "min_prompts_c1": 15,
  "min_prompts_goodput_point": 100,
  "objective_primary": {
    "efficiency": {
      "field": "output_throughput",
      "per_watt": true,
      "point": "saturation"
    },
    "interactive": {
      "field": "median_itl_ms",
      "per_watt": false,
      "point": "c1"
    },
    "serving": {
      "field": "request_goodput",
      "per_watt": false,
      "point": "goodput"
    },
    "single_shot": {
      "field": "median_e2el_ms",
      "per_watt": false,
      "point": "c1"
    },
    "throughput": {
      "field": "output_throughput",
      "per_watt": false,
      "point": "saturation"
    }
  },
  "output_len_policy": {
    "efficiency": "fixed",
    "interactive": "fixed",
    "serving": "sampled",
    "single_shot": "fixed",
    "throughput": "fixed"
  },
  "output_len_sigma": 0.6,
  "pruning_margin": 0.1,
  "sharegpt_max_total_tokens": 2048,
  "slo": {
    "good_fraction": 0.99,
    "itl_ms": 50.0,
    "ttft_ms": 1000.0
  },
  "slo_bisection_max_steps": 3,
  "slo_version": "ttft1000-itl50-p99",
  "suite": "bench-v2",
  "suite_seed": 20260711
})";
  // The match is exact to the end, so the document carries no trailing newline.
  EXPECT_EQ(constants_json(), expected);
}

}  // namespace
}  // namespace corvel::suite::v2
