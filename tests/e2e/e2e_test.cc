// End-to-end runs of the real program against the simulated engine over
// loopback, checked through the event stream, standard error and exit status,
// as a controller sees them.
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "jsonval/jsonval.h"
#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

// A small corpus of every profile the tests use, in its own directory.
std::string test_corpus_dir() {
  static std::string dir = [] {
    std::string balanced, vision;
    for (int i = 0; i < 20; ++i) {
      std::string p = "Describe item " + std::to_string(i) + " of the inventory in two short sentences.";
      balanced += R"({"prompt":")" + p + "\"}\n";
      vision += R"({"prompt":")" + p + R"(","images":[{"count":1,"width":336,"height":336}]})" "\n";
    }
    std::string path = write_temp_file("balanced.jsonl", balanced);
    std::string d = path.substr(0, path.rfind('/'));
    write_file(d + "/vision.jsonl", vision);
    return d;
  }();
  return dir;
}

struct HarnessRun {
  RunResult r;
  std::vector<json> events;

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const json& e : events)
      if (e["event"] == "phase") out.push_back(e["phase"]);
    return out;
  }
  std::vector<std::pair<std::string, uint32_t>> points() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const json& e : events)
      if (e["event"] == "point") out.emplace_back(e["phase"], e["concurrency"]);
    return out;
  }
  const json* result() const {
    for (const json& e : events)
      if (e["event"] == "result") return &e;
    return nullptr;
  }
};

// A file the tests cannot write stops them at once, with the path and reason.
TEST(TestFiles, UnwritableFileFailsLoudly) {
  const std::string dir = test_corpus_dir();
  EXPECT_THROW(write_file(dir + "/no-such-folder/x.jsonl", "x"), std::runtime_error);
  EXPECT_THROW(write_file(dir, "x"), std::runtime_error);  // a directory
}

// Runs the harness on a job against `url`; extra job members are merged in.
HarnessRun run_job(const std::string& url, json job, std::vector<std::string> extra_args = {},
            std::map<std::string, std::string> env = {}) {
  job["baseUrl"] = url;
  if (!job.contains("model")) job["model"] = "sim-model";
  std::string path = write_temp_file("job.json", job.dump());
  std::vector<std::string> argv = {harness_path(), "--job", path, "--corpus-dir", test_corpus_dir()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  HarnessRun run{run_program(argv, env), {}};
  for (const std::string& line : lines_of(run.r.out)) {
    json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << "not a JSON line: " << line;
    if (e.is_object()) run.events.push_back(e);
  }
  return run;
}

// A fast engine: requests of a few hundred tokens take tens of milliseconds.
const std::vector<std::string> kFast = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Faults for every request from `first` on (warm-up takes 0-4, the probe 5).
std::string from_request(const std::string& fault, int first, int count = 3000) {
  std::string sel = fault + "@req:";
  for (int i = first; i < first + count; ++i) sel += std::to_string(i) + (i + 1 < first + count ? "," : "");
  return sel;
}

// interactive measures only the two opening points and reports a full row.
TEST(EndToEnd, InteractiveOpeningPointsOnly) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "interactive"}, {"maxParallel", 4}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
  EXPECT_EQ(run.points(), (std::vector<std::pair<std::string, uint32_t>>{{"ladder", 1}, {"ladder", 4}}));
  const json* res = run.result();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ((*res)["status"], "ok");
  EXPECT_EQ(run.events.back()["event"], "result");
  const json& cols = (*res)["columns"];
  EXPECT_EQ(cols.size(), 24u);
  EXPECT_TRUE(cols["itl_p50_ms"].is_number_float());
  EXPECT_TRUE(cols["avg_power_w"].is_null());
  EXPECT_EQ((*res)["metrics"]["objective"], "interactive");
  EXPECT_EQ((*res)["metrics"]["workload"]["output_len_policy"], "fixed");
  EXPECT_TRUE((*res)["metrics"]["truncated"].is_null());
  EXPECT_NE(run.r.err.find("[bench] NVML unavailable"), std::string::npos);
  // Every point sent exactly what it planned, and each line is a whole object.
  for (const json& e : run.events) {
    if (e["event"] == "point") {
      EXPECT_EQ(e["summary"]["completed"].get<double>(), e["num_prompts"].get<double>());
    }
  }
}

