// Costs of the corpus outside the measured window: the vision image each
// request carries (drawn, deflated and base64-encoded while a point's requests
// are built) and building the 1000 conversations once per run.
#include <benchmark/benchmark.h>

#include "corpus/corpus.h"
#include "corpus/image.h"
#include "corpus/loader.h"

namespace corvel {
namespace {

void BM_GradientPng336(benchmark::State& state) {
  uint32_t seed = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = synthetic_gradient_png(336, 336, image_seed(seed++));
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GradientPng336);

// One vision request's images, as the request builder asks for them.
void BM_NextImageUrlsVision(benchmark::State& state) {
  Corpus corpus;
  corpus.image = image_spec(LoadProfile::vision);
  for (auto _ : state) benchmark::DoNotOptimize(corpus.next_image_urls());
}
BENCHMARK(BM_NextImageUrlsVision)->ThreadRange(1, 2);

void BM_MakeCorpusSampled(benchmark::State& state) {
  const std::vector<std::string> prompts(200, std::string(600, 'w'));
  for (auto _ : state) benchmark::DoNotOptimize(make_corpus(LoadProfile::balanced, Objective::serving, prompts));
}
BENCHMARK(BM_MakeCorpusSampled)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
