// The open-loop arrival schedule: the same inputs give the same instants, the
// span is exactly the target rate's, and each distribution has its shape.
#include <cmath>

#include <gtest/gtest.h>

#include "suite/v2/arrivals.h"

namespace corvel::suite::v2 {
namespace {

struct GapStats {
  double mean = 0, cv = 0;
};

GapStats gap_stats(const std::vector<double>& t) {
  std::vector<double> gaps;
  for (size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
  double sum = 0, sq = 0;
  for (double g : gaps) sum += g;
  const double m = sum / gaps.size();
  for (double g : gaps) sq += (g - m) * (g - m);
  return {m, std::sqrt(sq / (gaps.size() - 1)) / m};
}

TEST(Arrivals, ShapeOfEachDistribution) {
  struct Case {
    const char* label;
    ArrivalDistribution d;
    double rate, k, cv;
  };
  const Case cases[] = {
      {"poisson 200/s", ArrivalDistribution::poisson, 200, 1, 1.0},
      {"poisson 0.5/s", ArrivalDistribution::poisson, 0.5, 1, 1.0},
      {"constant 50/s", ArrivalDistribution::constant, 50, 1, 0.0},
      {"gamma k=4", ArrivalDistribution::gamma, 20, 4, 0.5},
      {"gamma k=0.25 (bursty)", ArrivalDistribution::gamma, 20, 0.25, 2.0},
      {"gamma k=1 is poisson-like", ArrivalDistribution::gamma, 20, 1, 1.0},
  };
  const uint32_t n = 20001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<double> t = arrival_offsets(c.d, c.rate, c.k, n, arrival_seed(0));
    ASSERT_EQ(t.size(), n);
    EXPECT_EQ(t.front(), 0.0);
    // The span is exact, so the mean gap is exactly 1 / rate.
    EXPECT_DOUBLE_EQ(t.back(), (n - 1) / c.rate);
    for (size_t i = 1; i < t.size(); ++i) ASSERT_GE(t[i], t[i - 1]);
    GapStats s = gap_stats(t);
    EXPECT_NEAR(s.mean * c.rate, 1.0, 1e-9);
    EXPECT_NEAR(s.cv, c.cv, 0.05 * std::max(c.cv, 1.0));
  }
}

TEST(Arrivals, SeededAndStable) {
  // Same job, same schedule, bit for bit; another point gets another one.
  auto a = arrival_offsets(ArrivalDistribution::poisson, 10, 1, 50, arrival_seed(3));
  EXPECT_EQ(a, arrival_offsets(ArrivalDistribution::poisson, 10, 1, 50, arrival_seed(3)));
  EXPECT_NE(a, arrival_offsets(ArrivalDistribution::poisson, 10, 1, 50, arrival_seed(4)));
  EXPECT_NE(arrival_seed(0), arrival_seed(1));
  // Pinned values: a change here changes every recorded open-loop run.
  EXPECT_EQ(arrival_seed(0), 20260711u ^ 0x85EBCA6Bu);
  auto p = arrival_offsets(ArrivalDistribution::poisson, 10, 1, 4, arrival_seed(0));
  auto k = arrival_offsets(ArrivalDistribution::gamma, 10, 0.5, 4, arrival_seed(0));
  ASSERT_EQ(p.size(), 4u);
  ASSERT_EQ(k.size(), 4u);
  EXPECT_NEAR(p[1], 0.106381, 1e-6);
  EXPECT_NEAR(p[2], 0.277026, 1e-6);
  EXPECT_NEAR(k[1], 0.00111155, 1e-8);
  EXPECT_NEAR(k[2], 0.0122042, 1e-7);
  EXPECT_EQ(p[3], 0.3);
  EXPECT_EQ(k[3], 0.3);
  auto g = arrival_offsets(ArrivalDistribution::gamma, 10, 2.5, 50, arrival_seed(1));
  EXPECT_EQ(g, arrival_offsets(ArrivalDistribution::gamma, 10, 2.5, 50, arrival_seed(1)));

  // Edge counts: none, one (at 0), two (exactly one gap of 1 / rate).
  EXPECT_TRUE(arrival_offsets(ArrivalDistribution::poisson, 10, 1, 0, 1).empty());
  EXPECT_EQ(arrival_offsets(ArrivalDistribution::poisson, 10, 1, 1, 1), std::vector<double>{0.0});
  EXPECT_EQ(arrival_offsets(ArrivalDistribution::gamma, 4, 0.1, 2, 1), (std::vector<double>{0.0, 0.25}));
  EXPECT_EQ(arrival_offsets(ArrivalDistribution::constant, 4, 1, 3, 1), (std::vector<double>{0.0, 0.25, 0.5}));
}

}  // namespace
}  // namespace corvel::suite::v2
