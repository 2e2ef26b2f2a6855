// Throughput of the event scanner on typical completion events.
#include <benchmark/benchmark.h>

#include "generator/stream.h"

namespace corvel {
namespace {

const std::string kEvent =
    "data: {\"id\":\"cmpl-1234567890abcdef\",\"object\":\"text_completion\",\"created\":1700000000,"
    "\"model\":\"model\",\"choices\":[{\"index\":0,\"text\":\" token\",\"logprobs\":null,"
    "\"finish_reason\":null,\"stop_reason\":null}],\"usage\":null}\n\n";

// One event per read, as a streaming engine sends them.
void BM_ScanOneEventPerRead(benchmark::State& state) {
  std::string buffer;
  StreamTally tally;
  StreamTiming timing;
  timing.itl_ms.reserve(1 << 20);
  for (auto _ : state) {
    scan_lines(buffer, kEvent, tally, timing);
    if (timing.itl_ms.size() >= (1 << 20)) timing.itl_ms.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanOneEventPerRead);

// The same, keeping the answer's text as a conversation's next turn needs it.
void BM_ScanOneEventPerReadKeepingAnswer(benchmark::State& state) {
  std::string buffer, answer;
  StreamTally tally;
  tally.answer = &answer;
  StreamTiming timing;
  timing.itl_ms.reserve(1 << 20);
  for (auto _ : state) {
    scan_lines(buffer, kEvent, tally, timing);
    if (timing.itl_ms.size() >= (1 << 20)) {
      timing.itl_ms.clear();
      answer.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanOneEventPerReadKeepingAnswer);

// A reasoning model's chat chunk as vLLM's reasoning parser sends it: the
// delta's members are read too, so it costs more than a completion's text.
const std::string kReasoningEvent =
    "data: {\"id\":\"chatcmpl-1234567890abcdef\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"model\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\" token\"},"
    "\"logprobs\":null,\"finish_reason\":null}]}\n\n";

// The same chunk carrying the answer's content.
const std::string kChatEvent =
    "data: {\"id\":\"chatcmpl-1234567890abcdef\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"},"
    "\"logprobs\":null,\"finish_reason\":null}]}\n\n";

// One chat event per read; Arg 1: the reasoning chunk, 0: the content chunk.
void BM_ScanChatEventPerRead(benchmark::State& state) {
  const std::string& event = state.range(0) ? kReasoningEvent : kChatEvent;
  std::string buffer;
  StreamTally tally;
  StreamTiming timing;
  timing.itl_ms.reserve(1 << 20);
  for (auto _ : state) {
    scan_lines(buffer, event, tally, timing);
    if (timing.itl_ms.size() >= (1 << 20)) timing.itl_ms.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanChatEventPerRead)->Arg(0)->Arg(1);

// Sixteen events per read, as a batching engine or a slow reader sees them.
void BM_ScanSixteenEventsPerRead(benchmark::State& state) {
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += kEvent;
  std::string buffer;
  StreamTally tally;
  StreamTiming timing;
  for (auto _ : state) {
    scan_lines(buffer, chunk, tally, timing);
    if (timing.itl_ms.size() >= (1 << 20)) timing.itl_ms.clear();
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ScanSixteenEventsPerRead);

}  // namespace
}  // namespace corvel
