#include "report/intervals.h"

#include <algorithm>
#include <cmath>

#include "jsonval/jsonval.h"

namespace corvel::report {
namespace {

constexpr double kTail = (1.0 - kConfidence) / 2.0;

// Two-sided 95 % critical values of Student's t by degrees of freedom.
constexpr double kT975[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
                            2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
                            2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};

double t_critical(size_t df) {
  if (df == 0) return kOpen;
  if (df <= std::size(kT975)) return kT975[df - 1];
  return 1.96 + 2.4 / static_cast<double>(df);  // within 0.002 of the table beyond 30
}

}  // namespace

Ranks percentile_ranks(size_t n, double p) {
  Ranks r{0, n + 1};
  if (n == 0) return r;
  const double q = std::clamp(p / 100.0, 0.0, 1.0);
  // B, the number of values below the true percentile, is binomial(n, q):
  // x_(l) <= it exactly when B >= l, and x_(u) >= it exactly when B < u.
  // l is the largest rank with P(B <= l - 1) <= kTail, u the smallest with
  // P(B >= u) <= kTail.
  const double lq = std::log(q), l1q = std::log1p(-q);
  const double ln_n = std::lgamma(static_cast<double>(n) + 1.0);
  auto pmf = [&](size_t k) {
    if (q == 0.0) return k == 0 ? 1.0 : 0.0;
    if (q == 1.0) return k == n ? 1.0 : 0.0;
    const double kd = static_cast<double>(k), nd = static_cast<double>(n);
    return std::exp(ln_n - std::lgamma(kd + 1.0) - std::lgamma(nd - kd + 1.0) + kd * lq + (nd - kd) * l1q);
  };
  double below = 0;  // P(B <= k - 1)
  for (size_t k = 0; k <= n; ++k) {
    if (k >= 1 && below <= kTail) r.low = k;
    const double next = below + pmf(k);
    // P(B >= k + 1) = 1 - P(B <= k).
    if (1.0 - next <= kTail && k + 1 <= n) {
      r.high = k + 1;
      break;
    }
    below = next;
  }
  return r;
}

std::optional<Estimate> percentile_interval(std::span<const double> values, double p) {
  std::optional<double> v = percentile(values, p);
  if (!v) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const Ranks r = percentile_ranks(sorted.size(), p);
  Estimate e{*v, 0.0, kOpen};
  if (r.low >= 1) e.low = std::min(sorted[r.low - 1], *v);
  if (r.high <= sorted.size()) e.high = std::max(sorted[r.high - 1], *v);
  return e;
}

std::optional<Estimate> clustered_percentile_interval(std::span<const double> values,
                                                      std::span<const uint32_t> cluster, double p) {
  std::optional<double> v = percentile(values, p);
  if (!v) return std::nullopt;
  const size_t n = values.size();
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  // Per cluster: its values, and those below the percentile (a tie counts
  // half, or a tail of equal values would hide in the cluster that holds it).
  std::vector<std::pair<double, double>> counts;
  for (size_t i = 0; i < n; ++i) {
    if (cluster[i] >= counts.size()) counts.resize(cluster[i] + size_t{1});
    counts[cluster[i]].first += 1;
    counts[cluster[i]].second += values[i] < *v ? 1.0 : values[i] == *v ? 0.5 : 0.0;
  }
  std::erase_if(counts, [](const auto& c) { return c.first == 0; });
  Estimate e{*v, 0.0, kOpen};
  if (counts.size() < 2) return e;  // one cluster cannot show its own spread
  // The share's variance over the clusters against the one independent
  // values would give: the design effect, which turns the n values into the
  // count of independent ones they are worth. The ranks are the binomial ones
  // of that count, read back as shares of the values.
  const double share = std::clamp(p / 100.0, 0.0, 1.0), nd = static_cast<double>(n);
  const double k = static_cast<double>(counts.size());
  double sq = 0;
  for (const auto& [m, y] : counts) sq += (y - share * m) * (y - share * m);
  const double clustered = k / (k - 1) * sq / (nd * nd), independent = share * (1 - share) / nd;
  const double effect = independent > 0 ? std::max(1.0, clustered / independent) : 1.0;
  const size_t worth = std::max<size_t>(1, static_cast<size_t>(nd / effect));
  const Ranks r = percentile_ranks(worth, p);
  const double scale = nd / static_cast<double>(worth);
  if (r.low >= 1) {
    const size_t low = std::clamp<size_t>(static_cast<size_t>(std::floor(static_cast<double>(r.low) * scale)), 1, n);
    e.low = std::min(sorted[low - 1], *v);
  }
  if (r.high <= worth) {
    const size_t high = std::clamp<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(r.high) * scale)), 1, n);
    e.high = std::max(sorted[high - 1], *v);
  }
  return e;
}

