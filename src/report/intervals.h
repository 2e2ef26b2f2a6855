// How sure a figure is: 95 % intervals for the report's latency percentiles
// and throughputs, the interval of a ratio between two runs, and the verdict
// word a comparison earns.
//
// Percentile intervals are distribution-free: the order statistics whose ranks
// bracket the percentile with 95 % probability under the binomial law of how
// many values fall below it. Throughput intervals are batch means: the
// point's duration cut into equal windows, each window's rate one
// observation, a Student t interval over them (tokens are spread over the
// stretch of time their request streamed, so a window holds a share of a long
// request rather than all or nothing). A ratio's interval combines the two
// runs' intervals on the log scale (the MOVER rule of Zou and Donner), which
// keeps the asymmetry of each.
//
// Not here: reading logs or choosing which points match (compare.h).
//
// Pure; thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel::report {

inline constexpr double kConfidence = 0.95;

// The change between two runs that noise alone can make. Measured: two runs
// of the demo job back to back against one simulated engine on a shared
// 15-core machine (eight matched points, 70 figures) differed by at most
// 1.6 % on the figures whose own intervals excluded no change (a p99 of gaps
// moved by up to 57 %, but its intervals held 1; in a later pair, with the
// gap p99's interval from the gaps themselves, it moved by up to 14 % and its
// intervals still held 1 at all eight points). Three times that allows for
// a busier machine and an engine less steady than the simulated one; a run's
// repeats widen it where their spread says more. A change smaller than this
// is no clear difference however narrow its interval.
inline constexpr double kRunNoise = 0.05;

// The number of equal windows a point's duration is cut into for its
// throughput interval; fewer when the point has few completions.
inline constexpr size_t kBatches = 10;

inline constexpr double kOpen = std::numeric_limits<double>::infinity();

// An estimate with its interval. `low` may be 0 and `high` kOpen when the
// data cannot bound that side (a p99 of fewer than ~370 values has no upper
// order statistic to stand on).
struct Estimate {
  double value = 0;
  double low = 0, high = kOpen;

  bool bounded() const { return low > 0 && high < kOpen; }
};

// The harness's percentile of `values` (linear interpolation between ranks)
// with its distribution-free interval; nothing for an empty list.
std::optional<Estimate> percentile_interval(std::span<const double> values, double p);

// 1-based ranks [low, high] of the order statistics that bracket the p-th
// percentile of n values with at least kConfidence; 0 for an unbounded low
// side, n + 1 for an unbounded high side.
struct Ranks {
  size_t low = 0, high = 0;
};
Ranks percentile_ranks(size_t n, double p);

// The harness's percentile of values that come in clusters, with a 95 %
// interval whose ends are order statistics of the values themselves. Values
// of one cluster move together (the gaps of one request, or of one stretch of
// a point's time, when a slow step slows every stream in it), so they count
// for fewer independent values: as many fewer as the share of values below
// the percentile varies more across the clusters than independent values
// would make it (the design effect of cluster sampling). The ranks are the
// binomial ones of that smaller count, never narrower than the independent
// ones; one cluster leaves both sides open. `cluster[i]` names value i's
// cluster. Nothing for an empty list. REQUIRES: cluster.size() == values.size().
std::optional<Estimate> clustered_percentile_interval(std::span<const double> values,
                                                      std::span<const uint32_t> cluster, double p);

// The mean of the observations with its Student t interval; nothing for
// fewer than two.
std::optional<Estimate> mean_interval(std::span<const double> values);

// One request's contribution to a point's rate: `amount` (tokens, or 1 for a
// good request) spread evenly over [start_s, end_s].
struct Spread {
  double start_s = 0, end_s = 0;
  double amount = 0;
};

// The rate (amount per second) over [from_s, to_s] with its batch-means
// interval; nothing when the window is empty or too few amounts fall in it.
std::optional<Estimate> rate_interval(std::span<const Spread> spreads, double from_s, double to_s);

// b / a with its interval from the two estimates' (MOVER on the log scale);
// nothing when either value is not positive.
std::optional<Estimate> ratio_interval(const Estimate& a, const Estimate& b);

enum class Change { better, worse, none };

// The verdict on a ratio b / a: better or worse only when its interval
// excludes 1 and the ratio lies beyond the noise between runs (1 + noise, or
// its reciprocal). `lower_is_better` for latencies.
Change judge_ratio(const Estimate& ratio, bool lower_is_better, double noise);

const char* change_word(Change c);

// How many values a percentile would need for its interval to lie within
// ±`within` of it, scaling the present interval's wider side as 1/sqrt(n);
// when a side is open, at least the count that first closes it.
size_t values_needed(const Estimate& e, size_t n, double p, double within);

}  // namespace corvel::report
