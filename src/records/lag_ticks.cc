/*
 * Counts how late event loops reach a periodic deadline and publishes the current tick object to
 * them. The published pointer changes under a mutex, and a generation counter rises with it so
 * that a loop can notice the change without locking.
 */
#include "records/lag_ticks.h"

#include <mutex>

namespace corvel {

namespace {

std::mutex g_mu;
std::shared_ptr<LagTicks> g_ticks;  // guarded by g_mu
std::atomic<uint64_t> g_generation{0};

}  // namespace

LagTicks::LagTicks(Clock::duration period) : period_(period), due_((Clock::now() + period).time_since_epoch().count()) {}

LagTicks::Clock::time_point LagTicks::poll(Clock::time_point now) {
  Clock::rep due = due_.load(std::memory_order_acquire);
  const Clock::rep at = now.time_since_epoch().count();
  // A failed exchange reloads due, so a caller that lost the race leaves once the new deadline
  // lies past its now. With a 10 ms period, due 100 and now 137 record 37 ms and set due to 147.
  while (at >= due) {
    if (due_.compare_exchange_weak(due, (now + period_).time_since_epoch().count(), std::memory_order_acq_rel)) {
      lag_ms_.add(std::chrono::duration<double, std::milli>(Clock::duration(at - due)).count());
      ticks_.fetch_add(1, std::memory_order_relaxed);
      return now + period_;
    }
  }
  return Clock::time_point(Clock::duration(due));
}

void LagTicks::restart(Clock::time_point now) {
  due_.store((now + period_).time_since_epoch().count(), std::memory_order_release);
}

void set_metered(std::shared_ptr<LagTicks> ticks) {
  std::lock_guard lock(g_mu);
  g_ticks = std::move(ticks);
  g_generation.fetch_add(1, std::memory_order_release);
}

void clear_metered(const LagTicks* ticks) {
  std::lock_guard lock(g_mu);
  // A late clear by a former owner must not drop ticks installed since.
  if (g_ticks.get() != ticks) return;
  g_ticks.reset();
  g_generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<LagTicks> metered() {
  std::lock_guard lock(g_mu);
  return g_ticks;
}

uint64_t metered_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace corvel
