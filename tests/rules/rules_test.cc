// The suite's rules as tables of cases, at their edges, and their words.
#include <cmath>

#include <gtest/gtest.h>

#include "rules/slo.h"

namespace corvel::rules {
namespace {

// request_good answers yes or no, so a missing figure is simply not good. slo_holds has a third
// answer, nullopt, for a bound that cannot be judged.
TEST(Slo, BoundsAreInclusiveAndMissingFiguresNeverPass) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    std::optional<double> ttft, tpot;
    bool good;
    std::optional<bool> holds;
  };
  // NaN and nullopt part ways here: a NaN figure is present and fails its bound, so slo_holds
  // gives false rather than nullopt.
  const Case cases[] = {
      {"well within", 120, 12, true, true},
      {"both exactly at their bounds", kSloTtftMs, kSloTpotMs, true, true},
      {"TTFT just over", 1000.001, 12, false, false},
      {"TPOT just over", 120, 50.001, false, false},
      {"no TTFT", std::nullopt, 12, false, std::nullopt},
      {"no TPOT (one-token answers)", 120, std::nullopt, false, std::nullopt},
      {"NaN TTFT", nan, 12, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_good(c.ttft, c.tpot), c.good) << c.label;
    EXPECT_EQ(slo_holds(c.ttft, c.tpot), c.holds) << c.label;
  }
}

TEST(Slo, BoundsInWords) {
  EXPECT_EQ(slo_bounds_text(), "p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms");
  // The argument replaces only the words naming the TTFT figure; the limits and the TPOT half stay
  // the same.
  EXPECT_EQ(slo_bounds_text("p99 TTFT from the intended send"),
            "p99 TTFT from the intended send <= 1000 ms and p99 TPOT <= 50 ms");
}

}  // namespace
}  // namespace corvel::rules
