#include "records/lag_ticks.h"

#include <mutex>

namespace corvel {

namespace {

std::mutex g_mu;
std::shared_ptr<LagTicks> g_ticks;  // guarded by g_mu
std::atomic<uint64_t> g_generation{0};
// A piece without a stamp was read since the ticks last looked.
std::atomic<bool> g_unstamped{false};

constexpr LagTicks::Clock::rep kNone = LagTicks::kNoTick.time_since_epoch().count();

}  // namespace

// The first piece noted since the ticks last looked wakes a host that waits
// with no deadline, when no loop hosts them (a hosting loop polls on its next
// wait). That is at most once a period, so the lock is no cost to the readers.
void note_unstamped_piece() {
  if (g_unstamped.load(std::memory_order_relaxed) || g_unstamped.exchange(true, std::memory_order_seq_cst)) return;
  std::lock_guard lock(g_mu);
  if (g_ticks && !g_ticks->hosted()) g_ticks->wake();
}

bool unstamped_noted() { return g_unstamped.load(std::memory_order_seq_cst); }

LagTicks::LagTicks(Clock::duration period, When when)
    : period_(period),
      when_(when),
      due_(when == When::always ? (Clock::now() + period).time_since_epoch().count() : kNone) {}

LagTicks::Clock::time_point LagTicks::poll(Clock::time_point now) {
  Clock::rep due = due_.load(std::memory_order_acquire);
  const Clock::rep at = now.time_since_epoch().count();
  const Clock::rep next = (now + period_).time_since_epoch().count();
  // Whether the ticks go on: a piece without a stamp came since they last looked.
  auto wanted = [&] {
    return when_ == When::always ||
           (g_unstamped.load(std::memory_order_relaxed) && g_unstamped.exchange(false, std::memory_order_relaxed));
  };
  while (due == kNone) {
    if (!wanted()) return kNoTick;
    if (due_.compare_exchange_weak(due, next, std::memory_order_acq_rel)) return now + period_;
  }
  while (at >= due) {
    const bool go_on = wanted();
    if (due_.compare_exchange_weak(due, go_on ? next : kNone, std::memory_order_acq_rel)) {
      lag_ms_.add(std::chrono::duration<double, std::milli>(Clock::duration(at - due)).count());
      ticks_.fetch_add(1, std::memory_order_relaxed);
      return go_on ? now + period_ : kNoTick;
    }
    // Another caller moved the due instant: the piece seen is its to weigh.
    if (go_on && when_ == When::unstamped) note_unstamped_piece();
  }
  return due == kNone ? kNoTick : Clock::time_point(Clock::duration(due));
}

void LagTicks::restart(Clock::time_point now) {
  due_.store(when_ == When::always ? (now + period_).time_since_epoch().count() : kNone, std::memory_order_release);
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
