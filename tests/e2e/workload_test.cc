// Workloads end to end: the real program against the simulated engine with
// chat requests, conversations and shared prefixes, read through its events,
// its request log and standard error.
#include <algorithm>
#include <cctype>
#include <cmath>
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
    std::string d = path.substr(0, path.rfind('/'));
    write_file(d + "/prefill_heavy.jsonl", balanced);
    return d;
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
  if (!job.contains("profile")) job["profile"] = "balanced";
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
    if (e["event"] == "point") {
      EXPECT_EQ(e["num_prompts"].get<uint32_t>() % 3, 0u) << e.dump();
    }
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

// A failed turn ends its conversation: the next turn would carry an answer
// the engine never gave. The turns not sent count as prompts not completed.
TEST(WorkloadEndToEnd, AFailedTurnEndsItsConversation) {
  // Requests 0-4 are the warm-up, 5 the probe; 7 is the first conversation's second turn.
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault", "http_error=500,8@req:7"});
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"maxParallel", 1}, {"workload", {{"api", "chat"}, {"sessions", {{"turns", 3}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::map<int, std::vector<json>> first_point;
  for (const json& l : run.measured())
    if (l["point"] == 0) first_point[l["session"].get<int>()].push_back(l);
  ASSERT_GE(first_point.size(), 2u);
  // Turn 3 of the failed conversation is never sent, yet it has its line and
  // its reason: every prepared request is accounted for.
  ASSERT_EQ(first_point[0].size(), 3u);
  EXPECT_TRUE(first_point[0][0]["failure"].is_null());
  EXPECT_EQ(first_point[0][1]["failure"], "http_error");
  EXPECT_EQ(first_point[0][2]["failure"], "not_sent");
  EXPECT_EQ(first_point[0][2]["turn"], 3);
  EXPECT_EQ(first_point[1].size(), 3u);
  EXPECT_NE(run.r.err.find(" failed (http_error 1, not_sent 1)"), std::string::npos) << run.r.err;
  for (const json& e : run.events) {
    if (e["event"] != "point" || e["phase"] != "ladder") continue;
    const int prompts = e["num_prompts"];
    EXPECT_EQ(e["summary"]["completed"].get<int>(), prompts - 2) << e.dump();
    break;
  }
}

// Shared prefixes against an engine that reports no usage and cannot count:
// the fallback ratio with exactly one line, prompts led by their group's
// prefix of about P tokens, and every point still measured.
TEST(WorkloadEndToEnd, SharedPrefixWithoutUsageFallsBackWithOneLine) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--fault", "no_usage", "--no-tokenize"});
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

// The prefix is sized in the engine's tokens (through its /tokenize): the
// engine counts a chat prompt as its prefix's P tokens plus its own text.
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

// The words-and-punctuation rule, with and without the chat template: every
// group's prefix (what all its prompts share) counts exactly P of the engine's
// tokens, whatever the prompt it leads.
TEST(WorkloadEndToEnd, SharedPrefixIsExactInTheEnginesOwnCount) {
  const auto words = [](std::string_view text) {  // the engine's rule, without its start token
    uint64_t n = 0;
    bool in_word = false;
    for (unsigned char c : text) {
      const bool letter = std::isalnum(c) || c >= 0x80;
      n += letter ? !in_word : !std::isspace(c);
      in_word = letter;
    }
    return n;
  };
  for (const std::string api : {"completions", "chat"}) {
    SCOPED_TRACE(api);
    const std::string log = write_temp_file("sim-requests.jsonl", "");
    std::vector<std::string> options = kFast;
    options.insert(options.end(), {"--word-tokens", "--request-log", log});
    SimEngine sim(options);
    ASSERT_TRUE(sim.ok());
    WorkloadRun run = run_workload(
        sim.url(), {{"maxParallel", 1}, {"workload", {{"api", api}, {"sharedPrefix", {{"groups", 2}, {"tokens", 300}}}}}});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_NE(run.r.err.find("[bench] sized 2 shared prefixes with the engine's /tokenize: all exact"),
              std::string::npos) << run.r.err;
    // What every prompt of a group shares is its prefix and the separator
    // (and at most the first letters its own texts share).
    std::map<std::string, std::string> shared;  // by the group's tag
    for (const json& e : json_lines(read_file(log))) {
      const std::string text =
          api == "chat" ? e["messages"][0]["content"].get<std::string>() : e["prompt"].get<std::string>();
      if (text.rfind("Shared context ", 0) != 0) continue;
      const std::string tag = text.substr(0, text.find('.'));
      auto [it, fresh] = shared.try_emplace(tag, text);
      if (fresh) continue;
      size_t n = 0;
      while (n < it->second.size() && n < text.size() && it->second[n] == text[n]) ++n;
      it->second.resize(n);
    }
    ASSERT_EQ(shared.size(), 2u);
    for (const auto& [tag, prefix] : shared) {
      const uint64_t tokens = words(prefix);
      EXPECT_GE(tokens, 300u) << tag;
      EXPECT_LE(tokens, 301u) << tag;
    }
  }
}

// Fixed lengths in the closed and the open loop, against the word-counting
// engine: every measured prompt is exactly the input length as the engine
// counts it, every answer exactly the output length, and the run is named
// by its sizes.
TEST(WorkloadEndToEnd, SyntheticLengthsAreExactInBothLoops) {
  SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--word-tokens"});
  ASSERT_TRUE(sim.ok());
  const json synthetic = {{"synthetic", {{"inputTokens", 300}, {"outputTokens", 20}}}};
  const json jobs[] = {
      {{"maxParallel", 2}, {"workload", synthetic}},
      {{"workload", synthetic}, {"arrival", {{"rates", {20}}, {"seconds", 1}}}},
  };
  for (const json& job : jobs) {
    WorkloadRun run = run_workload(sim.url(), job);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    ASSERT_NE(run.result(), nullptr);
    EXPECT_EQ((*run.result())["bench_version"].get<std::string>().rfind("bench-v2:balanced+in300out20@", 0), 0u);
    const std::vector<json> measured = run.measured();
    ASSERT_GT(measured.size(), 10u);
    for (const json& l : measured) {
      EXPECT_EQ(l["prompt_tokens"], 300) << l.dump();
      EXPECT_EQ(l["output_tokens"], 20) << l.dump();
    }
  }
}

// A conversation whose last turn cannot fit the model length is refused
// before anything is sent, naming the longest conversation that fits.
TEST(WorkloadEndToEnd, ConversationsTooLongForTheModelAreRefused) {
  const std::string truth = write_temp_file("truth.jsonl", "");
  SimEngine sim({"--step-base-ms", "0.05", "--max-model-len", "1024", "--ground-truth", truth});
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"maxParallel", 2}, {"workload", {{"sessions", {{"turns", 4}}}}}});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_EQ(run.r.out, "");
  EXPECT_NE(run.r.err.find("[bench] harness failure: job is invalid: workload.sessions: a conversation of 4 turns "
                           "can reach "),
            std::string::npos) << run.r.err;
  EXPECT_NE(run.r.err.find("more than the engine's model length 1024; the longest that fits is 3 turns\n"),
            std::string::npos) << run.r.err;
  EXPECT_EQ(read_file(truth), "");
}

