// The figures of other tools computed from this harness's request log.
#include "report/definitions.h"

#include <gtest/gtest.h>

#include "program.h"
#include "report/events.h"
#include "report/requests.h"

namespace corvel::report {
namespace {

using RunModel = Run;  // inside a test body, Run names the test's own method


// Three requests of one point, by hand: 11 tokens each, first token after
// 100, 200 and 300 ms, done 100 ms later, one gap list each.
TEST(Definitions, EachToolsFigureFromTheSameRequests) {
  std::string log;
  for (int i = 0; i < 3; ++i) {
    const int ttft = 100 * (i + 1);
    log += "{\"point\":0,\"phase\":\"ladder\",\"concurrency\":2,\"duration_s\":1.0,\"index\":" + std::to_string(i) +
           ",\"sent_s\":" + std::to_string(i * 0.2) + ",\"ttft_ms\":" + std::to_string(ttft) +
           ",\"tpot_ms\":10.0,\"e2e_ms\":" + std::to_string(ttft + 100) +
           ",\"output_tokens\":11,\"itl_ms\":[5,15,5,15,5,15,5,15,5,15],\"failure\":null}\n";
  }
  const std::string stream =
      "{\"event\":\"point\",\"phase\":\"ladder\",\"concurrency\":2,\"num_prompts\":3,\"summary\":{\"completed\":3}}\n";
  Outcome<EventStream> s = parse_event_stream(stream, "run.jsonl");
  ASSERT_TRUE(s.ok());
  Outcome<RequestLog> l = parse_request_log(log, "requests.jsonl");
  ASSERT_TRUE(l.ok());
  const RunModel run = assemble_run("run", std::move(s).value(), std::move(l).value());
  std::optional<Reconciled> d = reconcile_definitions(run);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->where, "c=2 (point 0)");
  auto p50 = [&](const std::string& tool, const std::string& name) -> std::optional<double> {
    for (const Definition& r : d->rows)
      if (r.tool == tool && r.name == name) return r.p50;
    ADD_FAILURE() << tool << " " << name;
    return std::nullopt;
  };
  EXPECT_DOUBLE_EQ(*p50("this harness", "TTFT"), 200);
  EXPECT_DOUBLE_EQ(*p50("this harness", "TPOT"), 10);
  EXPECT_DOUBLE_EQ(*p50("this harness", "ITL"), 10);  // the middle of 5s and 15s
  EXPECT_DOUBLE_EQ(*p50("vLLM bench serve", "TPOT"), 10);  // (300 - 200) / 10
  EXPECT_DOUBLE_EQ(*p50("AIPerf", "inter token latency"), 10);
  EXPECT_DOUBLE_EQ(*p50("guidellm", "inter-token latency"), 10);
  // guidellm's TPOT spreads the wait for the first token over every token.
  EXPECT_NEAR(*p50("guidellm", "time per output token"), 300.0 / 11, 1e-9);
  EXPECT_EQ(definition_sources().size(), 3u);

  // Without a request log there is nothing to reconcile.
  EXPECT_FALSE(reconcile_definitions(assemble_run("bare", std::move(parse_event_stream(stream, "r")).value(), {})));
}

}  // namespace
}  // namespace corvel::report
