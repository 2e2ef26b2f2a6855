// Trace replay end to end: the real program against the simulated engine, a
// trace made by the generator, read through the events, the request log and
// the engine's own record of when each request arrived.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "tracegen/tracegen.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string corpus_dir() { return std::string(CORVEL_REPO_DIR) + "/prompt-corpus/bench-v2"; }

struct TraceRun {
  RunResult r;
  std::vector<json> events;
  std::vector<json> of(const std::string& kind) const {
    std::vector<json> out;
    for (const json& e : events)
      if (e["event"] == kind) out.push_back(e);
    return out;
  }
};

// The trace file sits beside the job file and is named relatively.
TraceRun run_trace(const std::string& base_url, const std::string& trace_text, json trace,
                   std::vector<std::string> extra = {}, json workload = nullptr) {
  const std::string trace_path = write_temp_file("trace.jsonl", trace_text);
  trace["path"] = trace_path.substr(trace_path.rfind('/') + 1);
  const json job = {{"baseUrl", base_url}, {"model", "sim-model"}, {"profile", "balanced"},
                    {"arrival", {{"trace", trace}}}, {"workload", workload}};
  const std::string job_path = trace_path.substr(0, trace_path.rfind('/')) + "/job.json";
  std::ofstream(job_path) << job.dump();
  std::vector<std::string> argv = {harness_path(), "--job", job_path, "--corpus-dir", corpus_dir()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  TraceRun run{run_program(argv, {}, std::chrono::seconds(120)), {}};
  for (const std::string& line : lines_of(run.r.out)) run.events.push_back(json::parse(line));
  return run;
}

std::string generated_trace() {
  tracegen::Options o;
  o.lines = 60;
  o.rate = 20;
  o.input_median = 300;
  o.input_max = 2000;
  o.output_median = 8;
  o.output_max = 16;
  o.block_tokens = 64;
  o.seed = 3;
  return tracegen::generate(o);
}

// A window and a limit of a generated trace at twice its speed: every
// replayed line is sent once, in order, when the engine receives it at
// timestamp / speedup, with a prompt of the engine's count of input_length.
TEST(TraceEndToEnd, WindowLimitAndSpeedupSentOnTime) {
  const std::string text = generated_trace();
  std::vector<json> lines;
  for (const std::string& l : lines_of(text)) lines.push_back(json::parse(l));
  // The window opens at line 11 (of the file, counting from 1) and the limit keeps 30 lines.
  const double start_ms = lines[10]["timestamp"].get<double>();
  size_t first = 10;
  while (first > 0 && lines[first - 1]["timestamp"].get<double>() >= start_ms) --first;

  const std::string truth = write_temp_file("truth.jsonl", "");
  SimEngine sim({"--time-scale", "0.05", "--ground-truth", truth});
  ASSERT_TRUE(sim.ok());
  const std::string log = write_temp_file("requests.jsonl", "");
  TraceRun run = run_trace(sim.url(), text, {{"speedup", 2}, {"blockTokens", 64}, {"startMs", start_ms},
                                             {"limit", 30}}, {"--requests", log});
  ASSERT_EQ(run.r.status, 0) << run.r.err;

  std::vector<std::string> phases;
  for (const json& e : run.of("phase")) phases.push_back(e["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"warmup", "probe", "trace"}));
  const std::vector<json> points = run.of("rate_point");
  ASSERT_EQ(points.size(), 1u);
  const json& point = points[0];
  const double span_s =
      (lines[first + 29]["timestamp"].get<double>() - lines[first]["timestamp"].get<double>()) / 1000.0 / 2.0;
  EXPECT_EQ(point["phase"], "trace");
  EXPECT_EQ(point["requests"], 30);
  EXPECT_EQ(point["trace_lines"], 30);
  EXPECT_EQ(point["speedup"], 2.0);
  EXPECT_NEAR(point["trace_span_s"].get<double>(), span_s, 1e-9);
  EXPECT_NEAR(point["rate"].get<double>(), 29 / span_s, 1e-9);
  EXPECT_EQ(point["summary"]["completed"], 30);
  const std::vector<json> results = run.of("open_loop_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["max_rate_slo"].is_null());
  EXPECT_EQ(results[0]["rates"], json::array({point["summary"]}));

  std::vector<json> replayed;
  for (const std::string& l : lines_of(read_text(log))) {
    json j = json::parse(l);
    if (j["phase"] == "trace") replayed.push_back(std::move(j));
  }
  ASSERT_EQ(replayed.size(), 30u);
  for (size_t i = 0; i < replayed.size(); ++i) {
    const json& r = replayed[i];
    const json& line = lines[first + i];
    EXPECT_EQ(r["index"], i);
    EXPECT_EQ(r["trace_line"], first + i + 1);
    EXPECT_EQ(r["input_length"], line["input_length"]);
    EXPECT_EQ(r["output_length"], line["output_length"]);
    EXPECT_NEAR(r["intended_s"].get<double>(),
                (line["timestamp"].get<double>() - lines[first]["timestamp"].get<double>()) / 2000.0, 1e-9);
    // The engine counts 4 bytes a token; the prompt was sized by its count of the probe.
    const double want = line["input_length"].get<double>();
    EXPECT_NEAR(r["prompt_tokens"].get<double>(), want, std::max(1.0, want * 0.01)) << r.dump();
    EXPECT_EQ(r["output_tokens"], line["output_length"]);
  }

  // The engine's arrival instants, in the order it read the requests: the
  // warm-up and the probe first, then the replay's, each at its own offset.
  std::vector<int64_t> arrivals;
  for (const std::string& l : lines_of(read_text(truth))) arrivals.push_back(json::parse(l)["arrival_ns"]);
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_EQ(arrivals.size(), 6u + 30u);
  // The engine's clock and the harness's differ by a constant: measured
  // against the typical difference, each arrival keeps its place in the schedule.
  std::vector<double> offset_s, error_ms;
  for (size_t i = 0; i < 30; ++i)
    offset_s.push_back(static_cast<double>(arrivals[6 + i] - arrivals[6]) / 1e9 - replayed[i]["intended_s"].get<double>());
  std::vector<double> sorted = offset_s;
  std::sort(sorted.begin(), sorted.end());
  for (double d : offset_s) error_ms.push_back(std::abs(d - sorted[15]) * 1000.0);
  std::sort(error_ms.begin(), error_ms.end());
  // On a shared test host: the median within 5 ms, every one within a quarter second.
  EXPECT_LT(error_ms[15], 5.0);
  EXPECT_LT(error_ms.back(), 250.0);
}

// What the engine logged of the replay's prompts: the completion requests
// after the warm-up's five and the probe's one.
std::vector<json> replay_prompts(const std::string& request_log) {
  std::vector<json> all;
  for (const std::string& l : lines_of(read_text(request_log))) all.push_back(json::parse(l));
  std::sort(all.begin(), all.end(), [](const json& a, const json& b) { return a["req"] < b["req"]; });
  return std::vector<json>(all.begin() + std::min<size_t>(6, all.size()), all.end());
}

// An engine whose count no byte ratio predicts (words and punctuation, a
// start token, a chat template): with its /tokenize every replayed prompt is
// exactly its input_length as the engine counts it; without, the learned
// ratio misses and says so. Each replay names what it sent: another trace
// or another speedup is another bench_version.
TEST(TraceEndToEnd, PromptsAreExactInTheEnginesOwnCount) {
  const std::string text = generated_trace();
  std::map<int, int> input_of;
  int n = 0;
  for (const std::string& l : lines_of(text)) input_of[++n] = json::parse(l)["input_length"];
  std::map<std::string, int> ids;
  for (const std::string api : {"completions", "chat"}) {
    SCOPED_TRACE(api);
    SimEngine sim({"--time-scale", "0.02", "--word-tokens"});
    ASSERT_TRUE(sim.ok());
    const std::string log = write_temp_file("requests.jsonl", "");
    TraceRun run = run_trace(sim.url(), text, {{"blockTokens", 64}}, {"--requests", log}, {{"api", api}});
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_NE(run.r.err.find("[bench] sizing prompts with the engine's POST /tokenize"), std::string::npos)
        << run.r.err;
    EXPECT_NE(run.r.err.find("[bench] sized 60 trace prompts with the engine's /tokenize: all exact"),
              std::string::npos) << run.r.err;
    size_t replayed = 0;
    for (const std::string& l : lines_of(read_text(log))) {
      const json r = json::parse(l);
      if (r["phase"] != "trace") continue;
      ++replayed;
      EXPECT_EQ(r["prompt_tokens"], input_of[r["trace_line"].get<int>()]) << r.dump();
    }
    EXPECT_EQ(replayed, 60u);
    ++ids[run.of("open_loop_result").at(0)["bench_version"].get<std::string>()];
  }
  // The same engine without /tokenize: the slope of its usage counts, said once.
  SimEngine plain({"--time-scale", "0.02", "--word-tokens", "--no-tokenize"});
  ASSERT_TRUE(plain.ok());
  TraceRun slope = run_trace(plain.url(), text, {{"blockTokens", 64}, {"speedup", 2}});
  ASSERT_EQ(slope.r.status, 0) << slope.r.err;
  EXPECT_NE(slope.r.err.find("[bench] the engine does not answer POST /tokenize; sizing prompts at "),
            std::string::npos) << slope.r.err;
  ++ids[slope.of("open_loop_result").at(0)["bench_version"].get<std::string>()];
  // Another trace (its first line dropped) at the first run's settings.
  SimEngine again({"--time-scale", "0.02", "--word-tokens"});
  ASSERT_TRUE(again.ok());
  TraceRun other = run_trace(again.url(), text.substr(text.find('\n') + 1), {{"blockTokens", 64}});
  ASSERT_EQ(other.r.status, 0) << other.r.err;
  ++ids[other.of("open_loop_result").at(0)["bench_version"].get<std::string>()];
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& [id, count] : ids) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(id.rfind("bench-v2:balanced+trace@", 0) == 0 || id.rfind("bench-v2:balanced+chat+trace@", 0) == 0)
        << id;
  }
}

// Lines that share a hash id reach the engine with the same text for that
// block, so with its prefix cache on a conversation-heavy trace gets its
// first tokens sooner than the same trace with the ids removed.
TEST(TraceEndToEnd, SharedBlocksAreIdenticalAndFoundInTheCache) {
  tracegen::Options o;
  o.lines = 40;
  o.rate = 10;
  o.input_median = 600;
  o.input_max = 3000;
  o.output_median = 4;
  o.output_max = 8;
  o.block_tokens = 64;
  o.follow_up = 0.8;
  o.seed = 11;
  const std::string with_ids = tracegen::generate(o);
  o.hash_ids = false;
  const std::string without_ids = tracegen::generate(o);
  const std::vector<std::string> engine = {"--prefix-cache", "--step-base-ms", "2", "--step-per-seq-ms", "0",
                                           "--prefill-ms-per-token", "0.05", "--jitter", "0"};

  struct Replayed {
    double ttft_p50 = 0;
    std::vector<json> prompts;
    uint64_t prompt_tokens = 0, cached_tokens = 0, reusable_tokens = 0;  // the harness's request log
  };
  auto replay = [&](const std::string& text) {
    const std::string log = write_temp_file("engine-requests.jsonl", "");
    std::vector<std::string> options = engine;
    options.insert(options.end(), {"--request-log", log});
    SimEngine sim(options);
    EXPECT_TRUE(sim.ok());
    const std::string harness_log = write_temp_file("requests.jsonl", "");
    TraceRun run = run_trace(sim.url(), text, {{"blockTokens", 64}}, {"--requests", harness_log});
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<json> points = run.of("rate_point");
    Replayed r;
    for (const std::string& l : lines_of(read_text(harness_log))) {
      const json j = json::parse(l);
      if (j["phase"] != "trace") continue;
      r.prompt_tokens += j["prompt_tokens"].get<uint64_t>();
      r.cached_tokens += j["cached_tokens"].is_null() ? 0 : j["cached_tokens"].get<uint64_t>();
      r.reusable_tokens += j["reusable_tokens"].get<uint64_t>();
    }
    if (points.size() == 1) r.ttft_p50 = points[0]["summary"]["ttft_ms"]["p50"].get<double>();
    r.prompts = replay_prompts(log);
    return r;
  };
  const Replayed cached = replay(with_ids), uncached = replay(without_ids);
  ASSERT_EQ(cached.prompts.size(), 40u);
  ASSERT_EQ(uncached.prompts.size(), 40u);

  // Every block opens with its id, at a multiple of the block's length: the
  // texts of one id, wherever they arrived, are the same bytes (a block cut
  // by the end of its prompt is the same as far as it goes).
  size_t block_bytes = 0;
  for (const json& p : cached.prompts) {
    const std::string text = p["prompt"];
    if (size_t at = text.find("[block ", 1); at != std::string::npos) {
      block_bytes = at;
      break;
    }
  }
  ASSERT_GT(block_bytes, 200u);
  std::map<std::string, std::string> text_of;
  size_t shared = 0;
  for (const json& p : cached.prompts) {
    const std::string text = p["prompt"];
    for (size_t at = 0; at < text.size() && text.compare(at, 7, "[block ") == 0; at += block_bytes) {
      const std::string block = text.substr(at, block_bytes);
      const std::string id = block.substr(0, block.find(']') + 1);
      auto [it, fresh] = text_of.try_emplace(id, block);
      if (fresh) continue;
      ++shared;
      const size_t n = std::min(it->second.size(), block.size());
      EXPECT_EQ(block.substr(0, n), it->second.substr(0, n)) << id;
      if (block.size() > it->second.size()) it->second = block;
    }
  }
  EXPECT_GT(shared, 20u);

  uint64_t found = 0;
  for (const json& p : cached.prompts) found += p.value("cached_tokens", 0);
  EXPECT_GT(found, 0u);
  for (const json& p : uncached.prompts) EXPECT_EQ(p.value("cached_tokens", 0), 0) << p.dump();
  EXPECT_LT(cached.ttft_p50, 0.8 * uncached.ttft_p50) << cached.ttft_p50 << " vs " << uncached.ttft_p50;
  // The log says what the trace offered to reuse and what the engine did:
  // most of what was offered, nothing without shared blocks.
  EXPECT_GT(cached.reusable_tokens, cached.prompt_tokens / 10);
  EXPECT_GT(cached.cached_tokens, cached.reusable_tokens / 2);
  EXPECT_EQ(uncached.reusable_tokens, 0u);
  EXPECT_EQ(uncached.cached_tokens, 0u);
}

// The workload's API applies: a chat replay sends each prompt as one user
// message, sized as the engine counts it.
TEST(TraceEndToEnd, ChatApiSendsMessages) {
  const std::string log = write_temp_file("engine-requests.jsonl", "");
  SimEngine sim({"--time-scale", "0.05", "--request-log", log});
  ASSERT_TRUE(sim.ok());
  const std::string text = R"({"timestamp":0,"input_length":300,"output_length":4,"hash_ids":[1,2]})" "\n"
                           R"({"timestamp":10,"input_length":500,"output_length":4,"hash_ids":[1,3]})" "\n";
  TraceRun run = run_trace(sim.url(), text, {{"blockTokens", 100}}, {}, {{"api", "chat"}});
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  const std::vector<json> prompts = replay_prompts(log);
  ASSERT_EQ(prompts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json& p = prompts[i];
    EXPECT_EQ(p["endpoint"], "/v1/chat/completions");
    ASSERT_EQ(p["messages"].size(), 1u);
    EXPECT_EQ(p["messages"][0]["role"], "user");
    ASSERT_TRUE(p["messages"][0]["content"].is_string());
    const double want = i == 0 ? 300 : 500;
    EXPECT_NEAR(p["prompt_tokens"].get<double>(), want, want * 0.05) << p.dump();
  }
  // Both start with block 1, the same bytes.
  const std::string a = prompts[0]["messages"][0]["content"], b = prompts[1]["messages"][0]["content"];
  const size_t block = a.find("[block 2]");
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(a.substr(0, block), b.substr(0, block));
  EXPECT_NE(b.find("[block 3]"), std::string::npos);
}

// A bad trace stops the run before anything is sent or written, naming its
// line; so does a prompt the engine says it cannot hold.
TEST(TraceEndToEnd, BadTraceIsAJobError) {
  const std::string truth = write_temp_file("truth.jsonl", "");
  SimEngine sim({"--time-scale", "0.05", "--ground-truth", truth, "--max-model-len", "1000"});
  ASSERT_TRUE(sim.ok());
  const std::string good = R"({"timestamp":0,"input_length":10,"output_length":2})";
  const std::pair<std::string, std::string> cases[] = {
      {good + "\n" + R"({"timestamp":5,"input_length":"ten","output_length":2})",
       "[bench] harness failure: job is invalid: trace line 2: input_length must be an integer ≥ 1\n"},
      {good + "\n" + R"({"timestamp":5,"input_length":1001,"output_length":2})",
       "[bench] harness failure: job is invalid: trace line 2: input_length 1001 is longer than the engine's model "
       "length 1000 (its /v1/models answer)\n"},
      // The prompt fits, but not with its answer: the engine would refuse it.
      {good + "\n" + R"({"timestamp":5,"input_length":950,"output_length":51})",
       "[bench] harness failure: job is invalid: trace line 2: input_length 950 plus output_length 51 is 1001, "
       "longer than the engine's model length 1000 (its /v1/models answer)\n"},
  };
  for (const auto& [text, err] : cases) {
    TraceRun run = run_trace(sim.url(), text, json::object());
    EXPECT_EQ(run.r.status, 1);
    EXPECT_EQ(run.r.out, "");
    EXPECT_NE(run.r.err.find(err), std::string::npos) << run.r.err;
  }
  EXPECT_EQ(read_text(truth), "");
}

}  // namespace
}  // namespace corvel::e2e
