// The open-loop mode end to end: the real program against the simulated
// engine, read through its event stream and standard error.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

std::string open_loop_corpus_dir() {
  static std::string dir = [] {
    std::string balanced;
    for (int i = 0; i < 20; ++i)
      balanced += R"({"prompt":"Open loop prompt )" + std::to_string(i) + R"( about the weather."})" "\n";
    std::string path = write_temp_file("balanced.jsonl", balanced);
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct OpenLoopRun {
  RunResult r;
  std::vector<json> events;
  std::vector<json> of(const std::string& kind) const {
    std::vector<json> out;
    for (const json& e : events)
      if (e["event"] == kind) out.push_back(e);
    return out;
  }
};

OpenLoopRun run_job(json job, std::vector<std::string> extra = {}) {
  std::string path = write_temp_file("job.json", job.dump());
  std::vector<std::string> argv = {harness_path(), "--job", path, "--corpus-dir", open_loop_corpus_dir()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  OpenLoopRun run{run_program(argv, {}, std::chrono::seconds(120)), {}};
  for (const std::string& line : lines_of(run.r.out)) run.events.push_back(json::parse(line));
  return run;
}

// An engine that needs about 256 ms per request (1 ms per token) and a cap of
// one: 2 requests/s pass untouched, while at 40 requests/s the requests wait
// behind each other for up to ~1.6 s. Service TTFT stays a few milliseconds,
// so only the time counted from the intended send fails the SLO.
TEST(OpenLoopEndToEnd, CapQueueFailsTheSloThatServiceTtftPasses) {
  SimEngine sim({"--step-base-ms", "1", "--step-per-seq-ms", "0", "--prefill-ms-per-token", "0", "--jitter", "0"});
  ASSERT_TRUE(sim.ok());
  const std::string log = write_temp_file("requests.jsonl", "");
  OpenLoopRun run = run_job({{"baseUrl", sim.url()},
                     {"model", "sim-model"},
                     {"profile", "balanced"},
                     {"arrival",
                      {{"rates", {2, 40}}, {"requests", 8}, {"maxConcurrency", 1}, {"distribution", "constant"},
                       {"search", true}}}},
                    {"--requests", log});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::vector<std::string> phases;
  for (const json& e : run.of("phase")) phases.push_back(e["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"warmup", "probe", "open_loop", "rate_bisection"}));
  EXPECT_TRUE(run.of("result").empty());

  std::vector<json> points = run.of("rate_point");
  ASSERT_EQ(points.size(), 5u);  // two listed rates, three bisection steps
  const json& slow = points[0]["summary"];
  const json& fast = points[1]["summary"];
  EXPECT_EQ(points[0]["phase"], "open_loop");
  EXPECT_EQ(points[0]["rate"], 2.0);
  EXPECT_EQ(points[0]["requests"], 8);
  EXPECT_EQ(slow["completed"], 8);
  EXPECT_EQ(slow["slo_holds"], true);
  // A request is due every 500 ms and the engine needs about 256 ms, so the cap
  // holds nothing back. A host busy elsewhere can slow the engine past the gap:
  // then the cap, never the client, is what fell short, and only an engine that
  // left real headroom is held to sending on time.
  EXPECT_NE(slow["rate_shortfall"], "client");
  if (slow["e2e_ms"]["p99"].get<double>() < 400.0) {
    EXPECT_TRUE(slow["rate_shortfall"].is_null()) << slow.dump();
    EXPECT_LT(slow["queue_ms"]["p99"].get<double>(), 100.0) << slow.dump();
  }

  EXPECT_EQ(fast["completed"], 8);
  EXPECT_LT(fast["ttft_ms"]["p99"].get<double>(), 1000.0);  // the engine alone would pass
  EXPECT_LT(fast["tpot_ms"]["p99"].get<double>(), 50.0);
  EXPECT_GT(fast["queue_ms"]["p99"].get<double>(), 1000.0);
  EXPECT_GT(fast["response_ttft_ms"]["p99"].get<double>(), 1000.0);
  EXPECT_EQ(fast["slo_holds"], false);
  EXPECT_EQ(fast["rate_shortfall"], "cap");
  EXPECT_LT(fast["achieved_rate"].get<double>(), 0.95 * 40);
  EXPECT_NE(run.r.err.find("[bench] open loop at 40 requests/s sent "), std::string::npos) << run.r.err;
  EXPECT_NE(run.r.err.find("the maxConcurrency cap of 1 kept requests waiting"), std::string::npos);

  // Bisection starts halfway between the last rate that held and the first that failed.
  EXPECT_EQ(points[2]["phase"], "rate_bisection");
  EXPECT_EQ(points[2]["rate"], 21.0);
  EXPECT_EQ(points[2]["summary"]["bisection"], true);

  std::vector<json> results = run.of("open_loop_result");
  ASSERT_EQ(results.size(), 1u);
  const json& res = results[0];
  EXPECT_EQ(run.events.back(), res);
  EXPECT_EQ(res["status"], "ok");
  EXPECT_EQ(res["bench_version"].get<std::string>().find("bench-v2:balanced@"), 0u);
  ASSERT_EQ(res["rates"].size(), 5u);
  EXPECT_EQ(res["rates"][1], fast);
  const double best = res["max_rate_slo"].get<double>();
  EXPECT_GE(best, 2.0);
  EXPECT_LT(best, 21.0);

  // The per-request log: every request of every rate point, with its rate and
  // the wait that the response figures add.
  std::map<std::string, int> per_phase;
  std::map<int, json> prompt_of;  // corpus line -> the engine's count of its prompt
  std::vector<json> at_40;
  for (const std::string& line : lines_of(read_file(log))) {
    json l = json::parse(line);
    per_phase[l["phase"]]++;
    // Every request carries the engine's count of its prompt, the same
    // whichever rate point sent that corpus line.
    ASSERT_TRUE(l["prompt_tokens"].is_number_unsigned()) << line;
    EXPECT_GT(l["prompt_tokens"].get<int>(), 0) << line;
    if (!l["point"].is_null()) {
      json& known = prompt_of[l["index"].get<int>() % 20];
      if (known.is_null()) known = l["prompt_tokens"];
      EXPECT_EQ(l["prompt_tokens"], known) << line;
    }
    if (l["phase"] == "open_loop" && l["rate"] == 40.0) at_40.push_back(l);
  }
  EXPECT_EQ(per_phase, (std::map<std::string, int>{{"warmup", 5}, {"probe", 1}, {"open_loop", 16},
                                                   {"rate_bisection", 24}}));
  ASSERT_EQ(at_40.size(), 8u);
  for (size_t i = 0; i < at_40.size(); ++i) {
    const json& l = at_40[i];
    EXPECT_EQ(l["index"], i);
    EXPECT_EQ(l["point"], 1);
    EXPECT_NEAR(l["intended_s"].get<double>(), i / 40.0, 1e-12);
    EXPECT_NEAR(l["queue_ms"].get<double>(), (l["sent_s"].get<double>() - l["intended_s"].get<double>()) * 1000, 1e-6);
    EXPECT_TRUE(l["concurrency"].is_null());
  }
  EXPECT_GT(at_40.back()["queue_ms"].get<double>(), 1000.0);
}

// The closed loop's opening decides here too: a probe that gets an empty stream
// disqualifies the run, which ends with an open_loop_result and no result line;
// a first rate point that completes nothing ends the run with an error.
TEST(OpenLoopEndToEnd, DisqualifiedAndEngineFailures) {
  const json arrival = {{"rates", {50}}, {"requests", 6}};
  {
    SimEngine sim({"--step-base-ms", "0.05", "--fault", "empty_stream"});
    ASSERT_TRUE(sim.ok());
    OpenLoopRun run = run_job({{"baseUrl", sim.url()}, {"model", "m"}, {"profile", "balanced"}, {"arrival", arrival}});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_FALSE(run.events.empty());
    const json& last = run.events.back();
    EXPECT_EQ(last["event"], "open_loop_result");
    EXPECT_EQ(last["status"], "disqualified");
    EXPECT_EQ(last["disqualified_reason"], "probe stream ended without producing a first token");
    EXPECT_TRUE(last["max_rate_slo"].is_null());
    EXPECT_EQ(last["rates"], json::array());
    EXPECT_TRUE(run.of("result").empty());
    EXPECT_NE(run.r.err.find("[bench] recipe disqualified: "), std::string::npos);
  }
  {
    // Warm-up takes requests 0-4 and the probe 5; every later one is refused.
    std::string refused = "http_error=503,8@req:6";
    for (int i = 7; i < 12; ++i) refused += "," + std::to_string(i);
    SimEngine sim({"--step-base-ms", "0.05", "--fault", refused});
    ASSERT_TRUE(sim.ok());
    OpenLoopRun run = run_job({{"baseUrl", sim.url()}, {"model", "m"}, {"profile", "balanced"}, {"arrival", arrival}});
    EXPECT_EQ(run.r.status, 1);
    EXPECT_TRUE(run.of("open_loop_result").empty());
    EXPECT_EQ(run.of("rate_point").size(), 1u);
    EXPECT_NE(run.r.err.find("[bench] harness failure: engine produced no measurable response: first rate point "
                             "completed no requests; failure_counts={\"http_error\":6}; "
                             "http_status_counts={\"503\":6}"),
              std::string::npos)
        << run.r.err;
  }
}

// A bad arrival member stops the run before anything is sent or written: a
// schedule that would take days to send is refused, not waited out.
TEST(OpenLoopEndToEnd, BadArrivalIsAJobError) {
  struct Case {
    json arrival;
    std::string err;
  } cases[] = {
      {{{"rates", {5, 5}}},
       "[bench] harness failure: job is invalid: arrival.rates must be strictly ascending: 5.0 follows 5.0\n"},
      {{{"rates", {1e-6}}, {"requests", 2}},
       "[bench] harness failure: job is invalid: arrival: 2 requests at 1e-6 requests/s would take 1000000.0 s to "
       "send; a rate point sends for at most 86400 s (24 h)\n"},
      {{{"rates", {1}}, {"distribution", "gamma"}, {"burstiness", 1e-9}},
       "[bench] harness failure: job is invalid: arrival.burstiness must be at least 0.1, not 1e-9: below it most "
       "gaps vanish and the requests go out in a few bursts\n"},
  };
  for (const Case& c : cases) {
    OpenLoopRun run = run_job({{"baseUrl", "http://127.0.0.1:9"},
                       {"model", "m"},
                       {"profile", "balanced"},
                       {"arrival", c.arrival}});
    EXPECT_EQ(run.r.status, 1);
    EXPECT_EQ(run.r.out, "");
    EXPECT_EQ(run.r.err, c.err);
  }
}

}  // namespace
}  // namespace corvel::e2e