// throughput without search also stops after the opening points; the sampled
// policy belongs to serving only.
TEST(EndToEnd, ThroughputRun) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "throughput"}, {"maxParallel", 3}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.points(), (std::vector<std::pair<std::string, uint32_t>>{{"ladder", 1}, {"ladder", 3}}));
  ASSERT_NE(run.result(), nullptr);
  EXPECT_TRUE((*run.result())["columns"]["tokens_per_sec_multi"].get<double>() > 0);
  EXPECT_EQ((*run.result())["bench_version"].get<std::string>().find("bench-v2:balanced@"), 0u);
}

// A probe that gets an empty stream disqualifies the run with its reason.
TEST(EndToEnd, EmptyProbeDisqualifies) {
  SimEngine sim(with(kFast, {"--fault", "empty_stream"}));
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "serving"}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe"}));
  ASSERT_NE(run.result(), nullptr);
  const json& res = *run.result();
  EXPECT_EQ(res["status"], "disqualified");
  EXPECT_EQ(res["metrics"]["disqualified_reason"], "probe stream ended without producing a first token");
  EXPECT_TRUE(res["metrics"]["objective"].is_null());
  EXPECT_EQ(res["metrics"]["probe"]["failure_reason"], "empty_response");
  EXPECT_NE(run.r.err.find("[bench] recipe disqualified: probe stream ended without producing a first token"),
            std::string::npos);
  EXPECT_NE(run.r.err.find("[bench] probe request failed: \"empty_response\""), std::string::npos);
}

// A vision engine that refuses images is disqualified without the recipe line.
TEST(EndToEnd, VisionRefusedDisqualifies) {
  SimEngine sim(with(kFast, {"--vision", "reject-400"}));
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "vision"}, {"objective", "throughput"}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  ASSERT_NE(run.result(), nullptr);
  EXPECT_EQ((*run.result())["metrics"]["disqualified_reason"],
            "profile_unavailable: engine or model does not accept multimodal image input");
  EXPECT_EQ(run.r.err.find("recipe disqualified"), std::string::npos);
}

// A probe answered with an HTTP error ends the run with the error and no result.
TEST(EndToEnd, ProbeHttpErrorFails) {
  SimEngine sim(with(kFast, {"--fault", "http_error=500,12@req:5"}));
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_EQ(run.result(), nullptr);
  EXPECT_NE(run.r.err.find("[bench] harness failure: engine produced no measurable response: "
                           "probe request failed with HTTP 500: "),
            std::string::npos)
      << run.r.err;
}

// A first point that completes nothing is an error with both tallies as JSON.
TEST(EndToEnd, FirstPointCompletesNothing) {
  SimEngine sim(with(kFast, {"--fault", from_request("http_error=503,8", 6)}));
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"maxParallel", 2}});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_EQ(run.result(), nullptr);
  EXPECT_NE(run.r.err.find("[bench] harness failure: engine produced no measurable response: first ladder point "
                           "completed no requests; failure_counts={\"http_error\":75}; "
                           "http_status_counts={\"503\":75}"),
            std::string::npos)
      << run.r.err;
}

// A later point that completes nothing stops the ladder as "engine_failed".
TEST(EndToEnd, LaterPointFailureTruncates) {
  // 75 requests of the first point succeed (6..80); the engine then refuses everything.
  SimEngine sim(with(kFast, {"--fault", from_request("http_error=503,8", 81)}));
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "interactive"}, {"maxParallel", 2}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  ASSERT_NE(run.result(), nullptr);
  const json& m = (*run.result())["metrics"];
  EXPECT_EQ(m["truncated"], "engine_failed");
  ASSERT_EQ(m["failed_points"].size(), 1u);
  EXPECT_EQ(m["failed_points"][0]["concurrency"], 2);
  EXPECT_EQ(m["failed_points"][0]["http_status_counts"]["503"], 150);
  EXPECT_EQ(m["ladder"].size(), 1u);
}

