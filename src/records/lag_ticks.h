// The event-loop lag of a point: a tick is due every period, and whichever
// event loop hosts the ticks counts, each time it wakes at or after the due
// instant, how late it got there. The loop that reads the point's streams is
// the one to ask (the harness's own reactor while it runs a session); the
// program's runtime hosts them otherwise. A hosting loop wakes for a tick only
// when nothing else woke it in time, so the check costs almost nothing on a
// loop that is reading.
//
// Thread-safety: every member may be called from any thread; a tick is counted
// by exactly one caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "records/progress.h"

namespace corvel {

class LagTicks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LagTicks(Clock::duration period);

  // When `now` is at or past the due instant: counts one tick, late by now −
  // due, and moves the next due to now + period (a late tick is counted once,
  // not followed by a run of catch-up ticks). Returns the next due instant.
  Clock::time_point poll(Clock::time_point now);
  // Starts the count afresh from `now`, counting nothing: for a host taking
  // over after the ticks went unwatched for a while.
  void restart(Clock::time_point now);
  Clock::time_point due() const { return Clock::time_point(Clock::duration(due_.load(std::memory_order_acquire))); }
  Clock::duration period() const { return period_; }

  // A loop hosts the ticks from hold() to release() (while it reads the
  // point's streams); another host stands back meanwhile, even when the
  // hosting loop is too busy to poll: that lateness is what is measured.
  void hold() { hosts_.fetch_add(1, std::memory_order_acq_rel); }
  void release() { hosts_.fetch_sub(1, std::memory_order_acq_rel); }
  bool hosted() const { return hosts_.load(std::memory_order_acquire) > 0; }

  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  const LatencyHistogram& lag_ms() const { return lag_ms_; }

 private:
  const Clock::duration period_;
  std::atomic<Clock::rep> due_;
  std::atomic<int> hosts_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> ticks_{0};
  LatencyHistogram lag_ms_;
};

// The ticks of the point being metered now, if any, for a loop to host.
// metered_generation() changes whenever they do, so a loop can check it on
// every wake-up for the price of one relaxed load.
void set_metered(std::shared_ptr<LagTicks> ticks);
// Clears them if they are still `ticks`.
void clear_metered(const LagTicks* ticks);
std::shared_ptr<LagTicks> metered();
uint64_t metered_generation();

}  // namespace corvel