// Where the check before sending passes only on estimates (no /tokenize, an
// engine counting words and 3 tokens per chat message), a conversation ends
// before the turn that would pass the model length: that turn and any after it
// have their own reason, the engine never sees them, and they count neither
// for nor against it. In the closed and the open loop.
TEST(WorkloadEndToEnd, AConversationEndsBeforeTheTurnThatWouldPassTheModelLength) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"closed loop", {{"maxParallel", 1}}},
      {"open loop", {{"arrival", {{"rates", {20}}, {"requests", 4}, {"distribution", "constant"}}}}},
  };
  for (const auto& [name, loop] : cases) {
    SCOPED_TRACE(name);
    const std::string seen = write_temp_file("sim-requests.jsonl", "");
    // 1095: the 4-characters-per-token estimate of a 4-turn conversation
    // (1092) fits, the word count of its last turn (about 1100) does not.
    SimEngine sim({"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01", "--word-tokens", "--no-tokenize",
                   "--max-model-len", "1095", "--request-log", seen});
    ASSERT_TRUE(sim.ok());
    json job = loop;
    job["workload"] = {{"api", "chat"}, {"sessions", {{"turns", 4}}}};
    WorkloadRun run = run_workload(sim.url(), job);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    size_t ended = 0, answered = 0;
    std::map<std::pair<int, int>, int> ended_at;  // (point, session) -> the first turn not sent
    for (const json& l : run.requests) {
      if (l["failure"] == "over_model_length") {
        ++ended;
        EXPECT_TRUE(l["prompt_tokens"].is_null() && l["http_status"].is_null()) << l.dump();
        auto [at, fresh] = ended_at.try_emplace({l["point"], l["session"]}, l["turn"]);
        if (!fresh) {
          EXPECT_GT(l["turn"].get<int>(), at->second) << l.dump();
        }
        continue;
      }
      ASSERT_TRUE(l["failure"].is_null()) << l.dump();
      ++answered;
      if (l["point"].is_null()) continue;
      // Answers run to max_tokens, so prompt + answer is what the engine was asked to hold.
      EXPECT_EQ(l["finish_reason"], "length");
      EXPECT_LE(l["prompt_tokens"].get<int>() + l["output_tokens"].get<int>(), 1095) << l.dump();
      EXPECT_FALSE(ended_at.contains({l["point"], l["session"]})) << "sent after its conversation ended: " << l.dump();
    }
    EXPECT_GT(ended, 0u) << "nothing overflowed: the case shows nothing";
    EXPECT_EQ(lines_of(read_file(seen)).size(), answered) << "the engine saw only the turns sent";
    EXPECT_NE(run.r.err.find(" not sent (over_model_length)"), std::string::npos) << run.r.err;
    EXPECT_EQ(run.r.err.find(" failed"), std::string::npos) << run.r.err;
  }
}

