// The rate point record: queue time counted into what users saw, the
// harness's own lateness kept apart from the cap's, the SLO judged on the
// response figures, the shortfall's cause, and the rate bisection.
#include <gtest/gtest.h>

#include "jsonval/write.h"
#include "ladder/rate_point.h"
#include "phases/emit.h"

namespace corvel {
namespace {

// A completed request: due at `intended`, sent at `sent` (seconds), with the
// service TTFT and TPOT in milliseconds.
OpenLoopRecord done(uint32_t i, double intended, double sent, double ttft, double tpot, bool held = false) {
  OpenLoopRecord r;
  r.index = i;
  r.intended_s = intended;
  r.sent_s = sent;
  r.ended_s = sent + 1.0;
  r.held = held;
  r.finished = true;
  r.sample.ok = true;
  r.sample.ttft_ms = ttft;
  r.sample.tpot_ms = tpot;
  // Eleven output tokens are the first one plus ten gaps, so the end-to-end time agrees with the
  // TTFT and TPOT. A TTFT of 100 and a TPOT of 20 give 300 ms.
  r.sample.e2el_ms = ttft + 10 * tpot;
  r.sample.itl_ms = {tpot, tpot};
  r.sample.output_tokens = 11;
  return r;
}

// The record as its line carries it.
Json reduce(const std::vector<OpenLoopRecord>& records, double target_rate, double duration_s) {
  return rate_point_summary(reduce_rate_point(records, target_rate, duration_s));
}

OpenLoopRecord failed(uint32_t i, double at, RequestFailureReason why, std::optional<uint16_t> status = {}) {
  OpenLoopRecord r;
  r.index = i;
  // Sent exactly when due, so a failed request adds no queue time and no send lag.
  r.intended_s = r.sent_s = r.ended_s = at;
  // A failure is still a finished request. Without this it would be ignored like an unfinished
  // task and would not count against the SLO.
  r.finished = true;
  r.sample.failure_reason = why;
  r.sample.http_status = status;
  return r;
}

TEST(RatePoint, PunctualPointHoldsTheSlo) {
  // 4 requests at 2/s, each sent 0.1 ms late.
  std::vector<OpenLoopRecord> rs;
  for (uint32_t i = 0; i < 4; ++i) rs.push_back(done(i, i * 0.5, i * 0.5 + 0.0001, 100, 20));
  Json m = reduce(rs, 2.0, 2.5);
  // Four sends span three intervals, and the span runs from time 0 to the last send at 1.5001 s.
  // Counting four intervals would overstate the rate.
  EXPECT_DOUBLE_EQ(m["achieved_rate"].get<double>(), 3 / 1.5001);
  EXPECT_EQ(m["completed"], 4);
  // Throughputs divide by the duration passed in, not by the sending span: 4 requests and 4 * 11 =
  // 44 tokens over 2.5 s.
  EXPECT_DOUBLE_EQ(m["request_throughput"].get<double>(), 4 / 2.5);
  EXPECT_DOUBLE_EQ(m["output_throughput"].get<double>(), 44 / 2.5);
  EXPECT_NEAR(m["send_lag_ms"]["p99"].get<double>(), 0.1, 1e-9);
  // Response figures start at the due time, so the 0.1 ms lag is added to the 100 ms of service.
  // The plain ttft_ms stays at 100.
  EXPECT_NEAR(m["response_ttft_ms"]["p50"].get<double>(), 100.1, 1e-9);
  EXPECT_EQ(m["ttft_ms"]["p90"], 100.0);
  EXPECT_EQ(m["e2e_ms"]["mean"], 300.0);
  EXPECT_EQ(m["itl_ms"]["p95"], 20.0);
  EXPECT_EQ(m["slo_holds"], true);
  EXPECT_TRUE(m["rate_shortfall"].is_null());
  EXPECT_EQ(to_json(m["failure_counts"]), "{}");
  EXPECT_TRUE(m["avg_power_w"].is_null() && m["tps_per_watt"].is_null()) << "no power reading";
  EXPECT_EQ(m["bisection"], false);
  // Pins the number of keys in the record, so adding or dropping a field needs a change here.
  EXPECT_EQ(m.size(), 20u);
}

TEST(RatePoint, CapQueueFailsTheSloThatServiceTimesWouldPass) {
  // Due every 10 ms, but a cap of one lets one through every 100 ms: the
  // waits pile up to 0.9 s, past the TTFT bound once added to the service.
  std::vector<OpenLoopRecord> rs;
  // Every request but the first is marked as held, which is how its lateness gets charged to the
  // cap and not to the harness.
  for (uint32_t i = 0; i < 12; ++i) rs.push_back(done(i, i * 0.01, i * 0.1, 200, 5, i > 0));
  Json m = reduce(rs, 100.0, 1.3);
  EXPECT_EQ(m["ttft_ms"]["p99"], 200.0);
  // Request i waits 90 * i ms, so the two longest waits are 900 and 990. The percentile
  // interpolates between them: 0.99 * 11 = 10.89, and 900 + 0.89 * 90 = 980.1.
  EXPECT_NEAR(m["queue_ms"]["p99"].get<double>(), 980.1, 1e-6);
  EXPECT_GT(m["response_ttft_ms"]["p99"].get<double>(), 1000.0);
  EXPECT_GT(m["response_e2e_ms"]["p50"].get<double>(), m["e2e_ms"]["p50"].get<double>());
  EXPECT_EQ(m["slo_holds"], false);
  EXPECT_EQ(m["rate_shortfall"], "cap");
  // Held requests say nothing of the harness's punctuality: only request 0 counts.
  EXPECT_EQ(m["send_lag_ms"]["p99"], 0.0);
  // Twelve sends make eleven intervals over 1.1 s, about 10 per second against the target of 100,
  // hence the shortfall above.
  EXPECT_NEAR(m["achieved_rate"].get<double>(), 11 / 1.1, 1e-9);
}

TEST(RatePoint, EdgeCases) {
  struct Case {
    const char* label;
    std::vector<OpenLoopRecord> records;
    const char* shortfall;  // nullptr: null
    bool holds;
  };
  // n requests at 10/s, the first `failing` of them answered at once with 503.
  const auto answered = [](uint32_t n, uint32_t failing) {
    std::vector<OpenLoopRecord> rs;
    for (uint32_t i = 0; i < n; ++i)
      rs.push_back(i < failing ? failed(i, i * 0.1, RequestFailureReason::http_error, 503)
                               : done(i, i * 0.1, i * 0.1, 10, 5));
    return rs;
  };
  // A point needs 99 good requests in 100 to hold: one fast failure passes, two do not. In the
  // late case one interval takes 0.5 s, so the rate is 2 against 10, and as no request was held
  // the client is blamed, though a response TTFT of 410 ms still holds. In the TPOT case the mean
  // is only 28 ms, yet one slow request of two loses the verdict. The unfinished task would make
  // one good in two if it were counted.
  std::vector<Case> cases = {
      {"nothing sent", {}, nullptr, false},
      {"nine in ten answered with a fast 503: the fast tenth does not hold", answered(10, 9), nullptr, false},
      {"one failure in a hundred is within the goodput rule", answered(100, 1), nullptr, true},
      {"two in a hundred are not", answered(100, 2), nullptr, false},
      {"one request: no rate to judge", {done(0, 0, 0, 10, 5)}, nullptr, true},
      {"late without the cap: the client", {done(0, 0, 0, 10, 5), done(1, 0.1, 0.5, 10, 5)}, "client", true},
      {"TPOT over the bound", {done(0, 0, 0, 10, 51), done(1, 0.1, 0.1, 10, 5)}, nullptr, false},
      {"one token each: no TPOT, no verdict",
       {[] { auto r = done(0, 0, 0, 10, 5); r.sample.tpot_ms.reset(); return r; }()}, nullptr, false},
      {"an unfinished task counts as nothing",
       {done(0, 0, 0, 10, 5), [] { OpenLoopRecord r; r.intended_s = 0.1; return r; }()}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json m = reduce(c.records, 10.0, 1.0);
    if (c.shortfall) EXPECT_EQ(m["rate_shortfall"], c.shortfall);
    else EXPECT_TRUE(m["rate_shortfall"].is_null());
    EXPECT_EQ(m["slo_holds"], c.holds);
  }
  // With no requests the statistics keep their keys with null values, and the target rate is still
  // reported.
  Json empty = reduce({}, 5.0, 1.0);
  EXPECT_TRUE(empty["achieved_rate"].is_null());
  EXPECT_EQ(to_json(empty["ttft_ms"]), R"({"mean":null,"p50":null,"p90":null,"p95":null,"p99":null})");
  EXPECT_EQ(to_json(empty["send_lag_ms"]), R"({"p50":null,"p99":null})");
  EXPECT_EQ(empty["target_rate"], 5.0);
}

TEST(RatePoint, FailuresCountedOverEverySentRequest) {
  std::vector<OpenLoopRecord> rs = {done(0, 0, 0, 10, 5), failed(1, 0.1, RequestFailureReason::http_error, 503),
                                    failed(2, 0.2, RequestFailureReason::http_error, 429),
                                    failed(3, 0.3, RequestFailureReason::first_token_timeout)};
  // Two failures share one reason but have different statuses, so they add up in one table and
  // stay apart in the other. The timeout has no status and appears only among the reasons.
  Json m = reduce(rs, 10.0, 1.0);
  EXPECT_EQ(m["completed"], 1);
  EXPECT_EQ(to_json(m["failure_counts"]), R"({"first_token_timeout":1,"http_error":2})");
  EXPECT_EQ(to_json(m["http_status_counts"]), R"({"429":1,"503":1})");
  EXPECT_EQ(m["queue_ms"]["mean"], 0.0);
}

TEST(RatePoint, Bisection) {
  using V = std::vector<RateVerdict>;
  struct Case {
    const char* label;
    // Points are listed in the order they were measured, not by rate: a bisection point such as 3
    // comes after 4.
    V points;
    std::optional<double> max, next;
  };
  // The best rate is the highest one that held below the lowest failure, and the next to try is
  // the midpoint between those two. With 2 held and 4 failed that is 3; if 3 holds, the next is
  // 3.5, and if it fails, 2.5. With no failure, or nothing held, there is no interval to halve, so
  // next is nullopt.
  const Case cases[] = {
      {"all hold", {{1, true}, {2, true}}, 2.0, std::nullopt},
      {"none hold", {{1, false}, {2, false}}, std::nullopt, std::nullopt},
      {"edge between 2 and 4", {{1, true}, {2, true}, {4, false}, {8, false}}, 2.0, 3.0},
      {"a noisy hold above a failure is not trusted", {{1, true}, {2, false}, {4, true}}, 1.0, 1.5},
      {"after a bisection point that held", {{2, true}, {4, false}, {3, true}}, 3.0, 3.5},
      {"after one that failed", {{2, true}, {4, false}, {3, false}}, 2.0, 2.5},
      {"empty", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(max_rate_slo(c.points), c.max);
    EXPECT_EQ(next_bisection_rate(c.points), c.next);
  }
}

}  // namespace
}  // namespace corvel
