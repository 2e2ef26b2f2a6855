/*
 * Pins how a whole ladder folds into one flat summary. Measured points come in as a list, while
 * failed points, repeat values and the KV capacity come in through SearchMeasures, and the VRAM
 * peak is passed on its own. Different figures draw on different points: the first one at
 * concurrency 1, the one with peak throughput, the best trusted one, or the whole ladder. A figure
 * without data stays empty, which is distinct from zero, and the tests compare the rounded values
 * exactly.
 */
#include "ladder/summary.h"

#include <gtest/gtest.h>

#include "points.h"

namespace corvel {
namespace {

using testing::failed;
using testing::point;

TEST(SummarizeLadder, EmptyLadderHasOnlyVramAndSloVersion) {
  LadderSummary s = summarize_ladder({}, SearchMeasures{}, 12.5);
  EXPECT_EQ(s.vram_peak_gb, 12.5);
  EXPECT_EQ(s.slo_version, "ttft1000-itl50-p99");
  // An optional is true when it holds a value, even 0.0, so this line checks that the figures are
  // absent and not merely zero.
  EXPECT_FALSE(s.ttft_ms || s.tokens_per_sec_single || s.tokens_per_sec_multi || s.goodput_rps ||
               s.goodput_concurrency || s.avg_power_w || s.max_power_w || s.c_slo_max || s.kv_capacity ||
               s.cv_primary || s.error_rate_max || s.completion_integrity);
}

// The point at concurrency 1 is found by its value, not its position, and the later one with 999
// is ignored. Latencies are rounded to two decimals, 123.456 to 123.46, and a string such as "n/a"
// leaves its field empty.
TEST(SummarizeLadder, SingleStreamFiguresComeFromTheFirstC1Point) {
  const std::vector<LadderPoint> ladder = {
      point(4, 100, R"({"mean_ttft_ms": 1})"),
      point(1, 15,
            R"({"mean_ttft_ms": 123.456, "mean_tpot_ms": 20, "output_throughput": 45,
                "median_ttft_ms": 120.004, "p99_ttft_ms": 130.006, "median_itl_ms": 19.5,
                "p99_itl_ms": 25.0, "median_e2el_ms": 5000, "p99_e2el_ms": "n/a"})"),
      point(1, 15, R"({"mean_ttft_ms": 999})"),
  };
  LadderSummary s = summarize_ladder(ladder, SearchMeasures{}, std::nullopt);
  EXPECT_EQ(s.ttft_ms, 123.46);
  // Speed comes from the mean time per token, 1000 / 20 = 50, and not from the measured throughput
  // of 45.
  EXPECT_EQ(s.tokens_per_sec_single, 50.0);
  EXPECT_EQ(s.ttft_p50_ms, 120.0);
  EXPECT_EQ(s.ttft_p99_ms, 130.01);
  EXPECT_EQ(s.itl_p50_ms, 19.5);
  EXPECT_EQ(s.itl_p99_ms, 25.0);
  EXPECT_EQ(s.e2e_p50_ms, 5000.0);
  EXPECT_EQ(s.e2e_p99_ms, std::nullopt);
}

// A time per token that is zero, negative or missing cannot be inverted, so output_throughput is
// used and rounded, 41.237 to 41.24.
TEST(SummarizeLadder, SingleStreamSpeedFallsBackToThroughput) {
  const char* cases[] = {
      R"({"mean_tpot_ms": 0, "output_throughput": 41.237})",
      R"({"mean_tpot_ms": -3, "output_throughput": 41.237})",
      R"({"output_throughput": 41.237})",
  };
  for (const char* m : cases)
    EXPECT_EQ(summarize_ladder({point(1, 15, m)}, SearchMeasures{}, std::nullopt).tokens_per_sec_single, 41.24) << m;
}

// The average power belongs to the point with peak throughput, here the first of the two at
// 900.125. The maximum power is taken over the ladder, so 410.5 comes from a different point.
TEST(SummarizeLadder, PeakThroughputAndPower) {
  const std::vector<LadderPoint> ladder = {
      point(1, 15, R"({"output_throughput": 512.3})", 200.0, 250.0),
      point(2, 100, R"({"output_throughput": 900.125})", 300.0, 320.0),
      point(4, 100, R"({"output_throughput": 900.125})", 310.0, 410.5),  // tie: first wins
      point(8, 100, R"({"output_throughput": null})", std::nullopt, std::nullopt),
  };
  LadderSummary s = summarize_ladder(ladder, SearchMeasures{}, std::nullopt);
  // 900.125 is exact in binary, so this row fixes the rounding of halves: up to 900.13, where
  // half-to-even would give 900.12.
  EXPECT_EQ(s.tokens_per_sec_multi, 900.13);
  EXPECT_EQ(s.avg_power_w, 300.0);
  EXPECT_EQ(s.max_power_w, 410.5);
}

// Zero and empty mean different things. A point large enough to judge that failed, or whose
// goodput is not trusted, reports 0.0 with no concurrency; if no such point exists, both stay
// empty. Trust needs 99% good, so 98 of 100 falls short and its 9.0 loses to a trusted 3.0.
TEST(SummarizeLadder, GoodputRule) {
  const std::string trusted = R"({"good": 100, "request_goodput": 2.345})";
  const std::string untrusted = R"({"good": 98, "request_goodput": 9.0})";
  struct Case {
    const char* label;
    std::vector<LadderPoint> ladder;
    std::vector<FailedPoint> failed;
    std::optional<double> rps;
    std::optional<uint32_t> concurrency;
  };
  const Case cases[] = {
      {"best trusted point",
       {point(2, 100, trusted), point(4, 100, R"({"good": 100, "request_goodput": 3.0})"), point(8, 100, untrusted)},
       {},
       3.0,
       4},
      {"trusted ties keep the first", {point(2, 100, trusted), point(4, 100, trusted)}, {}, 2.35, 2},
      {"large but untrusted points report zero", {point(2, 100, untrusted)}, {}, 0.0, std::nullopt},
      {"untrusted point without a goodput figure", {point(2, 100, R"({"good": 98})")}, {}, std::nullopt,
       std::nullopt},
      {"only c1 points", {point(1, 100, trusted)}, {}, std::nullopt, std::nullopt},
      {"large failed point reports zero", {point(1, 15, trusted)}, {failed(4, 100)}, 0.0, std::nullopt},
      {"small failed point", {}, {failed(4, 99)}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Failed points travel in the measures, not in the ladder, and a fresh object per case keeps
    // one row's failures out of the next.
    SearchMeasures m;
    m.failed_points = c.failed;
    LadderSummary s = summarize_ladder(c.ladder, m, std::nullopt);
    EXPECT_EQ(s.goodput_rps, c.rps) << c.label;
    EXPECT_EQ(s.goodput_concurrency, c.concurrency) << c.label;
  }
}

// The result is the largest concurrency that holds, whatever the order of the points. If verdicts
// exist but all are failures it is 0; if no point has a verdict, as when p99_tpot_ms is missing,
// it is empty.
TEST(SummarizeLadder, HighestConcurrencyHoldingTheSlo) {
  const std::string holds = R"({"p99_ttft_ms": 500, "p99_tpot_ms": 20})";
  const std::string breaks = R"({"p99_ttft_ms": 1500, "p99_tpot_ms": 20})";
  const std::string unknown = R"({"p99_ttft_ms": 500})";
  struct Case {
    const char* label;
    std::vector<LadderPoint> ladder;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"highest holding, not the last", {point(1, 15, holds), point(16, 100, breaks), point(8, 100, holds)}, 8},
      {"all break", {point(1, 15, breaks), point(2, 100, breaks)}, 0},
      {"no verdicts", {point(1, 15, unknown), point(2, 100, unknown)}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_ladder(c.ladder, SearchMeasures{}, std::nullopt).c_slo_max, c.want) << c.label;
}

// The spread divides by n - 1: for 100, 110, 90 the variance is 200 / 2 = 100, so 10 / 100 = 0.1,
// where dividing by n would give 0.0816. Non-finite values are dropped before counting, and at
// least two must remain. The result is rounded to four decimals.
TEST(CoefficientOfVariation, SampleSpreadOverMean) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{100, 110, 90}, 0.1},
      {{5, 5}, 0.0},
      {{-100, -110, -90}, 0.1},  // absolute value
      {{1, -1}, std::nullopt},   // mean 0
      {{42}, std::nullopt},
      {{42, inf}, std::nullopt},  // one finite value left
      {{1, 2, 4}, 0.6547},
  };
  for (const auto& c : cases) EXPECT_EQ(coefficient_of_variation(c.values), c.want) << c.values.size();
}

// The failed point is joined with the ladder before the ratios are taken: 97 / (100 + 50) =
// 0.64667, rounded to 0.6467, and the worst error rate is its 1.0.
TEST(SummarizeLadder, MeasuresFeedCapacityRepeatsAndSolidity) {
  SearchMeasures m;
  m.capacity = KvCapacity{.kv_capacity = 8.0};
  m.repeat_values = std::vector<double>{100, 110, 90};
  m.failed_points = {failed(8, 50)};
  LadderSummary s = summarize_ladder({point(4, 100, R"({"completed": 97})")}, m, std::nullopt);
  EXPECT_EQ(s.kv_capacity, 8.0);
  EXPECT_EQ(s.cv_primary, 0.1);
  EXPECT_EQ(s.error_rate_max, 1.0);
  EXPECT_EQ(s.completion_integrity, 0.6467);
}

}  // namespace
}  // namespace corvel
