// Costs of the corpus outside the measured window: the vision image each
// request carries (drawn, deflated and base64-encoded while a point's requests
// are built), all 1000 of a point at once, and loading the bundled corpus once
// per run.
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

// A whole vision point's images, as the point runner prepares them before its
// clock starts. Must stay well under a second on a two-core host.
void BM_VisionImageBatch1000(benchmark::State& state) {
  Corpus corpus;
  corpus.image = image_spec(LoadProfile::vision);
  for (auto _ : state) benchmark::DoNotOptimize(corpus.next_image_urls_batch(1000));
}
BENCHMARK(BM_VisionImageBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// load() of the bundled corpus: find, read, validate, tag, hash.
void BM_LoadBundledCorpus(benchmark::State& state) {
  const auto profile = static_cast<LoadProfile>(state.range(0));
  const std::string dir = CORVEL_REPO_DIR "/prompt-corpus/bench-v2";
  for (auto _ : state) {
    auto corpus = load(profile, Objective::serving, dir);
    if (!corpus.ok()) state.SkipWithError(corpus.error().display().c_str());
    benchmark::DoNotOptimize(corpus);
  }
  state.SetLabel(std::string(profile_name(profile)));
}
BENCHMARK(BM_LoadBundledCorpus)->DenseRange(0, kProfileCount - 1)->Unit(benchmark::kMillisecond);

void BM_MakeCorpusSampled(benchmark::State& state) {
  const std::vector<std::string> prompts(200, std::string(600, 'w'));
  for (auto _ : state) benchmark::DoNotOptimize(make_corpus(LoadProfile::balanced, Objective::serving, prompts));
}
BENCHMARK(BM_MakeCorpusSampled)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvel

BENCHMARK_MAIN();
