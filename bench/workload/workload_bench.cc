// Costs of a workload: a conversation's later turn, built while the point's
// clock runs (the answer appended to what was already written, then one copy
// between the turn's head and tail), and the preparations before the clock
// (every conversation of a point, the shared prefixes).
#include <benchmark/benchmark.h>

#include "corpus/loader.h"
#include "generator/conversation.h"
#include "workload/workload.h"

namespace corvel {
namespace {

std::unique_ptr<Corpus> bundled() {
  auto corpus = load(LoadProfile::balanced, std::nullopt, std::string(CORVEL_REPO_DIR "/prompt-corpus/bench-v2"));
  return corpus.ok() ? std::move(*corpus) : nullptr;
}

// The last turn of a 32-turn conversation of the bundled corpus's prompts with
// 256-token answers (about 1 KB each): the largest body a conversation builds.
void BM_LastTurnOf32(benchmark::State& state) {
  auto corpus = bundled();
  if (!corpus) return state.SkipWithError("no bundled corpus");
  std::vector<Conversation::Turn> turns;
  for (uint32_t k = 0; k < 32; ++k) turns.push_back({corpus->conversation_at(k), 256});
  const std::string answer(1024, 'a');
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Conversation c("model", RequestApi::chat, turns);
    for (int k = 1; k < 31; ++k) c.next_body(answer);
    state.ResumeTiming();
    std::string last = c.next_body(answer);
    bytes = last.size();
    benchmark::DoNotOptimize(last);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LastTurnOf32)->Unit(benchmark::kMicrosecond);

// Preparing one conversation of 4 turns: escaping its user texts and cutting
// its heads and tails, before the clock.
void BM_PrepareConversation4(benchmark::State& state) {
  auto corpus = bundled();
  if (!corpus) return state.SkipWithError("no bundled corpus");
  std::vector<Conversation::Turn> turns;
  for (uint32_t k = 0; k < 4; ++k) turns.push_back({corpus->conversation_at(k), 256});
  for (auto _ : state) benchmark::DoNotOptimize(Conversation("model", RequestApi::chat, turns));
}
BENCHMARK(BM_PrepareConversation4)->Unit(benchmark::kMicrosecond);

// Building 8 shared prefixes of 2048 tokens, once per run after the probe.
void BM_Prefixes8x2048(benchmark::State& state) {
  auto corpus = bundled();
  if (!corpus) return state.SkipWithError("no bundled corpus");
  for (auto _ : state)
    benchmark::DoNotOptimize(build_prefixes(*corpus, {.groups = 8, .tokens = 2048}, 4.0));
}
BENCHMARK(BM_Prefixes8x2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvel
