/*
 * Pins the arithmetic behind a load ladder: the expected seconds per request, the prompts sent at
 * one concurrency, the next concurrency to try between a pass and a failure, and the one to
 * repeat. Each test walks a table of inputs and wanted results through one free function, so the
 * tests share no state and can run in any order. In the last two tables an empty wanted value
 * means there is nothing to run.
 */
#include "ladder/search.h"

#include <gtest/gtest.h>

#include "points.h"

namespace corvel {
namespace {

using testing::point;

// The estimate is the time to first token plus the token budget times the inter-token time:
// prefill_heavy gives 1.0 + 128 * 0.010 = 2.28 s. Decode_heavy reaches 5 + 1024 * 0.7 = 721.8 s
// and is cut to 600. A missing or timed-out probe gives 10 s.
TEST(EstimateRequestSeconds, FromProbeTimings) {
  struct Case {
    LoadProfile profile;
    std::optional<ProbeResult> probe;
    double want;
  };
  const Case cases[] = {
      {LoadProfile::balanced, std::nullopt, 10.0},
      {LoadProfile::balanced, ProbeResult{.timed_out = true}, 10.0},
      {LoadProfile::balanced, ProbeResult{.ttft_ms = 200.0}, 7.88},  // 256 tokens at 30 ms
      {LoadProfile::prefill_heavy, ProbeResult{.ttft_ms = 1000.0, .itl_ms = 10.0}, 2.28},
      {LoadProfile::decode_heavy, ProbeResult{.ttft_ms = 5000.0, .itl_ms = 700.0}, 600.0},
      {LoadProfile::vision, ProbeResult{.ttft_ms = 50.0, .itl_ms = 1.0}, 1.0},
  };
  for (const auto& c : cases) {
    // The function takes a pointer, so a case without a probe passes null.
    double got = estimate_request_seconds(c.profile, c.probe ? &*c.probe : nullptr);
    EXPECT_DOUBLE_EQ(got, c.want) << profile_name(c.profile);
  }
}

// The count is concurrency * target / request seconds, rounded up, then raised to a floor and cut
// to the cap last. 16 * 75 / 4.2 = 285.7 gives 286; 64 * 75 / 1 = 4800 ends at the cap of 1000, or
// at 2000 with no cap.
TEST(PromptsForPoint, FloorsCapsAndSaturation) {
  struct Case {
    uint32_t concurrency;
    std::optional<uint32_t> cap;
    double request_seconds;
    double target;
    uint32_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {16, 1000, 4.2, 75.0, 286},
      {1, 1000, 8.0, 75.0, 15},  // 10 raised to the c1 floor
      {1, 1000, 10.0, 75.0, 15},
      {2, 1000, 10.0, 75.0, 100},  // 15 raised to the goodput floor
      {64, 1000, 1.0, 75.0, 1000},
      {64, std::nullopt, 1.0, 75.0, 2000},
      {4, 0, 1.0, 75.0, 1},     // a cap of 0 still sends one request
      {4, 50, 1.0, 75.0, 50},   // the cap wins over the floor
      {1, 1000, 0.05, 1.0, 15}, // 0.05 s counts as 0.1 s: ceil(10) -> floor 15
      {8, 1000, 0.05, 3.0, 240},
      {8, 1000, nan, 3.0, 240},  // NaN request time counts as the 0.1 s floor
      {8, 1000, 1.0, nan, 100},
      {8, 1000, 1.0, 1e300, 1000},
      {8, 1000, 1.0, -75.0, 100},
  };
  // value_or(-1) converts to uint32_t, so a case without a cap prints 4294967295.
  for (const auto& c : cases)
    EXPECT_EQ(prompts_for_point(c.concurrency, c.cap, c.request_seconds, c.target), c.want)
        << c.concurrency << " " << c.cap.value_or(-1) << " " << c.request_seconds << " " << c.target;
}

// The gap runs from the highest pass to the lowest failure above it. The midpoint must be computed
// as low + (high - low) / 2: in the last row the plain sum, 8294967295, does not fit 32 bits.
TEST(NextBisectionConcurrency, MidpointOfThePassFailGap) {
  struct Case {
    const char* label;
    std::vector<SloPoint> points;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"16 holds, 32 fails", {{16, true}, {32, false}}, 24},
      {"lowest failure above", {{16, true}, {24, false}, {32, false}}, 20},
      {"adjacent", {{16, true}, {17, false}}, std::nullopt},
      {"failure below pass", {{8, true}, {16, true}, {12, false}}, std::nullopt},
      {"midpoint measured", {{16, true}, {24, std::nullopt}, {32, false}}, std::nullopt},
      {"nothing holds", {{1, false}, {4, false}}, std::nullopt},
      {"nothing fails", {{1, true}, {4, true}}, std::nullopt},
      {"no verdicts", {{1, std::nullopt}, {4, std::nullopt}}, std::nullopt},
      {"odd gap rounds down", {{1, true}, {4, false}}, 2},
      {"no overflow", {{4000000000u, true}, {4294967295u, false}}, 4147483647u},
  };
  for (const auto& c : cases) EXPECT_EQ(next_bisection_concurrency(c.points), c.want) << c.label;
}

TEST(RepeatConcurrency, PicksTheObjectivesPoint) {
  // The order is deliberately not by concurrency: 8 and 4 tie at 400, and 8 wins because it comes
  // first. The point at 16 has a null output_throughput, so its 9000 total must not count.
  const std::vector<LadderPoint> ladder = {
      point(1, 15, R"({"output_throughput": 50})"),
      point(8, 100, R"({"output_throughput": 400})"),
      point(4, 100, R"({"output_throughput": 400, "total_token_throughput": 900})"),
      point(16, 100, R"({"output_throughput": null, "total_token_throughput": 9000})"),
  };
  const std::vector<LadderPoint> no_c1 = {point(8, 100, R"({})")};
  struct Case {
    Objective objective;
    const std::vector<LadderPoint>* ladder;
    std::optional<uint32_t> goodput_c;
    std::optional<uint32_t> want;
  };
  const std::vector<LadderPoint> empty;
  const Case cases[] = {
      {Objective::interactive, &ladder, std::nullopt, 1},
      {Objective::single_shot, &no_c1, std::nullopt, std::nullopt},
      {Objective::serving, &ladder, 12, 12},
      {Objective::serving, &ladder, std::nullopt, 8},  // falls back to saturation
      {Objective::throughput, &ladder, 12, 8},          // earlier wins the tie
      {Objective::efficiency, &ladder, std::nullopt, 8},
      {Objective::efficiency, &no_c1, std::nullopt, std::nullopt},
      {Objective::serving, &empty, 12, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repeat_concurrency(c.objective, *c.ladder, c.goodput_c), c.want) << objective_name(c.objective);
}

}  // namespace
}  // namespace corvel
