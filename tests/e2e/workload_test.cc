// Workloads end to end: the real program against the simulated engine with
// chat requests, conversations and shared prefixes, read through its events,
// its request log and standard error.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

std::string workload_corpus_dir() {
  static std::string dir = [] {
    std::string balanced;
    for (int i = 0; i < 24; ++i)
      balanced += R"({"prompt":"Workload prompt )" + std::to_string(i) + R"( asks about the harbour's tides."})" "\n";
    std::string path = write_temp_file("balanced.jsonl", balanced);
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  for (const std::string& line : lines_of(text)) out.push_back(json::parse(line));
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct WorkloadRun {
  RunResult r;
  std::vector<json> events;
  std::vector<json> requests;  // the request log's lines
  const json* result() const {
    for (const json& e : events)
      if (e["event"] == "result" || e["event"] == "open_loop_result") return &e;
    return nullptr;
  }
  std::vector<json> measured() const {
    std::vector<json> out;
    for (const json& l : requests)
      if (!l["point"].is_null()) out.push_back(l);
    return out;
  }
};

WorkloadRun run_workload(const std::string& url, json job) {
  job["baseUrl"] = url;
  job["model"] = "sim-model";
  job["profile"] = "balanced";
  const std::string path = write_temp_file("job.json", job.dump());
  const std::string log = write_temp_file("requests.jsonl", "");
  WorkloadRun run{run_program({harness_path(), "--job", path, "--corpus-dir", workload_corpus_dir(), "--requests", log},
                              {}, std::chrono::seconds(150)),
                  {}, {}};
  run.events = json_lines(run.r.out);
  run.requests = json_lines(read_file(log));
  return run;
}

const std::vector<std::string> kFast = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"};

// Conversations of three turns: every turn of a conversation after the one
// before it ended and thought, each carrying more of the conversation, the
// identity and the end line naming the workload.
TEST(WorkloadEndToEnd, ChatConversationsRunTheirTurnsInOrder) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(
      sim.url(), {{"maxParallel", 2}, {"workload", {{"api", "chat"}, {"sessions", {{"turns", 3}, {"thinkMs", 5}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const json* result = run.result();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["status"], "ok");
  const std::string version = (*result)["bench_version"];
  EXPECT_EQ(version.rfind("bench-v2:balanced+chat+sessions3@", 0), 0u) << version;
  for (const json& e : run.events)
    if (e["event"] == "point") EXPECT_EQ(e["num_prompts"].get<uint32_t>() % 3, 0u) << e.dump();
  EXPECT_NE(run.r.err.find("; workload: chat requests, conversations of 3 turns (5 ms think time)"), std::string::npos)
      << run.r.err;
  EXPECT_EQ(run.r.err.find("characters per token"), std::string::npos) << "nothing needed sizing";

  // (point, session) -> its lines by turn.
  std::map<std::pair<int, int>, std::map<int, json>> conversations;
  for (const json& l : run.measured()) {
    ASSERT_TRUE(l["session"].is_number() && l["turn"].is_number()) << l.dump();
    EXPECT_TRUE(l["prefix_group"].is_null());
    conversations[{l["point"], l["session"]}][l["turn"]] = l;
  }
  ASSERT_FALSE(conversations.empty());
  for (const auto& [key, turns] : conversations) {
    ASSERT_EQ(turns.size(), 3u) << "point " << key.first << " session " << key.second;
    for (int k = 2; k <= 3; ++k) {
      const json& before = turns.at(k - 1);
      const json& after = turns.at(k);
      EXPECT_EQ(after["index"].get<int>(), before["index"].get<int>() + 1);
      // Sent after the previous answer ended plus the think time.
      EXPECT_GE(after["sent_s"].get<double>(),
                before["sent_s"].get<double>() + (before["e2e_ms"].get<double>() + 5.0) / 1000.0 - 1e-4);
      // The history grows by the answer (256 tokens of about a byte each) and the next text.
      EXPECT_GT(after["prompt_tokens"].get<int>(), before["prompt_tokens"].get<int>() + 50);
    }
  }
  // Warm-up and probe lines carry the members, null.
  EXPECT_TRUE(run.requests.front()["session"].is_null());
  EXPECT_TRUE(run.requests.front().contains("turn"));
}

// Shared prefixes against an engine that reports no usage: the fallback ratio
// with exactly one line, prompts led by their group's prefix of about P
// tokens, and every point still measured.
TEST(WorkloadEndToEnd, SharedPrefixWithoutUsageFallsBackWithOneLine) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault", "no_usage"});
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"maxParallel", 2}, {"workload", {{"sharedPrefix", {{"groups", 3}, {"tokens", 200}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const std::string line =
      "[bench] the engine did not report usable prompt token counts (usage.prompt_tokens); sizing prompts at 4.0 "
      "characters per token\n";
  const size_t at = run.r.err.find(line);
  EXPECT_NE(at, std::string::npos) << run.r.err;
  EXPECT_EQ(run.r.err.find(line, at + 1), std::string::npos) << "said more than once";
  ASSERT_NE(run.result(), nullptr);
  EXPECT_EQ((*run.result())["bench_version"].get<std::string>().rfind("bench-v2:balanced+prefix3x200@", 0), 0u);
  std::map<int, int> groups;
  for (const json& l : run.measured()) {
    EXPECT_TRUE(l["session"].is_null());
    ++groups[l["prefix_group"].get<int>()];
    EXPECT_EQ(l["prefix_group"].get<int>(), l["index"].get<int>() % 3);
  }
  EXPECT_EQ(groups.size(), 3u);
}

// With usage, the learned ratio sizes the prefix in the engine's tokens: the
// engine counts a prompt as its prefix's P tokens plus its own text.
TEST(WorkloadEndToEnd, SharedPrefixIsSizedInTheEnginesTokens) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(
      sim.url(), {{"maxParallel", 1}, {"workload", {{"api", "chat"}, {"sharedPrefix", {{"groups", 2}, {"tokens", 1000}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.r.err.find("characters per token"), std::string::npos) << run.r.err;
  std::vector<json> lines = run.measured();
  ASSERT_FALSE(lines.empty());
  for (const json& l : lines) {
    // Each corpus text is about 60 bytes (15 engine tokens) after its tag; the prefix is 1000 ± 5 %.
    const int tokens = l["prompt_tokens"].get<int>();
    EXPECT_GT(tokens, 950 + 10) << l.dump();
    EXPECT_LT(tokens, 1050 + 25) << l.dump();
  }
}

// Conversations in the open loop: each starts at its instant, later turns
// follow the answers, and the rate point counts them all.
TEST(WorkloadEndToEnd, OpenLoopConversations) {
  SimEngine sim(kFast);
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"arrival", {{"rates", {20}}, {"requests", 6}, {"distribution", "constant"}}},
                                             {"workload", {{"api", "chat"}, {"sessions", {{"turns", 2}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const json* result = run.result();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["bench_version"].get<std::string>().rfind("bench-v2:balanced+chat+sessions2@", 0), 0u);
  std::vector<json> lines = run.measured();
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["index"], i);
    EXPECT_EQ(lines[i]["session"], i / 2);
    EXPECT_EQ(lines[i]["turn"], i % 2 + 1);
  }
  // The first turns are due on the schedule, 50 ms apart; a second turn is
  // due when its first one's answer ended.
  EXPECT_NEAR(lines[2]["intended_s"].get<double>() - lines[0]["intended_s"].get<double>(), 0.05, 1e-6);
  EXPECT_GE(lines[1]["intended_s"].get<double>(), lines[0]["sent_s"].get<double>() + lines[0]["e2e_ms"].get<double>() / 1000 - 1e-3);
}

}  // namespace
}  // namespace corvel::e2e
