// A replayed trace's figures over time: requests counted in the window they
// were due or sent in, time in flight shared out over the windows it spans,
// latencies of completed requests only.
#include <gtest/gtest.h>

#include "report/trace_plots.h"

namespace corvel::report {
namespace {

LoggedRequest req(double intended, double sent, std::optional<double> ttft, std::optional<double> e2e,
                  std::string failure = "") {
  LoggedRequest q;
  q.intended_s = intended;
  q.sent_s = sent;
  q.ttft_ms = ttft;
  q.tpot_ms = ttft ? std::optional(1.0) : std::nullopt;
  q.e2e_ms = e2e;
  q.failure = std::move(failure);
  return q;
}

TEST(TraceWindows, RatesInFlightAndLatenciesPerWindow) {
  // 20 requests due over 2 s: two windows of about 1 s. The last five were
  // sent late, in the second window; one failed.
  std::vector<LoggedRequest> log;
  for (int i = 0; i < 20; ++i) {
    const double due = i * 0.1;
    const double sent = i >= 5 && i < 10 ? 1.05 : due;
    log.push_back(req(due, sent, i < 10 ? 10.0 : 30.0, 500.0, i == 19 ? "http_error" : ""));
  }
  std::vector<const LoggedRequest*> ptrs;
  for (const LoggedRequest& q : log) ptrs.push_back(&q);
  const TraceWindows w = trace_windows(ptrs);
  ASSERT_EQ(w.start_s.size(), 2u);
  EXPECT_NEAR(w.width_s, 0.95, 1e-6);
  EXPECT_NEAR(w.intended_rps[0] * w.width_s, 10, 1e-9);  // due at 0.0 .. 0.9
  EXPECT_NEAR(w.sent_rps[0] * w.width_s, 5, 1e-9);       // five went out late
  EXPECT_NEAR(w.sent_rps[1] * w.width_s, 15, 1e-9);
  // Each request is in flight for half a second from its send: the first
  // window holds five whole ones.
  EXPECT_NEAR(w.in_flight[0], 5 * 0.5 / 0.95, 1e-6);
  EXPECT_EQ(w.ttft_p50[0], 10.0);
  EXPECT_EQ(w.ttft_p99[1], 30.0);
  EXPECT_EQ(w.tpot_p50[1], 1.0);

  // A window where nothing completed has no latency, not a zero.
  std::vector<LoggedRequest> failed = {req(0, 0, std::nullopt, std::nullopt, "timeout")};
  const TraceWindows none = trace_windows({&failed[0]});
  ASSERT_EQ(none.ttft_p50.size(), 1u);
  EXPECT_FALSE(none.ttft_p50[0]);
  EXPECT_EQ(none.in_flight[0], 0.0);
  EXPECT_TRUE(trace_windows({}).start_s.empty());
}

// A replay is one rate point: the figures against the rate are not drawn as
// a lone marker but say where its figures are, or give way to the figures
// over the replay when its log is given; two rates draw them.
TEST(TraceFigures, OneRateDrawsNoCurveAgainstTheRate) {
  Row replay;
  replay.phase = "trace";
  replay.rate = 3.5;
  replay.ttft_p50 = 80;
  replay.ttft_p99 = replay.response_ttft_p50 = 120;
  replay.response_ttft_p99 = 150;
  replay.queue_p50 = 1;
  replay.queue_p99 = 4;
  report::Run run;
  run.label = "replay";
  run.rate_rows = {replay};
  auto figure = [](const std::vector<Figure>& figures, const std::string& key) {
    for (const Figure& f : figures)
      if (f.key == key) return f;
    ADD_FAILURE() << "no figure " << key;
    return Figure{};
  };
  for (const char* key : {"R1", "R2"}) {
    const Figure f = figure(build_figures(std::vector<report::Run>{run}), key);
    EXPECT_TRUE(f.svg.empty()) << key;
    EXPECT_EQ(f.caption,
              "Not drawn: a trace replay is one rate point, and one rate makes no curve against the request rate; its "
              "figures are in the Rate points table; with the run's request log (--requests), figures over the replay "
              "show how they moved as it went.")
        << key;
  }
  run.log.emplace();
  for (const Figure& f : build_figures(std::vector<report::Run>{run})) EXPECT_NE(f.key[0], 'R') << f.key;
  run.log.reset();

  Row faster = replay;
  faster.phase = "open_loop";
  faster.rate = 7;
  run.rate_rows = {replay, faster};
  run.rate_rows[0].phase = "open_loop";
  EXPECT_NE(figure(build_figures(std::vector<report::Run>{run}), "R1").svg.find("<svg id=\"plot-rate-latency\""), std::string::npos);
  EXPECT_NE(figure(build_figures(std::vector<report::Run>{run}), "R2").svg.find("<svg id=\"plot-rate-queue\""), std::string::npos);
}

}  // namespace
}  // namespace corvel::report
