// The live view's running medians: they follow the data at the precision the
// point's end line prints, not the grid of a histogram.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "records/progress.h"

namespace corvel {
namespace {

// `n` values evenly spread over [lo, hi].
std::vector<double> spread(double lo, double hi, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / (n - 1));
  return v;
}

double exact(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1];
}

TEST(LatencyHistogram, QuantilesWithinAFewTenthsOfAPercent) {
  struct Case {
    const char* label;
    std::vector<double> values;
    double q;
  };
  std::vector<double> queue = spread(5000, 5300, 1000);
  for (double v : spread(5300, 5600, 1000)) queue.push_back(v);
  std::vector<double> tail = spread(0.05, 0.2, 9000);
  for (double v : spread(20, 30, 1000)) tail.push_back(v);
  const Case cases[] = {
      {"TTFT of a long queue, spread over 300 ms", spread(5000, 5300, 1000), 0.5},
      {"the same queue growing: the median moves with it", queue, 0.5},
      {"sub-millisecond TPOT", spread(0.5, 0.6, 500), 0.5},
      {"a wide spread", spread(1, 10000, 2001), 0.5},
      {"the p99 of mostly idle ticks and some late ones", tail, 0.99},
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    for (double v : c.values) h.add(v);
    const double want = exact(c.values, c.q);
    ASSERT_TRUE(h.quantile(c.q)) << c.label;
    EXPECT_NEAR(*h.quantile(c.q), want, want * 0.003) << c.label;
  }
}

TEST(LatencyHistogram, EmptyAndJunk) {
  LatencyHistogram h;
  EXPECT_FALSE(h.quantile(0.5));
  h.add(std::nan(""));
  h.add(-3);
  EXPECT_FALSE(h.quantile(0.5));
  h.add(0);
  EXPECT_EQ(h.quantile(0.5), 0.001);  // at or below the grid's floor
  h.add(1e12);                        // beyond the grid: the top bucket, no overflow
  EXPECT_GT(*h.quantile(1.0), 4e6);
  h.clear();
  EXPECT_FALSE(h.quantile(0.5));
}

}  // namespace
}  // namespace corvel
