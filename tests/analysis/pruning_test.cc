/*
 * Checks the decision to stop a benchmark early once it can no longer beat known results. A ladder
 * of measured points gives an optimistic bound for each metric, and the bound is compared with
 * that metric's bar, widened by a margin. A bound of nullopt means that nothing can be ruled out
 * yet, and one such bar is enough to keep the run going. The tests go from the lookup of a single
 * point through the bounds to the full decision.
 */
#include "phases/pruning.h"

#include <gtest/gtest.h>

#include "ladder/bound.h"
#include "points.h"

namespace corvel {
namespace {

using testing::point;

Job job_with_bars(std::map<std::string, double> bars, std::map<std::string, int64_t> incumbents = {},
                  double margin = 0.1) {
  Job job;
  // The block is set even when the bars are empty, so "empty bars" and the plain Job{} row below
  // exercise different inputs. The maps are taken by value and moved in.
  job.pruning = RawPruning{margin, std::move(bars), std::move(incumbents)};
  return job;
}

TEST(ThroughputAt, FirstPointAtThatConcurrency) {
  // The second point has a null output throughput. Neither its total token throughput nor the
  // later point at the same concurrency may stand in for it.
  const std::vector<LadderPoint> ladder = {
      point(1, 15, R"({"output_throughput": 50})"),
      point(4, 100, R"({"output_throughput": null, "total_token_throughput": 512.5})"),
      point(4, 100, R"({"output_throughput": 900})"),
  };
  EXPECT_EQ(throughput_at(ladder, 1), 50.0);
  EXPECT_EQ(throughput_at(ladder, 4), std::nullopt);  // not the later point's 900
  EXPECT_EQ(throughput_at(ladder, 8), std::nullopt);
}

TEST(OptimisticBound, PerMetric) {
  const std::string slo_ok = R"("p99_ttft_ms": 500, "p99_tpot_ms": 20)";
  // Only TPOT is over its limit here; TTFT is the same as in the passing text.
  const std::string slo_broken = R"("p99_ttft_ms": 500, "p99_tpot_ms": 60)";
  const std::vector<LadderPoint> meets_slo = {
      point(1, 15, R"({"median_itl_ms": 22, "median_e2el_ms": 900, "output_throughput": 40, )" + slo_ok + "}",
            100.0),
      point(4, 100, R"({"good": 100, "request_goodput": 5.0, "output_throughput": 300, )" + slo_ok + "}", 250.0),
  };
  // The added point has the higher goodput, 9.0, but only 50 of its 100 requests were good, so the
  // bound stays at 5.0 from the point before it. Its zero power must also be left out of the
  // minimum: 500 / 100 W gives 5.0.
  std::vector<LadderPoint> broken = meets_slo;
  broken.push_back(point(8, 100, R"({"good": 50, "request_goodput": 9.0, "output_throughput": 500, )" + slo_broken +
                                     "}",
                         0.0));
  // When the only point breaks the SLO, the bound is 0.0 and not nullopt: the violation is known,
  // and no point offers a usable goodput.
  const std::vector<LadderPoint> broken_untrusted = {point(8, 100, R"({"good": 10, "request_goodput": 1.0, )" +
                                                                       slo_broken + "}")};
  const std::vector<LadderPoint> no_power = {point(8, 100, R"({"output_throughput": 500})")};
  // Latency bounds come from concurrency 1 only, so this point at 2 must yield no bound.
  const std::vector<LadderPoint> no_c1 = {point(2, 100, R"({"median_itl_ms": 1})")};
  struct Case {
    const char* label;
    std::string metric;
    const std::vector<LadderPoint>* ladder;
    // Throughput and per-watt figures may still rise with concurrency, so they are bounded only
    // once the ladder has a point at this value.
    uint32_t max_parallel;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"itl from c1", "itl_p50_ms", &meets_slo, 8, 22.0},
      {"e2e from c1", "e2e_p50_ms", &meets_slo, 8, 900.0},
      {"no c1 point", "itl_p50_ms", &no_c1, 8, std::nullopt},
      {"goodput while the SLO holds", "goodput_rps", &meets_slo, 8, std::nullopt},
      {"goodput after a violation", "goodput_rps", &broken, 8, 5.0},
      {"goodput with nothing trusted", "goodput_rps", &broken_untrusted, 8, 0.0},
      {"throughput before max_parallel", "tokens_per_sec_multi", &meets_slo, 8, std::nullopt},
      {"throughput at max_parallel", "tokens_per_sec_multi", &broken, 8, 500.0},
      {"per watt: max throughput / min positive power", "tps_per_watt", &broken, 8, 5.0},
      {"per watt before max_parallel", "tps_per_watt", &meets_slo, 8, std::nullopt},
      {"per watt without power", "tps_per_watt", &no_power, 8, std::nullopt},
      {"unknown metric", "ttft_p99_ms", &broken, 8, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(optimistic_bound(c.metric, *c.ladder, c.max_parallel), c.want) << c.label;
}

TEST(PruningCheck, LowerIsBetterBarNeedsToBeBeatenByMoreThanTheMargin) {
  // With a bar of 20 and a margin of 0.1 the limit is 22. A bound of exactly 22 does not prune,
  // while 22.5 does.
  const std::vector<LadderPoint> at_margin = {point(1, 15, R"({"median_itl_ms": 22})")};
  // The 1 ms at concurrency 4 would beat the bar easily, but it must not replace the figure from
  // concurrency 1.
  const std::vector<LadderPoint> beyond = {point(1, 15, R"({"median_itl_ms": 22.5})"),
                                           point(4, 100, R"({"median_itl_ms": 1})")};
  const Job job = job_with_bars({{"itl_p50_ms", 20.0}}, {{"itl_p50_ms", -7}});
  EXPECT_EQ(pruning_check(job, at_margin, 8), std::nullopt);

  auto d = pruning_check(job, beyond, 8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bar_metric, "itl_p50_ms");
  EXPECT_EQ(d->bar, 20.0);
  EXPECT_EQ(d->bound, 22.5);
  EXPECT_EQ(d->concurrency, 4u);  // the last point, not the one that was judged
  EXPECT_EQ(d->incumbent_benchmark_id, -7);
}

TEST(PruningCheck, NothingUnlessEveryBarIsBeaten) {
  // With the margin of 0.1, ITL 30 loses to a bar of 20 (limit 22), and E2E 1000 loses to 500
  // (limit 550) but not to 2000. Tokens per watt are 100 / 400 = 0.25: a bar of 0.27 has the limit
  // 0.243, so it is still in reach, while 0.28 has 0.252 and is not. The TTFT of 2000 breaks the
  // SLO, which leaves goodput a bound of 0.
  const std::vector<LadderPoint> ladder = {
      point(1, 15, R"({"median_itl_ms": 30, "median_e2el_ms": 1000, "p99_ttft_ms": 2000, "p99_tpot_ms": 20})"),
      point(8, 100, R"({"output_throughput": 100, "p99_ttft_ms": 2000, "p99_tpot_ms": 20})", 400.0),
  };
  struct Case {
    const char* label;
    Job job;
    uint32_t max_parallel;
    bool pruned;
  };
  const Case cases[] = {
      {"no pruning block", Job{}, 8, false},
      {"empty bars", job_with_bars({}), 8, false},
      {"unknown bar disables pruning", job_with_bars({{"itl_p50_ms", 20.0}, {"ttft_p99_ms", 1.0}}), 8, false},
      {"one beaten, one not", job_with_bars({{"itl_p50_ms", 20.0}, {"e2e_p50_ms", 2000.0}}), 8, false},
      {"max_parallel measured", job_with_bars({{"itl_p50_ms", 20.0}, {"tokens_per_sec_multi", 500.0}}), 8, true},
      {"max_parallel not measured yet", job_with_bars({{"itl_p50_ms", 20.0}, {"tokens_per_sec_multi", 500.0}}), 16,
       false},
      {"goodput after violation, nothing eligible", job_with_bars({{"goodput_rps", 0.5}}), 8, true},
      {"higher-is-better within margin", job_with_bars({{"tps_per_watt", 0.27}}), 8, false},
      {"higher-is-better beyond margin", job_with_bars({{"tps_per_watt", 0.28}}), 8, true},
      {"both beaten", job_with_bars({{"itl_p50_ms", 20.0}, {"e2e_p50_ms", 500.0}}), 8, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pruning_check(c.job, ladder, c.max_parallel).has_value(), c.pruned) << c.label;
}

TEST(PruningCheck, NamesTheMostClearlyBeatenBar) {
  // itl: ratio 20 / 25 = 0.8; throughput: 60 / 100 = 0.6.
  const std::vector<LadderPoint> ladder = {point(1, 15, R"({"median_itl_ms": 25, "output_throughput": 60})")};
  // Both bars are out of reach, 25 against a limit of 22 and 60 against 90. Only the ITL bar has
  // an incumbent, so the decision naming the throughput bar must carry none, not borrow the other
  // bar's.
  const Job job = job_with_bars({{"itl_p50_ms", 20.0}, {"tokens_per_sec_multi", 100.0}}, {{"itl_p50_ms", 3}});
  // With max_parallel 1 the single point is also the last one needed, which is what gives
  // throughput a bound.
  auto d = pruning_check(job, ladder, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bar_metric, "tokens_per_sec_multi");
  EXPECT_EQ(d->bar, 100.0);
  EXPECT_EQ(d->bound, 60.0);
  EXPECT_EQ(d->concurrency, 1u);
  EXPECT_EQ(d->incumbent_benchmark_id, std::nullopt);
}

}  // namespace
}  // namespace corvel