// Bars that cannot be reached end the run as dominated at the ceiling rung.
TEST(EndToEnd, DominatedRun) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  json pruning = {{"margin", 0.1}, {"bars", {{"tokens_per_sec_multi", 1e9}}}, {"incumbents", json::object()}};
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "throughput"}, {"maxParallel", 2},
                                {"pruning", pruning}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  ASSERT_NE(run.result(), nullptr);
  const json& res = *run.result();
  EXPECT_EQ(res["status"], "dominated");
  EXPECT_EQ(res["columns"]["pruned_rung"], 2);
  EXPECT_EQ(res["columns"]["pruned_bar_metric"], "tokens_per_sec_multi");
  EXPECT_EQ(res["columns"]["pruned_bar_value"], 1e9);
  EXPECT_TRUE(res["columns"]["incumbent_benchmark_id"].is_null());
  EXPECT_EQ(res["metrics"]["truncated"], "dominated");
  EXPECT_EQ(res["metrics"]["pruned"]["rung"], 2);
}

// efficiency with GPU power: search phases run and the points carry watts.
TEST(EndToEnd, EfficiencyWithFakeNvml) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  std::string script = write_temp_file("nvml.txt", "gpu 0 power_mw=250500 used_bytes=21474836480 reasons=0 sm_mhz=1980\n"
                                                   "gpu 1 power_mw=180250 used_bytes=10737418240 reasons=0x8 sm_mhz=1500\n");
  HarnessRun run = run_job(sim.url(),
                    {{"profile", "balanced"}, {"objective", "efficiency"}, {"maxParallel", 2}, {"gpuIds", {0, 1}},
                     {"lockedClockMhz", 1980}},
                    {}, {{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_SCRIPT", script}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.r.err.find("NVML unavailable"), std::string::npos);
  std::vector<std::string> phases = run.phases();
  EXPECT_EQ(phases, (std::vector<std::string>{"warmup", "probe", "ladder", "bisection", "repeats", "capacity"}));
  ASSERT_NE(run.result(), nullptr);
  const json& res = *run.result();
  EXPECT_EQ(res["columns"]["avg_power_w"], 430.8);
  EXPECT_EQ(res["columns"]["vram_peak_gb"], 30.0);
  EXPECT_EQ(res["metrics"]["repeats"]["values"].size(), 3u);
  EXPECT_EQ(res["metrics"]["repeats"]["metric"], "output_throughput");
  EXPECT_EQ(res["metrics"]["capacity"]["kv_capacity"], 8.0);
  EXPECT_EQ(res["metrics"]["capacity"]["seats_at_profile"], 64.0);
  // One GPU reported a hardware slowdown below 95 % of the locked clock.
  EXPECT_EQ(res["metrics"]["env_warnings"][0], "clock_below_bucket");
}

// serving on an engine that saturates: the ladder plateaus, the SLO gap is
// bisected, the goodput point is repeated and the capacity is read.
TEST(EndToEnd, ServingPlateausBisectsRepeats) {
  // Eight sequences run at once; beyond that requests queue, so throughput is
  // flat from 8 (at 4 it is still some 13 % lower, so the ladder climbs 2 and 4
  // first) and the p99 time to first token passes 1 s near 90, well below 128.
  // The probe (request 5) stalls for 6 s after two pieces: its long mean gap
  // makes the harness expect slow requests and size every point near its
  // floor of requests. Steps are as short as they can be while the queue at
  // 128 still holds first tokens back about 1.6 s: the run takes some 20 s.
  SimEngine sim({"--max-running", "8", "--step-base-ms", "0.05", "--step-per-seq-ms", "0.036", "--seed", "3",
                 "--fault", "stall_after=2,6000@req:5"});
  ASSERT_TRUE(sim.ok());
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "serving"}, {"maxParallel", 128}});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.phases(),
            (std::vector<std::string>{"warmup", "probe", "ladder", "bisection", "repeats", "capacity"}));
  ASSERT_NE(run.result(), nullptr);
  const json& res = *run.result();
  const json& m = res["metrics"];
  EXPECT_EQ(m["truncated"], "plateau");
  EXPECT_EQ(m["workload"]["output_len_policy"], "sampled");
  EXPECT_NE(res["bench_version"].get<std::string>().find("+sampled-s20260711@"), std::string::npos);
  int bisection = 0;
  for (const auto& [phase, c] : run.points()) bisection += phase == "bisection";
  EXPECT_GE(bisection, 1);
  EXPECT_LE(bisection, 3);
  EXPECT_TRUE(res["columns"]["c_slo_max"].is_number_integer());
  EXPECT_GE(res["columns"]["c_slo_max"].get<int>(), 8);
  EXPECT_LT(res["columns"]["c_slo_max"].get<int>(), 128);
  EXPECT_EQ(m["repeats"]["attempts"].size(), 2u);
  EXPECT_TRUE(m["capacity"].is_object());
}

