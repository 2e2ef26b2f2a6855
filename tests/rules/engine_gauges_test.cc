// What the engine's gauges say about a point: the explanations at their
// thresholds and the figures in words.
#include <gtest/gtest.h>

#include "rules/engine_gauges.h"

namespace corvel::rules {
namespace {

TEST(Engine, ExplanationsFollowTheGaugesAndTheBoundThatBroke) {
  // The `tpot` value sets `other`, not `ttft`. The distinction matters when the queue is empty:
  // kQueueEmpty is expected if the TTFT bound broke, nothing if only another bound did.
  const BrokenBounds ttft{.ttft = true}, tpot{.other = true}, none{};
  EngineFigures queued{.max_waiting = 96, .max_kv_usage = 0.5, .preemptions = 0, .waiting_share = 0.9};
  // The waiting share of 0.2 stays under kQueuedShare and the peak of 3 means the queue was not
  // empty, so only the KV explanation can apply.
  EngineFigures kv_full{.max_waiting = 3, .max_kv_usage = 1.0, .preemptions = 41, .waiting_share = 0.2};
  EngineFigures both = kv_full;
  both.waiting_share = 0.8;
  EngineFigures empty{.max_waiting = 0, .max_kv_usage = 0.3, .preemptions = 0, .waiting_share = 0};
  EngineFigures barely_queued = queued;
  barely_queued.waiting_share = kQueuedShare;  // half the point is not most of it
  // Usage exactly at kKvFullUsage counts as full, unlike a waiting share exactly at kQueuedShare,
  // which does not count as queued.
  EngineFigures kv_edge = kv_full;
  kv_edge.max_kv_usage = kKvFullUsage;
  EngineFigures kv_no_preemption = kv_full;
  kv_no_preemption.preemptions = 0;
  // Unset figures differ from the measured zeros in `empty`: with TTFT broken, zeros yield
  // kQueueEmpty and unset ones yield nothing.
  EngineFigures unpublished{};
  struct Case {
    const char* label;
    EngineFigures figures;
    BrokenBounds broken;
    // Compared as a whole vector, so order counts: kEngineSaturated comes before kKvCacheFull when
    // both hold.
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"queue most of the point", queued, ttft, {kEngineSaturated}},
      {"KV full with preemptions", kv_full, tpot, {kKvCacheFull}},
      {"KV at the threshold", kv_edge, ttft, {kKvCacheFull}},
      {"both", both, ttft, {kEngineSaturated, kKvCacheFull}},
      {"TTFT broke with the queue empty", empty, ttft, {kQueueEmpty}},
      {"TPOT broke with the queue empty: nothing to say", empty, tpot, {}},
      {"queued half the point only", barely_queued, ttft, {}},
      {"KV full without preemptions is no eviction", kv_no_preemption, ttft, {}},
      {"no bound broke", queued, none, {}},
      {"an engine publishing nothing", unpublished, ttft, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_explanations(c.figures, c.broken), c.want) << c.label;
}

TEST(Engine, FiguresInWords) {
  struct Case {
    const char* label;
    EngineFigures figures;
    // With no figure set the result is nullopt, not a bare "engine:" prefix.
    std::optional<std::string> want;
  };
  // An unset figure drops its phrase, while a measured zero is still printed ("up to 0 waiting").
  // Rounding depends on the size: a mean of 58.4 reads 58 but 1.4 stays 1.4, and a KV usage of
  // 0.996 reads 99.6 %, so that 100 % is not claimed early.
  const Case cases[] = {
      {"everything", {.max_waiting = 96, .mean_running = 58.4, .max_running = 64, .max_kv_usage = 1.0,
                      .prefix_hit_rate = 0.62, .preemptions = 41},
       "engine: up to 96 waiting, 64 running (58 on average), KV 100 %, 62 % prefix hits, 41 preemptions"},
      {"nearly full is not full, one preemption", {.max_kv_usage = 0.996, .preemptions = 1},
       "engine: KV 99.6 %, 1 preemption"},
      {"few requests keep a decimal", {.max_waiting = 0, .mean_running = 1.4, .max_running = 2},
       "engine: up to 0 waiting, 2 running (1.4 on average)"},
      {"two replicas", {.max_waiting = 4, .replicas = 2}, "engine (2 replicas summed): up to 4 waiting"},
      {"nothing published", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_figures_text(c.figures), c.want) << c.label;
}

}  // namespace
}  // namespace corvel::rules