// Conversations in the open loop: each starts at its instant, later turns
// follow the answers, and the rate point counts them all.
TEST(WorkloadEndToEnd, OpenLoopConversations) {
  const std::string log = write_temp_file("sim-requests.jsonl", "");
  std::vector<std::string> options = kFast;
  options.insert(options.end(), {"--request-log", log});
  SimEngine sim(options);
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"arrival", {{"rates", {20}}, {"requests", 6}, {"distribution", "constant"}}},
                                             {"workload", {{"api", "chat"}, {"sessions", {{"turns", 2}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const json* result = run.result();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["bench_version"].get<std::string>().rfind("bench-v2:balanced+chat+sessions2@", 0), 0u);
  // The live view counts what the schedule starts: conversations, then turns.
  EXPECT_NE(run.r.err.find("[bench] open_loop rate=20/s: sending 6 conversations (12 turns) at 20/s"),
            std::string::npos)
      << run.r.err;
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
  // Every second turn carries its first turn's answer, whole.
  size_t second_turns = 0;
  for (const json& l : json_lines(read_file(log))) {
    const json& m = l["messages"];
    if (!m.is_array() || m.size() != 3) continue;
    ++second_turns;
    EXPECT_EQ(m[1]["role"], "assistant");
    EXPECT_GT(m[1]["content"].get<std::string>().size(), 256u);
  }
  EXPECT_EQ(second_turns, 6u);
}

// The median of `member` for each turn, over the completed measured lines.
std::map<int, double> p50_by_turn(const std::vector<json>& lines, const std::string& member) {
  std::map<int, std::vector<double>> by;
  for (const json& l : lines)
    if (l["failure"].is_null()) by[l["turn"].get<int>()].push_back(l[member].get<double>());
  std::map<int, double> out;
  for (auto& [turn, v] : by) {
    std::sort(v.begin(), v.end());
    out[turn] = v[v.size() / 2];
  }
  return out;
}

// The prefill a prefix cache saves shows in the turns after the first: with
// the cache, turn 3 starts about as fast as turn 1 although it carries two
// answers more; without it, turn 3 pays for prefilling all of them.
TEST(WorkloadEndToEnd, PrefixCacheSavesTheHistorysPrefillInLaterTurns) {
  constexpr double kPrefillMsPerToken = 0.1;
  const std::vector<std::string> engine = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01",
                                           "--prefill-ms-per-token", "0.1", "--jitter", "0"};
  const json job = {{"profile", "prefill_heavy"},
                    {"maxParallel", 1},
                    {"workload", {{"api", "chat"}, {"sessions", {{"turns", 3}}}}}};
  std::map<bool, std::map<int, double>> p50;
  std::map<int, double> prompt_tokens;  // median per turn: the same texts either way
  for (bool cache : {true, false}) {
    std::vector<std::string> options = engine;
    if (cache) options.push_back("--prefix-cache");
    SimEngine sim(options);
    ASSERT_TRUE(sim.ok());
    WorkloadRun run = run_workload(sim.url(), job);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<json> lines = run.measured();
    p50[cache] = p50_by_turn(lines, "ttft_ms");
    prompt_tokens = p50_by_turn(lines, "prompt_tokens");
    ASSERT_EQ(p50[cache].size(), 3u);
  }
  // What the cache spares turn 3: prefilling the history before its new text.
  const double history_ms = (prompt_tokens[3] - prompt_tokens[1]) * kPrefillMsPerToken;
  ASSERT_GT(history_ms, 20.0);
  const double saved = p50[false][3] - p50[true][3];
  const std::string figures = "turn 1/3 TTFT p50 with the cache " + std::to_string(p50[true][1]) + "/" +
                              std::to_string(p50[true][3]) + " ms, without " + std::to_string(p50[false][1]) + "/" +
                              std::to_string(p50[false][3]) + " ms; history prefill " + std::to_string(history_ms) +
                              " ms";
  EXPECT_GT(p50[false][3] - p50[false][1], 0.7 * history_ms) << figures;
  EXPECT_LT(p50[true][3] - p50[true][1], 0.3 * history_ms) << figures;
  EXPECT_GT(saved, 0.7 * history_ms) << figures;
  EXPECT_LT(saved, 1.5 * history_ms) << figures;
}

// With the cache, a shared prefix costs nothing after its first use: the
// run's first-token times are those of the same run without the prefix; with
// the cache off they are higher by the prefix's prefill.
TEST(WorkloadEndToEnd, SharedPrefixIsFreeWithThePrefixCache) {
  const std::vector<std::string> engine = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01",
                                           "--prefill-ms-per-token", "0.1", "--jitter", "0"};
  auto ttft_p50 = [&](bool prefix, bool cache) {
    std::vector<std::string> options = engine;
    if (cache) options.push_back("--prefix-cache");
    SimEngine sim(options);
    EXPECT_TRUE(sim.ok());
    json workload = {{"api", "chat"}};
    if (prefix) workload["sharedPrefix"] = {{"groups", 2}, {"tokens", 300}};
    WorkloadRun run = run_workload(sim.url(), {{"profile", "prefill_heavy"}, {"maxParallel", 1}, {"workload", workload}});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    std::vector<double> ttft;
    for (const json& l : run.measured())
      if (l["failure"].is_null()) ttft.push_back(l["ttft_ms"].get<double>());
    EXPECT_FALSE(ttft.empty());
    std::sort(ttft.begin(), ttft.end());
    return ttft.empty() ? 0.0 : ttft[ttft.size() / 2];
  };
  const double plain = ttft_p50(false, true);
  const double cached = ttft_p50(true, true);
  const double uncached = ttft_p50(true, false);
  // 300 tokens at 0.1 ms: about 30 ms of prefill the cache spares.
  EXPECT_GT(uncached - plain, 20.0);
  EXPECT_LT(cached - plain, 8.0);
  EXPECT_GT(uncached - cached, 20.0);
}

