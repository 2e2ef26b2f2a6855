/*
 * Pins down how measured points are judged: the latency bounds, which points may count for
 * goodput, the figure each objective is ranked by, and the error summary over a ladder. The tests
 * feed small JSON metrics, directly or through the point and failed helpers, and compare exact
 * results. Much of the coverage is about missing or mistyped figures, which must give no value, or
 * make a point ineligible, instead of being read as a number.
 */
#include "ladder/judgments.h"

#include <gtest/gtest.h>

#include "points.h"

namespace corvel {
namespace {

using testing::failed;
using testing::point;

TEST(SloHoldsAt, BoundsAreInclusiveAndNeedBothP99Figures) {
  struct Case {
    const char* metrics;
    std::optional<bool> want;
  };
  // The limits are 1000 ms to first token and 50 ms per token; the cases a millionth above them
  // show that nothing is rounded first. nullopt means it cannot be judged, which is different from
  // false. A negative figure still passes, as there is no lower bound.
  const Case cases[] = {
      {R"({"p99_ttft_ms": 1000, "p99_tpot_ms": 50})", true},
      {R"({"p99_ttft_ms": 1000.000001, "p99_tpot_ms": 50})", false},
      {R"({"p99_ttft_ms": 1000, "p99_tpot_ms": 50.000001})", false},
      // The per-token bound is tested on TPOT; a good ITL does not rescue it.
      {R"({"p99_ttft_ms": 400, "p99_tpot_ms": 60, "p99_itl_ms": 20})", false},
      {R"({"p99_ttft_ms": 400})", std::nullopt},
      {R"({"p99_ttft_ms": null, "p99_tpot_ms": 10})", std::nullopt},
      {R"({"p99_ttft_ms": "400", "p99_tpot_ms": 10})", std::nullopt},
      {R"({"p99_ttft_ms": -5, "p99_tpot_ms": 10})", true},
      {R"([1, 2])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(slo_holds_at(Json::parse(c.metrics)), c.want) << c.metrics;
}

TEST(GoodputEligible, NeedsEnoughTrustedPrompts) {
  struct Case {
    uint32_t concurrency;
    uint32_t num_prompts;
    const char* metrics;
    bool want;
  };
  // Each refused case breaks one condition: concurrency of at least 2, at least 100 prompts, at
  // least 99 % of them good, and a numeric goodput. 990 of 1000 is just enough and 989 is not.
  // `good` must also be an integer from 0 to the number of prompts.
  const Case cases[] = {
      {2, 1000, R"({"good": 990, "request_goodput": 3.5})", true},  // exactly 0.99
      {2, 1000, R"({"good": 989, "request_goodput": 3.5})", false},
      {1, 1000, R"({"good": 1000, "request_goodput": 3.5})", false},
      {2, 99, R"({"good": 99, "request_goodput": 3.5})", false},
      {2, 100, R"({"good": 100, "request_goodput": 3.5})", true},
      {2, 100, R"({"good": 100.0, "request_goodput": 3.5})", false},  // good as a float
      {2, 100, R"({"good": -1, "request_goodput": 3.5})", false},
      {2, 100, R"({"good": 101, "request_goodput": 3.5})", false},
      {2, 100, R"({"good": 100, "request_goodput": null})", false},
      {2, 100, R"({"good": 100})", false},
      {2, 100, R"({"good": "100", "request_goodput": 3.5})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(goodput_eligible(point(c.concurrency, c.num_prompts, c.metrics)), c.want)
        << c.concurrency << " " << c.num_prompts << " " << c.metrics;
}

TEST(PointThroughput, FallsBackToTotalTokenThroughput) {
  // With both figures present, the output figure is the one returned, 10 and not 20.
  EXPECT_EQ(point_throughput(Json::parse(R"({"output_throughput": 10, "total_token_throughput": 20})")), 10.0);
  // total_token_throughput is the same figure under an older name, never a stand-in.
  EXPECT_EQ(point_throughput(Json::parse(R"({"output_throughput": null, "total_token_throughput": 512.5})")),
            std::nullopt);
  EXPECT_EQ(point_throughput(Json::parse(R"({"output_throughput": "x"})")), std::nullopt);
}

TEST(PrimaryMetricValue, FollowsTheObjectivesField) {
  // The four values all differ, so reading the wrong field for an objective cannot pass.
  const Json m = Json::parse(
      R"({"median_itl_ms": 12.5, "median_e2el_ms": 900, "request_goodput": 4, "output_throughput": 600})");
  struct Case {
    Objective objective;
    PointPower power;
    std::optional<double> want;
  };
  // Efficiency divides output throughput by the first power figure: 600 / 300 = 2. The second,
  // 350, would give about 1.71 and does not stand in when the first is absent. Zero power gives no
  // value instead of a division by zero.
  const Case cases[] = {
      {Objective::interactive, {}, 12.5},
      {Objective::single_shot, {}, 900.0},
      {Objective::serving, {}, 4.0},
      {Objective::throughput, {}, 600.0},
      {Objective::efficiency, {300.0, 350.0}, 2.0},
      {Objective::efficiency, {std::nullopt, 350.0}, std::nullopt},
      {Objective::efficiency, {0.0, 350.0}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(primary_metric_value(c.objective, m, c.power), c.want) << objective_name(c.objective);
  // A metrics object without the objective's field gives no value, not 0.
  EXPECT_EQ(primary_metric_value(Objective::interactive, Json::object(), {}), std::nullopt);
}

// With no points the rates are absent; a 0 here would read as a run without errors.
TEST(ComputeSolidity, EmptyInputsGiveNothing) {
  Solidity s = compute_solidity({}, {});
  EXPECT_EQ(s.max_error_rate, std::nullopt);
  EXPECT_EQ(s.completion_integrity, std::nullopt);
  EXPECT_TRUE(s.error_rate_by_concurrency.empty());
}

TEST(ComputeSolidity, CountsLadderThenFailedPoints) {
  // 97 of 100 completed is an error rate of 0.03. The failed point counts as rate 1 and adds its
  // 50 prompts but no completions, hence 97 / 150 for the integrity.
  Solidity s = compute_solidity({point(4, 100, R"({"completed": 97})")}, {failed(8, 50)});
  using Rates = std::vector<std::pair<uint32_t, double>>;
  EXPECT_EQ(s.error_rate_by_concurrency, (Rates{{4, 0.03}, {8, 1.0}}));
  EXPECT_EQ(s.max_error_rate, 1.0);
  EXPECT_DOUBLE_EQ(*s.completion_integrity, 97.0 / 150.0);
}

TEST(ComputeSolidity, SkipsUncountablePointsAndClampsOvercompletion) {
  // Three ladder points drop out: a null count, zero prompts, and a count given as a string. The
  // failed point with zero prompts drops out too, so only concurrency 4 is left.
  Solidity s = compute_solidity(
      {
          point(1, 10, R"({"completed": null})"),
          point(2, 0, R"({"completed": 0})"),
          point(3, 10, R"({"completed": "10"})"),
          point(4, 10, R"({"completed": 12})"),  // more than asked: rate 0, full count
      },
      {failed(8, 0)});
  using Rates = std::vector<std::pair<uint32_t, double>>;
  EXPECT_EQ(s.error_rate_by_concurrency, (Rates{{4, 0.0}}));
  EXPECT_EQ(s.max_error_rate, 0.0);
  // Only the error rate is clamped; the integrity keeps 12 / 10 = 1.2. Skipped points must leave
  // the prompt total as well: counting their 20 prompts would give 12 / 30 = 0.4.
  EXPECT_EQ(s.completion_integrity, 1.2);
}

}  // namespace
}  // namespace corvel
