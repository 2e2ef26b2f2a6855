// The engine's gauges in the report: the server-metrics file read per point,
// each row's figures and explanations in the terminal text, and its errors.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "program.h"
#include "report/cli.h"
#include "report/events.h"
#include "report/requests.h"
#include "report/run.h"
#include "report/scrape_file.h"
#include "report/text.h"
#include "rules/engine_gauges.h"

namespace corvel::report {
namespace {

using RunModel = Run;
using testing::fixture;
using testing::read_file;

// Builds one JSON line of a server-metrics file. The derived argument is pasted in as raw JSON
// members, so the caller supplies the quoting and commas. A negative point is written as null, for
// a scrape that belongs to no ladder point, and the closing newline lets calls be concatenated
// into a whole file.
std::string scrape(const char* phase, int point, double t, const std::string& derived) {
  return std::string("{\"derived\":{") + derived + "},\"phase\":\"" + phase + "\",\"point\":" +
         (point < 0 ? std::string("null") : std::to_string(point)) + ",\"samples\":{},\"t_s\":" + std::to_string(t) +
         "}\n";
}

// A file for logged.jsonl: point 0 (holds) with an idle engine, point 1 (its
// TTFT broke) queued throughout, point 2 with a full KV cache evicting.
std::string gauges_for_logged() {
  // The one line with a null point; it has to end up in the unmeasured count and not in a point's
  // figures.
  std::string f = scrape("warmup", -1, 0, "\"running\":1.0,\"waiting\":0.0");
  for (int i = 0; i < 3; ++i) f += scrape("ladder", 0, i, "\"running\":1.0,\"waiting\":0.0");
  f += scrape("ladder", 1, 0, "\"running\":4.0,\"waiting\":9.0,\"kv_usage\":0.5");
  // Only this second scrape carries the prefix and preemption members, so the point's figures must
  // cope with members that some scrapes lack. The rate agrees with its counts: 30 / 120 = 0.25.
  f += scrape("ladder", 1, 1, "\"running\":4.0,\"waiting\":12.0,\"kv_usage\":0.6,\"prefix_hits\":30.0,"
                              "\"prefix_queries\":120.0,\"prefix_hit_rate\":0.25,\"preemptions\":0.0");
  f += scrape("ladder", 2, 0, "\"running\":2.0,\"waiting\":0.0,\"kv_usage\":0.97");
  f += scrape("ladder", 2, 1, "\"running\":2.0,\"waiting\":0.0,\"kv_usage\":0.99,\"preemptions\":3.0");
  return f;
}

// Runs the same steps as a report with a metrics file but no request log: parse the events,
// assemble the rows, then attach the gauges. Attaching comes last because the explanations depend
// on what the rows already hold, such as the verdict.
RunModel logged_run_with(const std::string& gauges) {
  Outcome<EventStream> s = parse_event_stream(read_file(fixture("logged.jsonl")), "logged.jsonl");
  RunModel run = assemble_run("logged", std::move(s).value(), std::nullopt);
  Outcome<ServerMetricsLog> log = parse_server_metrics(gauges, "gauges.jsonl");
  // EXPECT and not ASSERT, since ASSERT returns without a value and so can't be used in a function
  // that returns one.
  EXPECT_TRUE(log.ok());
  attach_server_metrics(run, std::move(log).value());
  return run;
}

// Finds a row by ordinal, not by its position in the vector. The reference points into run, so
// with a temporary run it may be used only within the same full expression.
const Row& row(const RunModel& run, uint32_t ordinal) {
  for (const Row& r : run.rows)
    if (r.ordinal == ordinal) return r;
  // A missing row has no reference to return; the exception makes the calling test fail with the
  // ordinal named.
  throw std::runtime_error("no row " + std::to_string(ordinal));
}

TEST(ServerMetrics, EachPointsFiguresAndWhyItsBoundBroke) {
  const RunModel run = logged_run_with(gauges_for_logged());
  // Stops the test here if nothing was attached, as the next lines dereference the optional.
  ASSERT_TRUE(run.server_metrics);
  EXPECT_EQ(run.server_metrics->unmeasured, 1u);
  EXPECT_EQ(run.server_metrics->points.size(), 3u);

  EXPECT_EQ(row(run, 0).engine, "engine: up to 0 waiting, 1 running (1 on average)");
  EXPECT_EQ(row(run, 0).engine_why, "") << "a point that holds needs no explanation";
  ASSERT_EQ(row(run, 1).verdict, Verdict::broken);
  // The two scrapes of point 1 give the peaks: waiting 9 and 12 yield 12, KV usage 0.5 and 0.6
  // yields 60 %. Running is 4 in both, so peak and average agree.
  EXPECT_EQ(row(run, 1).engine, "engine: up to 12 waiting, 4 running (4 on average), KV 60 %, 25 % prefix hits, "
                                "0 preemptions");
  EXPECT_EQ(row(run, 1).engine_why, rules::kEngineSaturated);
  EXPECT_EQ(row(run, 3).engine, "") << "a point without scrapes";

  EXPECT_EQ(row(run, 1).prefix_hit_rate, 0.25);
  EXPECT_EQ(row(run, 0).prefix_hit_rate, std::nullopt);
  const std::string text = render_text({run}, false);
  EXPECT_NE(text.find("engine: up to 12 waiting"), std::string::npos);
  EXPECT_NE(text.find("prefix hit %"), std::string::npos) << "its column, since a point has the rate";
  EXPECT_NE(text.find(std::string(rules::kEngineSaturated)), std::string::npos);
}

// An empty queue points the reader to the distortion warnings only when the
// run has some: here the bursty point the request log shows.
TEST(ServerMetrics, PointsToDistortionWarningsOnlyWhenThereAreSome) {
  const std::string idle = scrape("ladder", 1, 0, "\"running\":4.0,\"waiting\":0.0");
  // This run has no request log, so the row isn't marked bursty and the explanation stands without
  // the pointer to the warnings.
  EXPECT_EQ(row(logged_run_with(idle), 1).engine_why, rules::kQueueEmpty);

  Outcome<EventStream> s = parse_event_stream(read_file(fixture("logged.jsonl")), "logged.jsonl");
  Outcome<RequestLog> l = parse_request_log(read_file(fixture("logged.requests.jsonl")), "logged.requests.jsonl");
  RunModel run = assemble_run("logged", std::move(s).value(), std::move(l).value());
  // Guards the premise: if the fixture's point 1 were no longer bursty, the longer text expected
  // below would have no cause.
  ASSERT_TRUE(row(run, 1).bursty);
  attach_server_metrics(run, std::move(parse_server_metrics(idle, "gauges.jsonl")).value());
  EXPECT_EQ(row(run, 1).engine_why, std::string(rules::kQueueEmpty) + std::string(rules::kSeeDistortionWarnings));
}

// Feeds hand-built rows straight to row_broken_bounds, without files, to check which kind of bound
// it blames.
TEST(ServerMetrics, ExplanationsFollowTheBrokenBound) {
  struct Case {
    const char* label;
    Row row;
    bool ttft, other;
  };
  Row ttft_closed;
  ttft_closed.ttft_p99 = 1500;
  ttft_closed.verdict = Verdict::broken;
  Row ttft_rate;
  ttft_rate.open_loop = true;
  ttft_rate.ttft_p99 = 200;
  // The plain TTFT of 200 matches the row that holds, so only this response figure of 1500 can
  // make the expected ttft flag true.
  ttft_rate.response_ttft_p99 = 1500;  // judged from the intended send
  ttft_rate.verdict = Verdict::broken;
  // Both latencies are low yet the verdict is broken, so the cause must be reported as other and
  // not as TTFT.
  Row failures;
  failures.ttft_p99 = 200;
  failures.tpot_p99 = 20;
  failures.verdict = Verdict::broken;
  Row holds;
  holds.ttft_p99 = 200;
  holds.verdict = Verdict::holds;
  const Case cases[] = {
      {"closed loop TTFT", ttft_closed, true, false},
      {"rate point response TTFT", ttft_rate, true, false},
      {"broken by failed requests", failures, false, true},
      {"holds", holds, false, false},
  };
  for (const Case& c : cases) {
    const rules::BrokenBounds b = row_broken_bounds(c.row);
    EXPECT_EQ(b.ttft, c.ttft) << c.label;
    EXPECT_EQ(b.other, c.other) << c.label;
  }
}

TEST(ServerMetrics, BadAndCutLines) {
  Outcome<ServerMetricsLog> bad = parse_server_metrics(gauges_for_logged() + "not json\n", "m.jsonl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "m.jsonl:9: not a server-metrics line (not JSON): not json");
  // A run still being written ends mid-line: what came before counts.
  const std::string whole = gauges_for_logged();
  // Dropping 20 characters removes the newline, the time and part of the samples member, so the
  // last line is no longer complete JSON. Point 2 then keeps just the first of its two scrapes.
  Outcome<ServerMetricsLog> cut = parse_server_metrics(whole.substr(0, whole.size() - 20), "m.jsonl");
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut.value().last_line_cut);
  EXPECT_EQ(cut.value().point(2)->scrapes.size(), 1u);
  // Members of another kind are passed over.
  Outcome<ServerMetricsLog> odd =
      parse_server_metrics("{\"point\":0,\"derived\":{\"running\":\"many\",\"waiting\":2},\"t_s\":\"x\"}\n", "m.jsonl");
  ASSERT_TRUE(odd.ok());
  // The numeric waiting still counts although running is a string and the time is unusable: one
  // bad member doesn't discard the rest of its line.
  EXPECT_EQ(odd.value().point(0)->figures.max_waiting, 2);
  EXPECT_EQ(odd.value().point(0)->figures.max_running, std::nullopt);
  EXPECT_TRUE(odd.value().point(0)->scrapes.empty()) << "no time, no place on the timeline";
}

TEST(ServerMetrics, CommandLine) {
  const std::string gauges = testing::temp_path("gauges.jsonl");
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the report reads it.
    std::ofstream(gauges) << gauges_for_logged();
  }
  testing::Ran ran = testing::run_report({fixture("logged.jsonl"), "--server-metrics", gauges});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(std::string(rules::kEngineSaturated)), std::string::npos) << ran.out;
  // Giving the option twice for a single event stream is a usage error with status 2, while the
  // unreadable file below ends with status 1.
  testing::Ran two = testing::run_report({fixture("logged.jsonl"), "--server-metrics", gauges, "--server-metrics", gauges});
  EXPECT_EQ(two.status, 2);
  EXPECT_NE(two.err.find("2 server-metrics files for 1 event stream(s)"), std::string::npos) << two.err;
  testing::Ran missing = testing::run_report({fixture("logged.jsonl"), "--server-metrics", gauges + ".absent"});
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace corvel::report