// The requests as the engine read them: chat messages with string content;
// each turn the one before it with the engine's answer and the next text;
// first turns that start with their group's prefix, of about P tokens.
TEST(WorkloadEndToEnd, TheEngineSeesConversationsAndPrefixesAsBuilt) {
  const std::string log = write_temp_file("sim-requests.jsonl", "");
  std::vector<std::string> options = kFast;
  options.insert(options.end(), {"--request-log", log});
  SimEngine sim(options);
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(
      sim.url(), {{"maxParallel", 1},
                  {"workload", {{"api", "chat"}, {"sessions", {{"turns", 3}}}, {"sharedPrefix", {{"groups", 2}, {"tokens", 300}}}}}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::vector<json> seen = json_lines(read_file(log));
  ASSERT_GT(seen.size(), 6u + 12u);
  // The warm-up and the probe come first; at concurrency 1 the conversations follow one after another.
  std::vector<json> measured(seen.begin() + 6, seen.begin() + 6 + 12);
  std::vector<std::string> firsts;
  for (size_t i = 0; i < measured.size(); ++i) {
    const json& m = measured[i]["messages"];
    EXPECT_EQ(measured[i]["endpoint"], "/v1/chat/completions");
    for (const json& message : m) EXPECT_TRUE(message["content"].is_string()) << message.dump();
    const size_t turn = i % 3;
    ASSERT_EQ(m.size(), 2 * turn + 1) << m.dump();
    EXPECT_EQ(m.back()["role"], "user");
    if (turn == 0) {
      firsts.push_back(m[0]["content"]);
      continue;
    }
    const json& before = measured[i - 1]["messages"];
    for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(m[k], before[k]) << "turn " << turn + 1;
    EXPECT_EQ(m[before.size()]["role"], "assistant");
    // Balanced answers are 256 pieces of the engine's words, kept exactly.
    const std::string answer = m[before.size()]["content"];
    EXPECT_GT(answer.size(), 256u);
    EXPECT_EQ(answer.find("\xEF\xBF\xBD"), std::string::npos);
  }
  ASSERT_EQ(firsts.size(), 4u);
  auto common = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  };
  // Conversations 0 and 2 share group 0's prefix, 1 and 3 group 1's; the groups differ from the start.
  for (auto [a, b] : {std::pair{0, 2}, std::pair{1, 3}}) {
    const size_t shared = common(firsts[a], firsts[b]);
    const double tokens = std::ceil(shared / 4.0);
    EXPECT_GT(tokens, 0.95 * 300) << firsts[a].substr(0, 80);
    EXPECT_LT(tokens, 1.05 * 300 + 1);
  }
  EXPECT_LT(common(firsts[0], firsts[1]), 20u);
}

// An engine that serves no chat fails the probe with the usual words.
TEST(WorkloadEndToEnd, EngineWithoutChatFailsTheProbe) {
  SimEngine sim({"--no-chat"});
  ASSERT_TRUE(sim.ok());
  WorkloadRun run = run_workload(sim.url(), {{"workload", {{"api", "chat"}}}});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_NE(run.r.err.find("[bench] probe request failed: \"http_error\""), std::string::npos) << run.r.err;
  EXPECT_NE(run.r.err.find("[bench] harness failure: engine produced no measurable response: probe request failed with HTTP 404: "), std::string::npos)
      << run.r.err;
  EXPECT_EQ(run.result(), nullptr);
}

}  // namespace
}  // namespace corvel::e2e
