// The cost of a report of a long run: 100 measured points and 100,000 request
// lines (1000 per point, 64 inter-token gaps each), read from files, assembled,
// printed and drawn as the page, as `gpu-corvel-report RUN --requests LOG
// --html OUT` does. The input is generated once, before timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "report/cli.h"
#include "report/html.h"
#include "report/text.h"

namespace corvel::report {
namespace {

// 100 points of 1000 requests give 100,000 log lines. The JSON text below also spells out 1000 as
// the completed and num_prompts counts, so a change to kPerPoint has to be made there too.
constexpr int kPoints = 100;
constexpr int kPerPoint = 1000;
constexpr int kGaps = 64;

// Owns the temporary directory: the destructor deletes it with both files in it, and does nothing
// while dir is still empty.
struct Input {
  std::string dir, events_path, log_path;
  size_t events_bytes = 0, log_bytes = 0;
  ~Input() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string f(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// The function-local static builds the files on the first call and hands the same ones to both
// benchmarks, however often the library re-enters them. They are deleted when the static is
// destroyed at normal exit.
const Input& input() {
  static Input in = [] {
    Input i;
    // The process id keeps two benchmark processes running at once out of each other's directory.
    i.dir = "/tmp/report_bench." + std::to_string(getpid());
    std::filesystem::create_directories(i.dir);
    const std::string& dir = i.dir;
    i.events_path = dir + "/run.jsonl";
    i.log_path = dir + "/requests.jsonl";
    // A fixed seed, so repeated runs of one build measure the same bytes.
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::string events = "{\"event\":\"phase\",\"phase\":\"warmup\"}\n{\"event\":\"phase\",\"phase\":\"probe\"}\n"
                         "{\"event\":\"phase\",\"phase\":\"ladder\"}\n";
    std::string ladder, log;
    // Reserves 940 bytes a line, 94 MB in all, to avoid repeated regrowth. A gap needs at most ten
    // bytes: nine for a value such as 26.123456 and one for the comma.
    log.reserve(size_t{kPoints} * kPerPoint * (kGaps * 10 + 300));
    for (int p = 0; p < kPoints; ++p) {
      // Concurrency runs 1, 2, 4 up to 128 and starts over every eight points, so only the point
      // number tells such points apart. Point 11 gets 1 << 3 = 8, hence a ttft of 160 ms and a gap
      // of 5.8 ms.
      const int conc = 1 << (p % 8);
      const double ttft = 20.0 * conc, gap = 5.0 + conc * 0.1;
      for (int r = 0; r < kPerPoint; ++r) {
        std::string itl;
        double sum = 0;
        for (int g = 0; g < kGaps; ++g) {
          const double v = gap * u(rng);
          sum += v;
          itl += (g ? "," : "") + f(v);
        }
        const double t = ttft * u(rng);
        // The fields of a line agree with each other: e2e_ms is the first-token time plus all
        // gaps, tpot_ms is the mean gap, and 64 gaps mean 65 output tokens. Prompt lengths cycle
        // through 100 to 799, and sends are 10 ms apart, starting from 0 at each point.
        log += "{\"concurrency\":" + std::to_string(conc) + ",\"e2e_ms\":" + f(t + sum) +
               ",\"failure\":null,\"finish_reason\":\"length\",\"http_status\":null,\"index\":" + std::to_string(r) +
               ",\"itl_ms\":[" + itl + "],\"output_tokens\":" + std::to_string(kGaps + 1) +
               ",\"phase\":\"ladder\",\"point\":" + std::to_string(p) + ",\"prompt_tokens\":" + std::to_string(100 + r % 700) +
               ",\"sent_s\":" + f(r * 0.01) + ",\"short_stop\":false,\"timed_out\":false,\"tpot_ms\":" + f(sum / kGaps) +
               ",\"ttft_ms\":" + f(t) + "}\n";
      }
      // These figures come from the point's base ttft and gap, not from the lines drawn above.
      const std::string summary = "{\"avg_power_w\":null,\"bisection\":false,\"completed\":1000.0,\"failure_counts\":{},"
                                  "\"http_status_counts\":{},\"median_ttft_ms\":" + f(ttft) + ",\"output_throughput\":" +
                                  f(1000.0 * conc) + ",\"p99_tpot_ms\":" + f(gap * 1.4) + ",\"request_goodput\":" + f(conc) + "}";
      events += "{\"concurrency\":" + std::to_string(conc) + ",\"event\":\"point\",\"num_prompts\":1000,\"phase\":\"ladder\","
                "\"summary\":" + summary + "}\n";
      // Each point is written twice: as its own event above, and here as an entry of the ladder
      // array that the closing result event carries.
      ladder += std::string(p ? "," : "") + "{\"concurrency\":" + std::to_string(conc) +
                ",\"num_prompts\":1000,\"power\":{\"avg_w\":null,\"max_w\":null},\"result\":{\"completed\":1000,"
                "\"median_ttft_ms\":" + f(ttft) + ",\"p99_ttft_ms\":" + f(ttft * 1.5) + ",\"p99_tpot_ms\":" + f(gap * 1.4) +
                ",\"median_itl_ms\":" + f(gap) + ",\"p99_itl_ms\":" + f(gap * 1.5) + ",\"median_e2el_ms\":" +
                f(ttft + gap * kGaps) + ",\"output_throughput\":" + f(1000.0 * conc) + "}}";
    }
    events += "{\"bench_version\":\"bench-v2:balanced@0000000000000000\",\"columns\":{\"c_slo_max\":32},\"event\":\"result\","
              "\"metrics\":{\"ladder\":[" + ladder + "],\"profile\":\"balanced\",\"objective\":\"serving\"},\"status\":\"ok\"}\n";
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before a benchmark opens them.
    std::ofstream(i.events_path, std::ios::binary) << events;
    std::ofstream(i.log_path, std::ios::binary) << log;
    i.events_bytes = events.size();
    i.log_bytes = log.size();
    return i;
  }();
  return in;
}

// Everything the program does for one run with its log and page.
void BM_WholeReport(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps generation out of the measured time.
  const Input& in = input();
  Options o;
  o.runs = {in.events_path};
  o.requests = {in.log_path};
  std::istringstream none;
  size_t bytes = 0;
  for (auto _ : state) {
    Outcome<std::vector<Run>> runs = load_runs(o, none);
    if (!runs.ok()) {
      state.SkipWithError(runs.error().message.c_str());
      return;
    }
    std::string text = render_text(runs.value(), false);
    std::string page = render_html(runs.value());
    bytes = page.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["log_MB"] = static_cast<double>(in.log_bytes) / 1e6;
  state.counters["page_kB"] = static_cast<double>(bytes) / 1e3;
  // The library multiplies this per-iteration count by the iterations and divides by the elapsed
  // time: at 0.5 s an iteration it shows 200,000 lines/s.
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(kPoints) * kPerPoint, benchmark::Counter::kIsIterationInvariantRate);
}
// CPU time covers all threads of the process, while wall time decides the iteration count and the
// rate.
BENCHMARK(BM_WholeReport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The request log alone: the part that grows with the run.
void BM_ReadRequestLog(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    // Reopened in each iteration so that reading starts at the first byte; the cost of opening is
    // therefore measured too.
    std::ifstream file(in.log_path, std::ios::binary);
    Outcome<RequestLog> log = read_request_log(file, in.log_path);
    benchmark::DoNotOptimize(log.ok());
  }
}
BENCHMARK(BM_ReadRequestLog)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace corvel::report
