// End-to-end runs against engines that answer as reasoning models and failing
// GPUs do: thinking streamed before the answer, a request broken off by an
// error event, a prefix cache that tells what it served. Checked through the
// result, standard error and the request log, as a person reading them would.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace corvel::e2e {
namespace {

using nlohmann::json;

std::string corpus_dir() { return short_prompts_corpus_dir(); }

struct AnsweredRun {
  RunResult r;
  std::string status;               // the result's, empty without one
  std::vector<json> measured;       // request-log lines of measured points
};

// An interactive run of two points of chat requests against `sim` (engines
// parse reasoning in chat answers only), with its request log.
AnsweredRun run_against(const SimEngine& sim) {
  const std::string log = write_temp_file("requests.jsonl", "");
  const json job = {{"baseUrl", sim.url()}, {"model", "sim-model"}, {"profile", "balanced"},
                    {"objective", "interactive"}, {"maxParallel", 2}, {"workload", {{"api", "chat"}}}};
  AnsweredRun run{run_program({harness_path(), "--job", write_temp_file("job.json", job.dump()), "--corpus-dir", corpus_dir(),
                       "--requests", log}),
          {}, {}};
  for (const std::string& line : lines_of(run.r.out)) {
    json e = json::parse(line);
    if (e["event"] == "result") run.status = e["status"];
  }
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line);
    if (!r["point"].is_null()) run.measured.push_back(r);
  }
  return run;
}

const std::vector<std::string> kFast = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A reasoning model is measured, not disqualified: its thinking counts as
// output and times TTFT, and the log keeps when the answer itself began. The
// figure of its prefix cache reaches the log beside it.
TEST(AnswersEndToEnd, AReasoningModelIsMeasuredWithItsAnswersOwnStart) {
  SimEngine sim(with(kFast, {"--reasoning-pieces", "6", "--prefix-cache"}));
  ASSERT_TRUE(sim.ok());
  AnsweredRun run = run_against(sim);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.status, "ok") << run.r.err;
  ASSERT_FALSE(run.measured.empty());
  for (const json& r : run.measured) {
    ASSERT_TRUE(r["failure"].is_null()) << r;
    EXPECT_EQ(r["reasoning_tokens"], 6) << r;
    EXPECT_GT(r["output_tokens"].get<uint32_t>(), 6u) << r;  // the answer came too, within the same budget
    EXPECT_EQ(r["itl_ms"].size() + 1, r["output_tokens"].get<size_t>()) << r;
    // Steps this short may bring the answer in the same read as the thinking
    // before it, and so at the same instant.
    EXPECT_GE(r["answer_ttft_ms"].get<double>(), r["ttft_ms"].get<double>()) << r;
    EXPECT_TRUE(r["cached_tokens"].is_number_unsigned()) << r;
    EXPECT_TRUE(r["engine_error"].is_null()) << r;
  }
}

// A request the engine breaks off with an error event is told in the engine's
// words, and its line keeps them; the requests around it are measured.
TEST(AnswersEndToEnd, AnErrorEventIsToldInTheEnginesWords) {
  // Warm-up takes requests 0-4 and the probe 5: 7 is the first point's second.
  SimEngine sim(with(kFast, {"--fault", "error_event=3@req:7"}));
  ASSERT_TRUE(sim.ok());
  AnsweredRun run = run_against(sim);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_NE(run.r.err.find(": the engine reported an error mid-stream: CUDA out of memory. Tried to allocate 2.00 GiB\n"),
            std::string::npos)
      << run.r.err;
  EXPECT_EQ(run.r.err.find("min_tokens"), std::string::npos) << run.r.err;
  int broken = 0;
  for (const json& r : run.measured) {
    if (r["failure"].is_null()) continue;
    ++broken;
    EXPECT_EQ(r["failure"], "connection_interrupted");
    EXPECT_EQ(r["engine_error"], "CUDA out of memory. Tried to allocate 2.00 GiB");
    EXPECT_EQ(r["output_tokens"], 3);
    EXPECT_TRUE(r["reasoning_tokens"].is_null());
    EXPECT_TRUE(r["cached_tokens"].is_null());
  }
  EXPECT_EQ(broken, 1);
}

}  // namespace
}  // namespace corvel::e2e