// The vision compatibility probe prints one document, whatever the answer.
TEST(EndToEnd, VisionCompatibilityProbe) {
  const std::string evidence = "registry/engine@sha256:" + std::string(64, 'a');
  for (const char* mode : {"accept", "reject-404"}) {
    SimEngine sim(with(kFast, {"--vision", mode}));
    ASSERT_TRUE(sim.ok());
    HarnessRun run = run_job(sim.url(), {{"profile", "vision"}},
                      {"--vision-compatibility-probe", "--engine-evidence", evidence});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_EQ(run.events.size(), 1u) << run.r.out;
    const json& doc = run.events[0];
    EXPECT_EQ(doc["event"], "vision_compatibility");
    EXPECT_EQ(doc["engine_artifact"], evidence);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["bench_binary_version"], "0.1.0");
    bool accepted = std::string(mode) == "accept";
    EXPECT_EQ(doc["supported"], accepted) << mode;
    EXPECT_EQ(doc["probe"]["failure_reason"].is_null(), accepted);
    EXPECT_EQ(doc["probe"]["output_tokens"], accepted ? 32 : 0);
  }
}

TEST(EndToEnd, VisionCompatibilityErrors) {
  const std::string evidence = "sha256:" + std::string(64, 'b');
  // Nothing listens on port 9 of loopback: the probe gets no response at all.
  HarnessRun refused = run_job("http://127.0.0.1:9", {{"profile", "vision"}},
                        {"--vision-compatibility-probe", "--engine-evidence", evidence});
  EXPECT_EQ(refused.r.status, 1);
  EXPECT_NE(refused.r.err.find("[bench] harness failure: engine produced no measurable response: vision "
                               "compatibility probe produced no measurable response; "
                               "failure_reason=\"connection_failed\""),
            std::string::npos)
      << refused.r.err;
  HarnessRun text = run_job("http://127.0.0.1:9", {{"profile", "balanced"}}, {"--vision-compatibility-probe"});
  EXPECT_NE(text.r.err.find("usage error: --vision-compatibility-probe requires profile=vision"), std::string::npos);
  HarnessRun no_evidence = run_job("http://127.0.0.1:9", {{"profile", "vision"}}, {"--vision-compatibility-probe"});
  EXPECT_NE(no_evidence.r.err.find("requires --engine-evidence with an immutable sha256 identity"),
            std::string::npos);
  HarnessRun bad = run_job("http://127.0.0.1:9", {{"profile", "vision"}},
                    {"--vision-compatibility-probe", "--engine-evidence", "img:latest"});
  EXPECT_NE(bad.r.err.find("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>"), std::string::npos);
  for (const HarnessRun* r : {&text, &no_evidence, &bad}) {
    EXPECT_EQ(r->r.status, 1);
    EXPECT_TRUE(r->r.out.empty());
  }
}

