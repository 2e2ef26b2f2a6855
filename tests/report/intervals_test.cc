// The statistics behind the comparison: order-statistic ranks, t intervals,
// batch means, ratio intervals, the verdict rule and the early-stopping count.
#include "report/intervals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace corvel::report {
namespace {

// Ranks checked against the exact binomial sums (and, for the median of 100,
// the published table: the 40th and 61st values).
TEST(Intervals, PercentileRanksBracketWithNinetyFivePercent) {
  struct Case {
    size_t n;
    double p;
    size_t low, high;
  };
  const Case cases[] = {
      {100, 50, 40, 61}, {10, 50, 2, 9},    {1000, 50, 469, 532}, {1000, 99, 983, 997},
      {5, 50, 0, 6},      // too few for either side
      {100, 99, 97, 101},  // no upper order statistic: open
      {367, 99, 359, 368},  // still open
      {368, 99, 360, 368},  // the first count that closes a p99
      {0, 50, 0, 1},
  };
  for (const Case& c : cases) {
    const Ranks r = percentile_ranks(c.n, c.p);
    EXPECT_EQ(r.low, c.low) << c.n << " values, p" << c.p;
    EXPECT_EQ(r.high, c.high) << c.n << " values, p" << c.p;
  }
}

TEST(Intervals, PercentileIntervalIsTheHarnessFigureBetweenOrderStatistics) {
  std::vector<double> v;
  for (int i = 1000; i >= 1; --i) v.push_back(i);  // unsorted on purpose
  std::optional<Estimate> e = percentile_interval(v, 99);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->value, 990.01, 1e-9);  // linear interpolation between ranks, as the harness does
  EXPECT_EQ(e->low, 983);
  EXPECT_EQ(e->high, 997);
  EXPECT_TRUE(e->bounded());

  std::vector<double> few(v.begin(), v.begin() + 100);
  e = percentile_interval(few, 99);
  ASSERT_TRUE(e);
  EXPECT_GT(e->low, 0);
  EXPECT_EQ(e->high, kOpen);
  EXPECT_FALSE(percentile_interval(std::vector<double>{}, 50));
}

// Values that move together widen the interval; values that do not keep the
// independent one; the ends are always values of the list.
TEST(Intervals, ClusteredPercentileWidensForValuesThatMoveTogether) {
  std::vector<double> v;
  for (int i = 1000; i >= 1; --i) v.push_back(i);
  std::vector<uint32_t> own(v.size());
  for (size_t i = 0; i < v.size(); ++i) own[i] = static_cast<uint32_t>(i);
  std::optional<Estimate> e = clustered_percentile_interval(v, own, 99);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->value, 990.01, 1e-9);
  // One value a cluster: never narrower than the independent ranks (983,
  // 997), and no more than a rank or two wider.
  EXPECT_LE(e->low, 983);
  EXPECT_GE(e->low, 981);
  EXPECT_GE(e->high, 997);
  EXPECT_LE(e->high, 999);

  // 50 clusters of 20, evenly mixed: the tail spreads as if independent.
  std::vector<uint32_t> mixed(v.size());
  for (size_t i = 0; i < v.size(); ++i) mixed[i] = static_cast<uint32_t>(i % 50);
  e = clustered_percentile_interval(v, mixed, 99);
  ASSERT_TRUE(e && e->bounded());
  EXPECT_LE(e->high - e->low, 20);

  // The same 50 clusters, each a run of neighbouring values: the slowest one
  // holds the whole tail, and the interval must say how little that shows.
  std::vector<uint32_t> runs(v.size());
  for (size_t i = 0; i < v.size(); ++i) runs[i] = static_cast<uint32_t>(i / 20);
  e = clustered_percentile_interval(v, runs, 99);
  ASSERT_TRUE(e);
  EXPECT_LT(e->low, 983 - 10);
  EXPECT_EQ(std::floor(e->low), e->low) << "an order statistic, not a blend";

  e = clustered_percentile_interval(v, std::vector<uint32_t>(v.size(), 7), 99);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->low, 0) << "one cluster cannot show its own spread";
  EXPECT_EQ(e->high, kOpen);
  EXPECT_FALSE(clustered_percentile_interval(std::vector<double>{}, std::vector<uint32_t>{}, 99));
}

