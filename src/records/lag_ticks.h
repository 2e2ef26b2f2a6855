// The event-loop lag of a point: a tick is due every period, and whichever
// event loop hosts the ticks counts, each time it wakes at or after the due
// instant, how late it got there. The loop that reads the point's streams is
// the one to ask (the harness's own reactor while it runs a session); the
// program's runtime hosts them otherwise. A hosting loop wakes for a tick only
// when nothing else woke it in time, so the check costs almost nothing on a
// loop that is reading.
//
// The lag matters only for pieces timed when their line is parsed: a piece
// the kernel stamped on arrival is timed by that stamp, and its own lateness
// is measured (records/sample.h, Lateness). So by default the ticks run only
// while pieces without a stamp are being read (note_unstamped_piece()): none
// on a loop whose pieces all carry a stamp, none on an idle loop (after at
// most one more tick), and poll() then returns kNoTick.
//
// Thread-safety: every member may be called from any thread; a tick is counted
// by exactly one caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "records/progress.h"

namespace corvel {

class LagTicks {
 public:
  using Clock = std::chrono::steady_clock;

  enum class When {
    unstamped,  // while pieces without a kernel stamp are read
    always,     // every period, whatever is read
  };
  // The due instant when no tick is due: a host waits for its other work only.
  static constexpr Clock::time_point kNoTick = Clock::time_point::max();

  explicit LagTicks(Clock::duration period, When when = When::unstamped);

  // When `now` is at or past the due instant: counts one tick, late by now −
  // due, and moves the next due to now + period (a late tick is counted once,
  // not followed by a run of catch-up ticks), or to kNoTick when no piece
  // without a stamp was noted since the last tick (When::unstamped). With no
  // tick due, a piece noted since makes the next one due at now + period.
  // Returns the next due instant.
  Clock::time_point poll(Clock::time_point now);
  // Starts the count afresh from `now`, counting nothing: for a host taking
  // over after the ticks went unwatched for a while.
  void restart(Clock::time_point now);
  Clock::time_point due() const { return Clock::time_point(Clock::duration(due_.load(std::memory_order_acquire))); }
  Clock::duration period() const { return period_; }

  // A loop hosts the ticks from hold() to release() (while it reads the
  // point's streams); another host stands back meanwhile, even when the
  // hosting loop is too busy to poll: that lateness is what is measured.
  void hold() { hosts_.fetch_add(1, std::memory_order_seq_cst); }
  // The last host to let go wakes the standing-back host (set_waker).
  void release() {
    if (hosts_.fetch_sub(1, std::memory_order_seq_cst) == 1) wake();
  }
  bool hosted() const { return hosts_.load(std::memory_order_seq_cst) > 0; }

  // A host that waits with no deadline (no loop polls the ticks, or none is
  // due) is told, by `wake`, when that may have changed: the hosting loops
  // gave the ticks back, or a piece without a stamp was read while no loop
  // hosted them. Set once, before the ticks are shared; `wake` may be called
  // from any thread and must not block.
  void set_waker(std::function<void()> wake) { waker_ = std::move(wake); }
  void wake() const {
    if (waker_) waker_();
  }

  void stop() { stopped_.store(true, std::memory_order_release); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  const LatencyHistogram& lag_ms() const { return lag_ms_; }

 private:
  const Clock::duration period_;
  const When when_;
  std::atomic<Clock::rep> due_;
  std::atomic<int> hosts_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> ticks_{0};
  LatencyHistogram lag_ms_;
  std::function<void()> waker_;
};

// A piece was timed when its line was parsed, without a kernel receive stamp:
// the ticks of When::unstamped run on. For the stream readers; one relaxed
// load when the ticks already know.
void note_unstamped_piece();
// Whether a piece without a stamp was noted since the ticks last looked: for a
// host about to wait with no deadline, to look once more first.
bool unstamped_noted();

// The ticks of the point being metered now, if any, for a loop to host.
// metered_generation() changes whenever they do, so a loop can check it on
// every wake-up for the price of one relaxed load.
void set_metered(std::shared_ptr<LagTicks> ticks);
// Clears them if they are still `ticks`.
void clear_metered(const LagTicks* ticks);
std::shared_ptr<LagTicks> metered();
uint64_t metered_generation();

}  // namespace corvel