// The per-request log holds the very samples each point was reduced from: its
// median TTFT, p99 TPOT and throughput come back exactly from the log, and the
// event stream is the same as without it. Its warm-up lines name the run.
TEST(EndToEnd, RequestLogReproducesPointMetrics) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  const std::string log = write_temp_file("requests.jsonl", "");
  HarnessRun run = run_job(sim.url(), {{"profile", "balanced"}, {"objective", "interactive"}, {"maxParallel", 4}},
                           {"--requests", log});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
  EXPECT_EQ(run.points(), (std::vector<std::pair<std::string, uint32_t>>{{"ladder", 1}, {"ladder", 4}}));
  ASSERT_NE(run.result(), nullptr);

  std::ifstream in(log);
  ASSERT_TRUE(in) << log;
  std::map<std::string, int> phases;
  std::map<int, std::vector<json>> by_point;
  std::map<uint64_t, uint64_t> prompt_of;  // request index -> the engine's prompt size
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    phases[r["phase"]]++;
    // Every request carries the prompt size the engine counted, and request i
    // of every point sends the same prompt.
    ASSERT_TRUE(r["prompt_tokens"].is_number_unsigned()) << line;
    EXPECT_GT(r["prompt_tokens"].get<uint64_t>(), 0u);
    if (!r["point"].is_null()) {
      auto known = prompt_of.emplace(r["index"].get<uint64_t>(), r["prompt_tokens"].get<uint64_t>()).first;
      EXPECT_EQ(known->second, r["prompt_tokens"].get<uint64_t>()) << line;
    }
    if (!r["point"].is_null()) by_point[r["point"].get<int>()].push_back(r);
    // The warm-up's lines, the first written, say which run this is, so a
    // run cut short before its result line still does.
    if (r["phase"] == "warmup") {
      EXPECT_EQ(r["run"], (json{{"bench_version", (*run.result())["bench_version"]},
                                {"objective", "interactive"},
                                {"profile", "balanced"}}))
          << line;
    } else {
      EXPECT_FALSE(r.contains("run")) << line;
    }
  }
  EXPECT_EQ(phases["warmup"], 5);
  EXPECT_EQ(phases["probe"], 1);
  int ordinal = 0;
  for (const json& e : run.events) {
    if (e["event"] != "point") continue;
    const std::vector<json>& lines = by_point[ordinal++];
    ASSERT_EQ(lines.size(), e["num_prompts"].get<size_t>());
    std::vector<double> ttft, tpot;
    uint64_t tokens = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const json& r = lines[i];
      EXPECT_EQ(r["index"], i);  // in prepared order
      EXPECT_EQ(r["concurrency"], e["concurrency"]);
      if (!r["failure"].is_null()) continue;
      ttft.push_back(r["ttft_ms"]);
      if (!r["tpot_ms"].is_null()) tpot.push_back(r["tpot_ms"]);
      tokens += r["output_tokens"].get<uint64_t>();
      EXPECT_EQ(r["itl_ms"].size() + 1, r["output_tokens"].get<size_t>());
      EXPECT_EQ(r["finish_reason"], "length");
    }
    const json& s = e["summary"];
    EXPECT_EQ(percentile(ttft, 50).value(), s["median_ttft_ms"].get<double>());
    EXPECT_EQ(percentile(tpot, 99).value(), s["p99_tpot_ms"].get<double>());
    EXPECT_EQ(static_cast<double>(tokens) / lines[0]["duration_s"].get<double>(),
              s["output_throughput"].get<double>());
  }
  EXPECT_EQ(ordinal, 2);
}

// A log that cannot be written is refused before anything is sent.
TEST(EndToEnd, UnwritableRequestLogIsAUsageError) {
  HarnessRun run = run_job("http://127.0.0.1:9", {{"profile", "balanced"}},
                           {"--requests", "/nonexistent-dir/requests.jsonl"});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_TRUE(run.r.out.empty()) << run.r.out;
  EXPECT_NE(run.r.err.find("[bench] harness failure: usage error: cannot write the request log "
                           "/nonexistent-dir/requests.jsonl: No such file or directory"),
            std::string::npos)
      << run.r.err;
}

}  // namespace
}  // namespace corvel::e2e
