// The engine's own gauges beside every point, end to end: the simulated
// engine's scheduler read through its /metrics page while the harness runs,
// and each point's end line and the report saying why a bound broke (the
// queue, the KV cache, or neither), and an engine without the page run as
// ever with one line more.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view kSaturated = "the engine was saturated: requests waited in its queue";
constexpr std::string_view kKvFull = "the KV cache was full: requests were evicted and recomputed";
constexpr std::string_view kQueueEmpty =
    "the engine's queue stayed empty: look at prefill cost, the network or the client";

std::string corpus_dir() { return short_prompts_corpus_dir(); }

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct GaugedRun {
  RunResult r;
  std::string events_path, metrics_path;
  std::vector<json> scrapes;

  // The end lines of the points, in run order.
  std::vector<std::string> end_lines() const {
    std::vector<std::string> out;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
      if (line.find(" c=") != std::string::npos && line.find(" ok \u00b7 ") != std::string::npos) out.push_back(line);
    return out;
  }
  std::string report() const {
    RunResult rep = run_program({CORVEL_REPORT_PATH, events_path, "--server-metrics", metrics_path});
    EXPECT_EQ(rep.status, 0) << rep.err;
    return rep.out;
  }
};

// Runs a throughput job of `max_parallel` against `url` with the scraper on
// (every 100 ms), its events kept in a file for the report.
GaugedRun run_scraped(const std::string& url, uint32_t max_parallel, bool scrape = true, const json& extra = {},
                      std::map<std::string, std::string> env = {}) {
  json job = {{"baseUrl", url}, {"model", "sim-model"}, {"profile", "balanced"}, {"objective", "throughput"},
              {"maxParallel", max_parallel}};
  if (extra.is_object()) job.update(extra);
  GaugedRun run;
  run.metrics_path = write_temp_file("server_metrics.jsonl", "");
  const std::string dir = job.contains("corpusDir") ? job["corpusDir"].get<std::string>() : corpus_dir();
  std::vector<std::string> argv = {harness_path(), "--job", write_temp_file("job.json", job.dump()), "--corpus-dir",
                                   dir};
  if (scrape) argv.insert(argv.end(), {"--server-metrics", run.metrics_path});
  env["CORVEL_SERVER_METRICS_MS"] = "100";
  run.r = run_program(argv, env, std::chrono::seconds(150));
  run.events_path = write_temp_file("events.jsonl", run.r.out);
  std::istringstream in(read_all(run.metrics_path));
  for (std::string line; std::getline(in, line);) run.scrapes.push_back(json::parse(line));
  return run;
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// No page at all: the run is the run it always was, and one line says why
// nothing was scraped.
TEST(Gauges, AnEngineWithoutThePageRunsAsEverWithOneLineMore) {
  SimEngine sim({"--no-metrics", "--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  GaugedRun with = run_scraped(sim.url(), 2);
  GaugedRun without = run_scraped(sim.url(), 2, false);
  ASSERT_EQ(with.r.status, 0) << with.r.err;
  ASSERT_EQ(without.r.status, 0) << without.r.err;
  EXPECT_EQ(count_of(with.r.err, "[bench] server metrics: "), 1u) << with.r.err;
  EXPECT_NE(with.r.err.find("/metrics answered HTTP 404: the engine publishes no metrics page; no more scrapes\n"),
            std::string::npos)
      << with.r.err;
  // Distortion warnings come and go with the host's load; every other line is there in both runs.
  auto steady_lines = [](const std::string& err) {
    size_t n = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      n += line.find("burst") == std::string::npos && line.find("harness busy") == std::string::npos &&
           line.find("harness delayed") == std::string::npos && line.find("harness late") == std::string::npos &&
           line.find("figures distorted") == std::string::npos;
    return n;
  };
  EXPECT_EQ(steady_lines(with.r.err), steady_lines(without.r.err) + 1) << with.r.err << "\n---\n" << without.r.err;
  EXPECT_EQ(lines_of(with.r.out).size(), lines_of(without.r.out).size());
  EXPECT_TRUE(with.scrapes.empty());
  for (const std::string& line : with.end_lines()) EXPECT_EQ(line.find("engine:"), std::string::npos) << line;
}

// The probe stalls 3 s after two pieces (the engine's request 5), so the
// harness expects long requests and keeps each point at its floor of
// requests: 15 at concurrency 1, 100 above. (Longer, and the mean gap of a
// short probe would pass the profile's cap.)
const std::vector<std::string> kSlowProbe = {"--fault", "stall_after=2,3000@req:5", "--jitter", "0", "--seed", "3"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks that the first point (concurrency 1) shows the engine's figures and,
// when it holds, no explanation, and that the last one breaks with `why`
// among its explanations (and not `not_why`), in its end line and in the
// report.
void expect_explained(const GaugedRun& run, std::string_view why, std::string_view not_why) {
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const std::vector<std::string> ends = run.end_lines();
  ASSERT_GE(ends.size(), 2u) << run.r.err;
  EXPECT_NE(ends.front().find(" \u00b7 engine: "), std::string::npos) << ends.front();
  if (ends.front().find("SLO holds") != std::string::npos) {
    EXPECT_EQ(ends.front().find(why), std::string::npos) << ends.front();
  }
  const std::string& broken = ends.back();
  EXPECT_NE(broken.find("SLO fails"), std::string::npos) << broken;
  EXPECT_NE(broken.find(why), std::string::npos) << broken;
  EXPECT_EQ(broken.find(not_why), std::string::npos) << broken;
  const std::string report = run.report();
  EXPECT_NE(report.find(why), std::string::npos) << report;
  // Every scrape of a measured point has its place and the engine's figures.
  ASSERT_FALSE(run.scrapes.empty());
  size_t measured = 0;
  for (const json& s : run.scrapes) {
    if (s["point"].is_null()) continue;
    ++measured;
    EXPECT_TRUE(s["derived"].contains("running")) << s.dump();
    EXPECT_TRUE(s["samples"].contains("vllm:num_requests_waiting{model_name=\"sim-model\"}")) << s.dump();
  }
  EXPECT_GT(measured, 10u);
}

// One request runs at a time: at concurrency 8 the rest wait in the engine's
// queue and the first token comes late.
TEST(Gauges, TheQueueExplainsABrokenTtft) {
  SimEngine sim(with(kSlowProbe, {"--max-running", "1", "--step-base-ms", "20", "--step-per-seq-ms", "0", "--fault",
                                  "early_stop=8"}));
  ASSERT_TRUE(sim.ok());
  GaugedRun run = run_scraped(sim.url(), 8);
  expect_explained(run, kSaturated, kQueueEmpty);
  EXPECT_NE(run.end_lines().back().find("engine: up to 7 waiting"), std::string::npos) << run.end_lines().back();
}

// Sequences take KV blocks of 4 tokens as they grow (from 4 to 7 of them),
// and eight of them overflow a cache of 24: the engine evicts and
// recomputes, and the paused streams break TPOT (each step is 40 ms, within
// the bound when nothing pauses).
TEST(Gauges, KvPressureExplainsABrokenBound) {
  SimEngine sim(with(kSlowProbe, {"--kv-growth", "--kv-blocks", "24", "--block-size", "4", "--max-running", "64",
                                  "--step-base-ms", "40", "--step-per-seq-ms", "0", "--fault", "early_stop=10"}));
  ASSERT_TRUE(sim.ok());
  GaugedRun run = run_scraped(sim.url(), 8);
  expect_explained(run, kKvFull, kQueueEmpty);
  EXPECT_NE(run.end_lines().back().find("KV 100 %"), std::string::npos) << run.end_lines().back();
}

// The engine holds two first pieces back 1.2 s while it generates, with
// nothing queued: the TTFT bound breaks and the gauges point away from it.
TEST(Gauges, AnEmptyQueueSendsTheReaderElsewhere) {
  SimEngine sim(with(kSlowProbe, {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault",
                                  "stall_after=0,1200@req:9,13"}));
  ASSERT_TRUE(sim.ok());
  GaugedRun run = run_scraped(sim.url(), 1);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const std::vector<std::string> ends = run.end_lines();
  ASSERT_EQ(ends.size(), 1u) << run.r.err;
  EXPECT_NE(ends[0].find("SLO fails: p99 TTFT"), std::string::npos) << ends[0];
  EXPECT_NE(ends[0].find(std::string("engine: up to 0 waiting")), std::string::npos) << ends[0];
  EXPECT_NE(ends[0].find(kQueueEmpty), std::string::npos) << ends[0];
  EXPECT_EQ(ends[0].find(kSaturated), std::string::npos) << ends[0];
  // The end line points to the distortion warnings only when the run gave
  // some; the report follows its own (server_metrics_test) with the same words.
  const std::string pointer = std::string(kQueueEmpty) + " (see the distortion warnings)";
  const bool warned = run.r.err.find(": bursty stream") != std::string::npos ||
                      run.r.err.find(": harness busy") != std::string::npos ||
                      run.r.err.find(": harness delayed") != std::string::npos;
  EXPECT_EQ(ends[0].find(pointer) != std::string::npos, warned) << run.r.err;
  const std::string report = run.report();
  EXPECT_NE(report.find(kQueueEmpty), std::string::npos) << report;
}

// Prompts that share a long start hit the engine's prefix cache: the hit
// rate is read per point from its counters, in the end line and the report.
TEST(Gauges, PrefixHitRatePerPoint) {
  SimEngine sim({"--prefix-cache", "--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  std::string shared = "You are a careful archivist. Answer in plain words, without lists, and keep each answer short.";
  while (shared.size() < 600) shared += " Mind the ledger, the harbour and the salt.";
  std::string corpus;
  for (int i = 0; i < 20; ++i) corpus += R"({"prompt":")" + shared + " Describe item " + std::to_string(i) + R"(."})" "\n";
  const std::string path = write_temp_file("balanced.jsonl", corpus);
  GaugedRun run = run_scraped(sim.url(), 1, true, {{"corpusDir", path.substr(0, path.rfind('/'))}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const std::vector<std::string> ends = run.end_lines();
  ASSERT_EQ(ends.size(), 1u) << run.r.err;
  EXPECT_NE(ends[0].find(" % prefix hits"), std::string::npos) << ends[0];
  const std::string report = run.report();
  EXPECT_NE(report.find("prefix hit %"), std::string::npos) << report;
}

// Rate points are scraped like ladder points, each line placed by its rate
// point's number.
TEST(Gauges, OpenLoopRatePointsAreScraped) {
  SimEngine sim({"--step-base-ms", "5", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  GaugedRun run = run_scraped(sim.url(), 1, true, {{"arrival", {{"rates", {20, 40}}, {"requests", 30}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::set<uint64_t> points;
  for (const json& s : run.scrapes)
    if (s["phase"] == "open_loop") points.insert(s["point"].get<uint64_t>());
  EXPECT_EQ(points, (std::set<uint64_t>{0, 1})) << run.r.err;
  size_t rate_ends = 0;
  std::istringstream in(run.r.err);
  for (std::string line; std::getline(in, line);)
    if (line.find(" rate=") != std::string::npos && line.find(" ok \u00b7 ") != std::string::npos) {
      ++rate_ends;
      EXPECT_NE(line.find(" \u00b7 engine: up to "), std::string::npos) << line;
    }
  EXPECT_EQ(rate_ends, 2u) << run.r.err;
}

// With the GPUs' draw known, each end line gives output tokens per joule and
// the summary names the most efficient point that held the SLO.
TEST(Gauges, TokensPerJouleAndTheMostEfficientPoint) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  const std::string script = write_temp_file("nvml.txt", "gpu 0 power_mw=250000 used_bytes=1073741824 reasons=0\n");
  GaugedRun run = run_scraped(sim.url(), 2, false, {{"gpuIds", {0}}},
                              {{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_SCRIPT", script}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  for (const std::string& line : run.end_lines()) EXPECT_NE(line.find(" W \u00b7 "), std::string::npos) << line;
  for (const std::string& line : run.end_lines()) EXPECT_NE(line.find(" tok/J"), std::string::npos) << line;
  EXPECT_NE(run.r.err.find("[bench] most efficient point within the SLO: ladder c="), std::string::npos) << run.r.err;
}

}  // namespace
}  // namespace corvel::e2e
