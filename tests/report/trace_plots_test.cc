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

}  // namespace
}  // namespace corvel::report
