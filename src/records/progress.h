// Live counters of a running point, for people watching the run. The point
// runner updates them once per request as it starts and ends (never per piece);
// a timer elsewhere reads them. Relaxed atomics: a reader wants a recent view,
// not one consistent across members.
//
// Thread-safety: every member may be updated and read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "records/sample.h"

namespace corvel {

// A histogram of positive values in milliseconds on a logarithmic grid (64
// buckets per doubling from 1 µs to about 1.2 hours). A quantile is
// interpolated within its bucket, so a running median moves with the data and
// reads within a few tenths of a percent of the exact one: the precision the
// line that ends a point prints. Adding is one relaxed increment; 16 KiB.
class LatencyHistogram {
 public:
  static constexpr int kPerDoubling = 64;
  static constexpr int kBuckets = 32 * kPerDoubling + 2;

  void add(double ms) {
    if (!(ms >= 0)) return;
    buckets_[bucket_of(ms)].fetch_add(1, std::memory_order_relaxed);
  }

  void clear() {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  }

  // The value below which a share `q` (0..1) of the added values lie,
  // interpolated geometrically within its bucket as if the bucket's values
  // were spread evenly across it; nothing when empty.
  std::optional<double> quantile(double q) const {
    std::array<uint64_t, kBuckets> counts;
    uint64_t total = 0;
    for (int i = 0; i < kBuckets; ++i) total += counts[i] = buckets_[i].load(std::memory_order_relaxed);
    if (total == 0) return std::nullopt;
    const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
    uint64_t before = 0;
    for (int i = 0; i < kBuckets; ++i) {
      if (counts[i] == 0) continue;
      if (static_cast<double>(before + counts[i]) >= rank) {
        if (i == 0) return kLowestMs;
        if (i == kBuckets - 1) return lower_of(i);
        const double within = (rank - static_cast<double>(before)) / static_cast<double>(counts[i]);
        return lower_of(i) * std::exp2(std::clamp(within, 0.0, 1.0) / kPerDoubling);
      }
      before += counts[i];
    }
    return lower_of(kBuckets - 1);
  }

 private:
  static constexpr double kLowestMs = 0.001;
  // Bucket 0 holds values up to kLowestMs; bucket b >= 1 holds
  // [lower_of(b), lower_of(b + 1)); the last bucket also holds everything above.
  static int bucket_of(double ms) {
    if (ms <= kLowestMs) return 0;
    int b = static_cast<int>(std::log2(ms / kLowestMs) * kPerDoubling) + 1;
    return b >= kBuckets ? kBuckets - 1 : b;
  }
  static double lower_of(int b) { return kLowestMs * std::exp2(static_cast<double>(b - 1) / kPerDoubling); }

  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
};

struct PointProgress {
  std::atomic<uint64_t> total{0};       // requests the point will send
  std::atomic<uint64_t> started{0};     // requests sent so far
  // An open loop of conversations: first turns sent so far (each starts one
  // conversation, the unit of its schedule and of `total`); 0 otherwise.
  std::atomic<uint64_t> conversations{0};
  std::atomic<uint64_t> finished{0};    // requests ended, completed or failed
  std::atomic<uint64_t> failed{0};      // of those, failed
  std::atomic<uint64_t> output_tokens{0};
  // An open-loop point's clock (steady_clock, ns since its epoch), 0 until
  // set: with the schedule it tells how many requests are due by now.
  std::atomic<int64_t> clock_ns{0};
  LatencyHistogram ttft_ms;             // completed requests' time to first piece
  LatencyHistogram tpot_ms;             // completed requests' time per output token

  // Counts one request that ended; called once per request, never per piece.
  void count_end(const RequestSample& s) {
    finished.fetch_add(1, std::memory_order_relaxed);
    if (!s.ok) {
      failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    output_tokens.fetch_add(s.output_tokens, std::memory_order_relaxed);
    if (s.ttft_ms) ttft_ms.add(*s.ttft_ms);
    if (s.tpot_ms) tpot_ms.add(*s.tpot_ms);
  }

  void reset(uint64_t requests) {
    total.store(requests, std::memory_order_relaxed);
    clock_ns.store(0, std::memory_order_relaxed);
    started.store(0, std::memory_order_relaxed);
    conversations.store(0, std::memory_order_relaxed);
    finished.store(0, std::memory_order_relaxed);
    failed.store(0, std::memory_order_relaxed);
    output_tokens.store(0, std::memory_order_relaxed);
    ttft_ms.clear();
    tpot_ms.clear();
  }
};

}  // namespace corvel
