// Planning a replay: each line's instant after the clock starts, the rate the
// instants make, and a line the engine cannot take refused before any of it.
#include <cmath>

#include <gtest/gtest.h>

#include "trace/replay.h"
#include "trace_of.h"

namespace corvel {
namespace {

TraceSpec loaded(std::string_view text, double speedup) {
  TraceSpec s;
  s.path = "trace.jsonl";
  s.speedup = speedup;
  s.block_tokens = 10;
  s.lines = std::make_shared<const Trace>(trace_of(text));
  return s;
}

constexpr std::string_view kThree =
    R"({"timestamp":1000,"input_length":20,"output_length":5,"hash_ids":[1,2]})"
    "\n"
    R"({"timestamp":1500,"input_length":25,"output_length":5,"hash_ids":[1,2,3]})"
    "\n"
    R"({"timestamp":3000,"input_length":10,"output_length":90,"hash_ids":[4]})";

// Instants count from the first line and shrink with the speedup; the rate is
// the intervals over the span; the reusable tokens are the reader's.
TEST(TraceReplayPlan, InstantsRateAndReuse) {
  const TraceSpec spec = loaded(kThree, 2.0);
  Result<TraceReplay> r = plan_replay(spec, 4096.0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->offsets_s, (std::vector<double>{0.0, 0.25, 1.0}));
  EXPECT_DOUBLE_EQ(r->span_s, 1.0);
  EXPECT_DOUBLE_EQ(r->rate, 2.0);
  EXPECT_EQ(r->reusable, (std::vector<uint32_t>{0, 20, 0}));
  EXPECT_EQ(r->block_tokens, 10u);
  EXPECT_EQ(r->speedup, 2.0);
}

// Lines that share one instant have no rate to aim at: NaN, not 0.
TEST(TraceReplayPlan, OneInstantHasNoRate) {
  const TraceSpec spec = loaded(
      R"({"timestamp":5,"input_length":2,"output_length":1})"
      "\n"
      R"({"timestamp":5,"input_length":2,"output_length":1})",
      1.0);
  Result<TraceReplay> r = plan_replay(spec, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->offsets_s, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(std::isnan(r->rate));
}

// The third line's prompt and answer (100 tokens) cannot fit 64: the job
// error names it, and no replay is planned.
TEST(TraceReplayPlan, RefusesALineLongerThanTheModel) {
  const TraceSpec spec = loaded(kThree, 1.0);
  Result<TraceReplay> r = plan_replay(spec, 64.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "job is invalid: trace line 3: input_length 10 plus output_length 90 is 100, longer than the engine's "
            "model length 64 (its /v1/models answer)");
}

}  // namespace
}  // namespace corvel