TEST(Intervals, MeanIntervalUsesStudentT) {
  std::optional<Estimate> e = mean_interval(std::vector<double>{1, 2, 3});
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->value, 2);
  EXPECT_NEAR(e->high - 2, 4.303 / std::sqrt(3.0), 1e-9);  // t(2) x sd 1 / sqrt(3)
  EXPECT_EQ(e->low, 0);  // a rate is never negative
  EXPECT_FALSE(mean_interval(std::vector<double>{5}));
}

// A steady stream gives a tight interval around its rate; a stream that stops
// half way through gives a wide one; too few requests give none.
TEST(Intervals, RateIntervalFromBatchMeans) {
  std::vector<Spread> steady;
  for (int i = 0; i < 100; ++i) steady.push_back({i * 0.1, i * 0.1 + 0.1, 10});  // 100 tokens/s
  std::optional<Estimate> e = rate_interval(steady, 0, 10);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->value, 100, 1e-6);
  EXPECT_NEAR(e->low, 100, 1e-6);
  EXPECT_NEAR(e->high, 100, 1e-6);

  std::vector<Spread> stalled(steady.begin(), steady.begin() + 50);
  e = rate_interval(stalled, 0, 10);
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->value, 50, 1e-6);
  EXPECT_LT(e->low, 20);
  EXPECT_GT(e->high, 80);

  EXPECT_FALSE(rate_interval(std::vector<Spread>{{0, 1, 5}, {1, 2, 5}, {2, 3, 5}}, 0, 3));
  EXPECT_FALSE(rate_interval(steady, 5, 5));
}

TEST(Intervals, RatioIntervalCombinesBothSidesOnTheLogScale) {
  // Each +-10 % on the log scale: the ratio's interval is sqrt(2) times as wide.
  const double f = std::exp(0.1);
  std::optional<Estimate> r = ratio_interval({10, 10 / f, 10 * f}, {20, 20 / f, 20 * f});
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->value, 2);
  EXPECT_NEAR(std::log(r->high / 2), 0.1 * std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(std::log(2 / r->low), 0.1 * std::sqrt(2.0), 1e-12);
  // An open side of either run opens the ratio on the side it pushes.
  r = ratio_interval({10, 9, kOpen}, {20, 18, 22});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low, 0);
  EXPECT_LT(r->high, kOpen);
  EXPECT_FALSE(ratio_interval({0, 0, 1}, {1, 1, 1}));
}

TEST(Intervals, VerdictNeedsAnIntervalClearOfOneAndAChangeBeyondTheNoise) {
  struct Case {
    Estimate ratio;
    bool lower_is_better;
    Change want;
  };
  const Case cases[] = {
      {{1.5, 1.4, 1.6}, true, Change::worse},     // latency up by half
      {{1.5, 1.4, 1.6}, false, Change::better},   // throughput up by half
      {{0.6, 0.55, 0.65}, true, Change::better},  // latency down
      {{0.6, 0.55, 0.65}, false, Change::worse},
      {{1.04, 1.02, 1.06}, true, Change::none},   // clear of 1 but within the noise
      {{1.5, 0.9, 2.5}, true, Change::none},      // beyond the noise but the interval holds 1
      {{1.5, 1.2, kOpen}, true, Change::worse},   // an open side far from 1 does not matter
      {{1.5, 0, kOpen}, true, Change::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_ratio(c.ratio, c.lower_is_better, 0.1), c.want)
        << c.ratio.value << " [" << c.ratio.low << ", " << c.ratio.high << "]";
}

TEST(Intervals, ValuesNeededForAPercentileWithinFivePercent) {
  // +-10 % from 400 values: four times as many for half the width.
  EXPECT_EQ(values_needed({100, 90, 110}, 400, 99, 0.05), 1600u);
  EXPECT_EQ(values_needed({100, 97, 102}, 400, 99, 0.05), 400u);
  // An open p99 needs at least the count that closes it.
  EXPECT_EQ(values_needed({100, 90, kOpen}, 100, 99, 0.05), 368u);
}

}  // namespace
}  // namespace corvel::report