std::optional<Estimate> mean_interval(std::span<const double> values) {
  const size_t n = values.size();
  if (n < 2) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(n);
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  const double se = std::sqrt(sq / static_cast<double>(n - 1) / static_cast<double>(n));
  const double half = t_critical(n - 1) * se;
  return Estimate{mean, std::max(0.0, mean - half), mean + half};
}

std::optional<Estimate> rate_interval(std::span<const Spread> spreads, double from_s, double to_s) {
  if (!(to_s > from_s)) return std::nullopt;
  size_t inside = 0;
  for (const Spread& s : spreads) inside += s.end_s >= from_s && s.start_s <= to_s;
  // Two amounts a window at least, or the windows are mostly empty.
  const size_t k = std::min(kBatches, inside / 2);
  if (k < 2) return std::nullopt;
  const double width = (to_s - from_s) / static_cast<double>(k);
  std::vector<double> amount(k, 0.0);
  for (const Spread& s : spreads) {
    const double a = std::max(s.start_s, from_s), b = std::min(s.end_s, to_s);
    if (b < a) continue;
    if (!(s.end_s > s.start_s)) {
      const size_t w = std::min(k - 1, static_cast<size_t>((b - from_s) / width));
      amount[w] += s.amount;
      continue;
    }
    const double density = s.amount / (s.end_s - s.start_s);
    for (size_t w = static_cast<size_t>((a - from_s) / width); w < k; ++w) {
      const double lo = from_s + width * static_cast<double>(w), hi = lo + width;
      if (lo > b) break;
      const double overlap = std::min(b, hi) - std::max(a, lo);
      if (overlap > 0) amount[w] += density * overlap;
    }
  }
  for (double& a : amount) a /= width;
  return mean_interval(amount);
}

std::optional<Estimate> ratio_interval(const Estimate& a, const Estimate& b) {
  if (!(a.value > 0) || !(b.value > 0)) return std::nullopt;
  const double r = std::log(b.value) - std::log(a.value);
  // Distances on the log scale to each side; an unbounded side is infinite.
  auto down = [](const Estimate& e) { return e.low > 0 ? std::log(e.value) - std::log(e.low) : kOpen; };
  auto up = [](const Estimate& e) { return e.high < kOpen ? std::log(e.high) - std::log(e.value) : kOpen; };
  const double lo = r - std::hypot(down(b), up(a));
  const double hi = r + std::hypot(up(b), down(a));
  return Estimate{std::exp(r), std::isfinite(lo) ? std::exp(lo) : 0.0, std::isfinite(hi) ? std::exp(hi) : kOpen};
}

Change judge_ratio(const Estimate& ratio, bool lower_is_better, double noise) {
  const bool excludes_one = ratio.low > 1.0 || ratio.high < 1.0;
  const double limit = 1.0 + noise;
  const bool beyond_noise = ratio.value > limit || ratio.value < 1.0 / limit;
  if (!excludes_one || !beyond_noise) return Change::none;
  const bool higher = ratio.value > 1.0;
  return higher != lower_is_better ? Change::better : Change::worse;
}

const char* change_word(Change c) {
  switch (c) {
    case Change::better: return "better";
    case Change::worse: return "worse";
    default: return "no clear difference";
  }
}

size_t values_needed(const Estimate& e, size_t n, double p, double within) {
  if (e.bounded() && e.value > 0 && n > 0) {
    const double wide = std::max(e.high / e.value - 1.0, 1.0 - e.low / e.value);
    if (wide <= within) return n;
    return static_cast<size_t>(std::ceil(static_cast<double>(n) * (wide / within) * (wide / within) - 1e-9));
  }
  // The first count whose interval has both sides: doubling, then bisecting.
  size_t lo = std::max<size_t>(n, 1), hi = lo;
  auto closed = [p](size_t m) {
    const Ranks r = percentile_ranks(m, p);
    return r.low >= 1 && r.high <= m;
  };
  while (!closed(hi)) {
    lo = hi;
    hi *= 2;
    if (hi > (size_t{1} << 40)) return hi;
  }
  while (lo + 1 < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    (closed(mid) ? hi : lo) = mid;
  }
  return closed(lo) ? lo : hi;
}

}  // namespace corvel::report
