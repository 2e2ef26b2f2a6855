// What the engine's gauges add to a point's end line: its figures, and the
// explanation of the bound that broke, judged as the line judges it.
#include <gtest/gtest.h>

#include "live/wording.h"

namespace corvel::live {
namespace {

// The figures are Json rather than double so that a case can pass nullptr for a percentile the
// point doesn't have.
LadderPoint closed(Json ttft, Json tpot) {
  return LadderPoint{.metrics = Json{{"completed", 600}, {"p99_ttft_ms", ttft}, {"p99_tpot_ms", tpot}}};
}

// `holds` is set by the caller and not worked out from the two figures, so a case can pair fast
// latencies with a missed SLO.
RatePoint rate(double ttft, double tpot, bool holds) {
  RatePoint r;
  r.response_ttft_ms.p99 = ttft;
  r.tpot_ms.p99 = tpot;
  r.slo_holds = holds;
  return r;
}

TEST(EngineEndText, BoundsAsTheEndLineJudgesThem) {
  struct Case {
    const char* label;
    rules::BrokenBounds got;
    bool ttft, other;
  };
  // Each closed-loop case moves one figure at a time: TTFT 412 to 1412, or TPOT 31 to 57, so only
  // the matching flag may rise. Null figures must count as no broken bound. For rate points
  // `slo_holds` matters too: at the same 300 and 20 ms, `other` is expected only when it is false.
  const Case cases[] = {
      {"closed loop holds", broken_bounds(closed(412, 31)), false, false},
      {"closed loop TTFT", broken_bounds(closed(1412, 31)), true, false},
      {"closed loop TPOT", broken_bounds(closed(412, 57)), false, true},
      {"closed loop without figures", broken_bounds(closed(nullptr, nullptr)), false, false},
      {"rate point TTFT from the intended send", broken_bounds(rate(1500, 20, false)), true, false},
      {"rate point fast but too many failed", broken_bounds(rate(300, 20, false)), false, true},
      {"rate point holds", broken_bounds(rate(300, 20, true)), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.ttft, c.ttft) << c.label;
    EXPECT_EQ(c.got.other, c.other) << c.label;
  }
}

TEST(EngineEndText, FiguresThenTheExplanations) {
  // KV usage is a fraction here and a percentage in the text: 1.0 becomes "KV 100 %".
  const rules::EngineFigures saturated_and_full{.max_waiting = 96, .max_kv_usage = 1.0, .preemptions = 41,
                                                .waiting_share = 0.9};
  EXPECT_EQ(engine_end_text(saturated_and_full, {.ttft = true}),
            " \u00b7 engine: up to 96 waiting, KV 100 %, 41 preemptions \u00b7 the engine was saturated: requests "
            "waited in its queue; the KV cache was full: requests were evicted and recomputed");
  EXPECT_EQ(engine_end_text(saturated_and_full, {}), " \u00b7 engine: up to 96 waiting, KV 100 %, 41 preemptions")
      << "a point that holds needs no explanation";
  // KV usage and preemptions are left unset, so their parts drop out of the text, while a waiting
  // count of 0 is a real reading and is still printed.
  const rules::EngineFigures idle{.max_waiting = 0, .waiting_share = 0};
  EXPECT_EQ(engine_end_text(idle, {.ttft = true}),
            " \u00b7 engine: up to 0 waiting \u00b7 the engine's queue stayed empty: look at prefill cost, the network "
            "or the client")
      << "no distortion warning to point to";
  EXPECT_EQ(engine_end_text(idle, {.ttft = true}, true),
            " \u00b7 engine: up to 0 waiting \u00b7 the engine's queue stayed empty: look at prefill cost, the network "
            "or the client (see the distortion warnings)");
  EXPECT_EQ(engine_end_text(std::nullopt, {.ttft = true}), "") << "no scrape: the line stays as it was";
  EXPECT_EQ(engine_end_text(rules::EngineFigures{.scrapes = 3}, {.ttft = true}), "") << "nothing published";
}

TEST(EnergyText, TokensPerJouleWhereBothFiguresAreKnown) {
  // The three rows pin rounding to three significant digits at different magnitudes: 1893 / 212 =
  // 8.929 gives 8.93, 41200 / 100 gives 412, and 95 / 212 = 0.4481 gives 0.448.
  EXPECT_EQ(energy_text(1893, 212), " \u00b7 8.93 tok/J");
  EXPECT_EQ(energy_text(41200, 100), " \u00b7 412 tok/J");
  EXPECT_EQ(energy_text(95, 212), " \u00b7 0.448 tok/J");
  EXPECT_EQ(energy_text(1893, std::nullopt), "");
  EXPECT_EQ(energy_text(1893, 0), "") << "no draw measured is no figure";
  EXPECT_EQ(energy_text(std::nullopt, 212), "");
  EXPECT_EQ(efficient_point_line({"ladder c=16", 8.93, 1893, 212}),
            "[bench] most efficient point within the SLO: ladder c=16, 8.93 output tok/J (1893 tok/s at 212 W)");
}

}  // namespace
}  // namespace corvel::live
