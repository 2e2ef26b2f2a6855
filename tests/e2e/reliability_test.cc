// The whole program through situations real deployments meet: an engine that
// restarts in the middle of a point, an engine that closes idle keep-alive
// connections, a GPU library call that never returns, and an API key.

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string corpus_dir() { return short_prompts_corpus_dir(); }

std::vector<std::string> harness_argv(const std::string& url, json job) {
  job["baseUrl"] = url;
  job["model"] = "sim-model";
  job["profile"] = "balanced";
  return {harness_path(), "--job", write_temp_file("job.json", job.dump()), "--corpus-dir", corpus_dir()};
}

std::vector<json> events(const std::string& out) {
  std::vector<json> all;
  for (const std::string& line : lines_of(out)) {
    json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << "not an event line: " << line;
    if (e.is_object()) all.push_back(e);
  }
  return all;
}

// Every request of every point is either completed or failed for a reason.
// Returns the failure counts of the whole run by reason.
std::map<std::string, int> check_points(const std::vector<json>& ev) {
  std::map<std::string, int> failures;
  for (const json& e : ev) {
    if (e["event"] != "point") continue;
    const json& s = e["summary"];
    int failed = 0;
    for (const auto& [reason, n] : s["failure_counts"].items()) {
      failed += n.get<int>();
      failures[reason] += n.get<int>();
    }
    EXPECT_EQ(s["completed"].get<double>() + failed, e["num_prompts"].get<double>()) << e.dump();
  }
  return failures;
}

size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A request of a few hundred tokens takes tens of milliseconds, and a point of
// the ladder (75 prompts per stream) about two seconds: long enough to act in
// the middle of one.
const std::vector<std::string> kPaced = {"--step-base-ms", "0.1", "--step-per-seq-ms", "0.01",
                                         "--prefill-ms-per-token", "0"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The engine dies (SIGKILL) while the third ladder point (2 streams) is under
// way, with two more connections idle in the harness's pool, and a new engine
// is started on the same port two seconds later. The harness is held still
// (SIGSTOP) over the restart: an engine that is down refuses connections at
// once, so a running harness would spend the rest of the run on refusals
// before any engine came back; holding it makes "after the restart"
// deterministic. What must hold: the requests that were in flight fail as
// connection failures, nothing else fails (the dead pooled connections are
// dropped or replaced, never counted against the engine), the new engine
// serves the rest, and the run ends with its result line.
TEST(EngineRestart, KilledMidPointAndRestartedOnTheSamePort) {
  std::string truth_a = write_temp_file("truth-a.jsonl", ""), truth_b = write_temp_file("truth-b.jsonl", "");
  auto sim = std::make_unique<SimEngine>(with(kPaced, {"--ground-truth", truth_a}));
  ASSERT_TRUE(sim->ok());
  const uint16_t port = sim->port();
  // serving, up to 4 streams: the ladder measures 1, then 4, then 2 streams.
  Program harness(harness_argv(sim->url(), {{"objective", "serving"}, {"maxParallel", 4}}), {}, 120s);

  // Wait for the 2-stream point to have finished a few requests.
  auto until = std::chrono::steady_clock::now() + 90s;
  while (count_of(harness.out_so_far(), "\"event\":\"point\"") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const size_t before = lines_in(truth_a);
  while (lines_in(truth_a) < before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count_of(harness.out_so_far(), "\"event\":\"point\""), 2u) << "the kill missed the third point";

  ASSERT_TRUE(harness.pause()) << "the harness did not stop";
  sim->kill_now();
  std::this_thread::sleep_for(2s);
  sim = std::make_unique<SimEngine>(with(kPaced, {"--ground-truth", truth_b}), port);
  ASSERT_TRUE(sim->ok()) << "the port was not free again";
  ASSERT_TRUE(harness.resume());

  RunResult r = harness.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> ev = events(r.out);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "result") << r.out;
  std::map<std::string, int> failures = check_points(ev);
  int failed = 0;
  for (const auto& [reason, n] : failures) {
    EXPECT_TRUE(reason == "connection_interrupted" || reason == "connection_failed") << reason;
    failed += n;
  }
  EXPECT_LE(failed, 2) << "only the two requests in flight may fail\n" << r.err;
  EXPECT_GT(lines_in(truth_b), 0u) << "the new engine got no request";
}

// An engine that closes every keep-alive connection idle for 100 ms: the
// harness's pooled connections die between its points (the ladder leaves
// more connections in the pool than the next point uses), and taking one of
// them costs no request.
TEST(EngineRestart, IdleKeepAliveConnectionsClosedByTheEngine) {
  SimEngine sim(with(kPaced, {"--idle-close-ms", "100"}));
  ASSERT_TRUE(sim.ok());
  RunResult r = run_program(harness_argv(sim.url(), {{"objective", "serving"}, {"maxParallel", 4}}), {}, 120s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> ev = events(r.out);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "result");
  EXPECT_TRUE(check_points(ev).empty()) << r.out;
}

// A GPU library whose power read never returns: the run still writes its
// result line, then says in one line that the library did not return, and
// exits with the run's own status within seconds instead of never.
TEST(HungGpuLibrary, RunEndsWithOneLineAfterItsResult) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  std::string script = write_temp_file("nvml.txt", "gpu 0 power_mw=250000 used_bytes=1073741824 sm_mhz=1410\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_program(
      harness_argv(sim.url(), {{"objective", "interactive"}, {"maxParallel", 2}, {"gpuIds", {0}}}),
      {{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_SCRIPT", script}, {"FAKE_NVML_HANG_AFTER", "0"}}, 60s);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> ev = events(r.out);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "result");
  std::vector<std::string> err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "[bench] GPU library did not return within 5 s; exiting") << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
}

// With a key in the environment the run is the same, and the key shows
// nowhere; a key that would break the request head is refused before any
// request, without being shown either.
TEST(ApiKey, UsedButNeverShown) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"});
  ASSERT_TRUE(sim.ok());
  const std::string key = "sk-corvel-9f8e7d6c5b4a";
  std::vector<std::string> argv = harness_argv(sim.url(), {{"objective", "interactive"}, {"maxParallel", 2}});
  RunResult r = run_program(argv, {{"GPU_CORVEL_API_KEY", key}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\":\"result\""), std::string::npos);
  EXPECT_EQ((r.out + r.err).find(key), std::string::npos);
  EXPECT_EQ(r.err.find("unencrypted"), std::string::npos) << "loopback is not warned about";

  RunResult bad = run_program(argv, {{"GPU_CORVEL_API_KEY", key + "\r\nX-Injected: 1"}});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(bad.out.empty()) << bad.out;
  EXPECT_NE(bad.err.find("GPU_CORVEL_API_KEY contains a control character"), std::string::npos) << bad.err;
  EXPECT_EQ((bad.out + bad.err).find(key), std::string::npos);
}

}  // namespace
}  // namespace corvel::e2e
