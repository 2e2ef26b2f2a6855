// From pages to engine-neutral figures: what one scrape says (Derived), with
// the counters read over the interval since the previous scrape of the same
// window, and what a window of scrapes (a point, the warm-up, the probe) says
// altogether (FigureSum, into rules::EngineFigures).
//
// Replicas (samples of a family that differ only in a replica label) are
// summed, shares averaged, and counted. A counter that goes backwards (an
// engine restarted) restarts its interval: the scrape gives no figure from
// that family rather than a wrong one, and the next scrape counts from the new
// value.
//
// Thread-safety: plain values; one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "gauges/page.h"
#include "rules/engine_gauges.h"

namespace corvel::gauges {

// One scrape's figures; absent where the engine does not publish them (and,
// for the interval figures, on a window's first scrape).
struct Derived {
  std::optional<double> running, waiting;
  std::optional<double> kv_usage;  // 0..1
  // Hits over queries in the interval, from the counters (or the engine's own
  // rate gauge where it publishes no counters).
  std::optional<double> prefix_hit_rate;
  // The interval's counts behind that rate, so a window's rate is their sums' ratio.
  std::optional<double> prefix_queries, prefix_hits;
  std::optional<double> preemptions;  // over the interval
  uint32_t replicas = 1;              // engines whose samples were summed
  bool restarted = false;             // a counter went backwards in the interval
};

class Window {
 public:
  // The figures of the window's next scrape.
  Derived add(const Page& page);

 private:
  std::unordered_map<std::string, double> last_;  // counter series -> its value at the previous scrape
};

// A window's figures from its scrapes' Derived, one at a time.
class FigureSum {
 public:
  void add(const Derived& d);
  rules::EngineFigures figures() const;
  uint32_t scrapes() const { return scrapes_; }

 private:
  uint32_t scrapes_ = 0;
  uint32_t running_n_ = 0, waiting_n_ = 0, waiting_busy_ = 0, rate_n_ = 0;
  double running_sum_ = 0, queries_ = 0, hits_ = 0, rate_sum_ = 0;
  std::optional<double> max_running_, max_waiting_, max_kv_, preemptions_;
  bool counted_ = false;  // some interval gave prefix counts
  uint32_t replicas_ = 1;
};

}  // namespace corvel::gauges
