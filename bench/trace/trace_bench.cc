// Loading and preparing a large trace: a generated trace of LINES lines is
// written to a file, read back (whole, then a window of WINDOW lines), and
// every replayed line's prompt and request body built, as the harness does
// before a replay's clock starts. Prints the time of each step and the
// process's resident memory after it.
//
//   trace_bench CORPUS_DIR [LINES] [WINDOW]     (defaults 1000000 and 1000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "corpus/corpus.h"
#include "phases/network_engine.h"
#include "suite/v2.h"
#include "trace/prompts.h"
#include "trace/reader.h"
#include "tracegen/tracegen.h"

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;

// Resident and peak resident memory of the process, in MiB.
std::pair<double, double> memory_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double rss = 0, hwm = 0;
  while (in >> key) {
    double kib;
    if (key == "VmRSS:" && in >> kib) rss = kib / 1024;
    else if (key == "VmHWM:" && in >> kib) hwm = kib / 1024;
  }
  return {rss, hwm};
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void report(const char* step, double seconds) {
  const auto [rss, hwm] = memory_mib();
  std::printf("%-44s %7.2f s   RSS %7.1f MiB   peak %7.1f MiB\n", step, seconds, rss, hwm);
}

// Reads `member` and builds every replayed line's body; returns the bodies' bytes.
size_t load_and_prepare(const TraceSpec& member, const Corpus& corpus, const char* what) {
  auto t = Clock::now();
  Result<Trace> trace = read_trace_file(member);
  if (!trace.ok()) {
    std::fprintf(stderr, "%s\n", trace.error().display().c_str());
    std::exit(1);
  }
  std::printf("%s: %zu lines replayed\n", what, trace->lines.size());
  report("  read and checked", since(t));
  t = Clock::now();
  const TracePrompts prompts(*trace, corpus.conversations, suite::v2::kSuiteSeed, member.block_tokens, 4.0);
  TraceReplay replay{*trace, member.block_tokens, {}};
  for (const TraceLine& l : trace->lines) replay.offsets_s.push_back(l.timestamp_ms / 1000.0);
  const std::vector<ScheduledRequest> bodies = prepare_trace_requests(
      replay, prompts, corpus, "http://127.0.0.1:8000", "sim-model", RequestApi::completions);
  size_t bytes = 0;
  for (const ScheduledRequest& r : bodies) bytes += r.request.body.size();
  report("  every prompt and request body built", since(t));
  std::printf("  request bodies: %.1f MiB in all, %.0f bytes a line\n", bytes / 1048576.0,
              static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(bodies.size(), 1)));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trace_bench CORPUS_DIR [LINES] [WINDOW]\n");
    return 2;
  }
  const uint32_t lines = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 1000000;
  const uint32_t window = argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 1000;
  Result<std::unique_ptr<Corpus>> corpus = load(LoadProfile::balanced, std::nullopt, std::string(argv[1]));
  if (!corpus.ok()) {
    std::fprintf(stderr, "%s\n", corpus.error().display().c_str());
    return 1;
  }
  report("start (corpus loaded)", 0);

  // Short prompts, so that the bodies stay small beside the trace itself:
  // 64 tokens of new text a line, 16-token blocks, half the lines follow-ups.
  tracegen::Options o;
  o.lines = lines;
  o.rate = 100;
  o.input_median = 64;
  o.input_max = 256;
  o.output_median = 16;
  o.output_max = 64;
  o.block_tokens = 16;
  auto t = Clock::now();
  const std::string path = "/tmp/trace_bench." + std::to_string(::getpid()) + ".jsonl";
  {
    std::string text = tracegen::generate(o);
    std::ofstream(path) << text;
    std::printf("trace file: %u lines, %.1f MiB\n", lines, text.size() / 1048576.0);
  }
  report("generated and written", since(t));

  TraceSpec member;
  member.path = path;
  member.block_tokens = 16;
  // The window first: memory that the whole trace took would stay with the
  // process and hide what a window needs.
  {
    TraceSpec part = member;
    part.start_ms = 1000.0 * (lines / 2) / o.rate;  // the middle of the trace
    part.limit = window;
    load_and_prepare(part, **corpus, "a window");
  }
  load_and_prepare(member, **corpus, "whole trace");
  std::remove(path.c_str());
  return 0;
}
