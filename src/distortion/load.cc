#include "distortion/load.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "records/lag_ticks.h"
#include "records/progress.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

double process_cpu_s() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

rules::LoadVerdict harness_load(const LoadFigures& f, const rules::PointLatencies& point) {
  return rules::judge_harness_load(
      {.cpu_share = f.cpu_share(), .ticks = f.ticks, .lag_p99_ms = f.lag_p99_ms, .lateness = f.lateness}, point);
}

bool harness_busy(const LoadFigures& f, const rules::PointLatencies& point) {
  const rules::LoadVerdict v = harness_load(f, point);
  return v == rules::LoadVerdict::busy || v == rules::LoadVerdict::delayed;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The runtime's timer and the ticks. Lives as long as the meter or a pending
// wait, whichever is longer; the timer and `standing_back` are touched only on
// its strand.
struct LoadMeter::Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(const asio::any_io_executor& ex, SteadyClock::duration p, LagTicks::When when)
      : timer(asio::make_strand(ex)), ticks(std::make_shared<LagTicks>(p, when)) {}

  // Each wait ends at the next due instant, timed from the moment the previous
  // tick ran. While a reactor loop hosts the ticks the timer stands back, and
  // when it takes them over again it starts afresh: the ticks nobody watched
  // in between were no loop's lateness.
  void arm(SteadyClock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      // A wait ended early (wake_up) looks like any other; stop() cancels too.
      if (self->ticks->stopped() || (e && e != asio::error::operation_aborted)) return;
      self->look();
    });
  }

  void look() {
    const SteadyClock::time_point now = SteadyClock::now();
    if (ticks->hosted()) return park(true);
    if (standing_back) {
      standing_back = false;
      ticks->restart(now);
    }
    const SteadyClock::time_point at = ticks->poll(now);
    if (at == LagTicks::kNoTick) return park(false);
    arm(at);
  }

  // Waits with no deadline until the loops give the ticks back (`for_host`),
  // or a piece without a stamp wants them (LagTicks::set_waker): between
  // points and while a loop hosts the ticks the runtime does not wake at all.
  // A loop may take the ticks up and give them back meanwhile, so the next
  // look starts afresh. The flag goes up before the last look, so a change
  // that came just before is not missed.
  void park(bool for_host) {
    standing_back = true;
    parked.store(true, std::memory_order_seq_cst);
    if (!ticks->hosted() && (for_host || unstamped_noted())) {
      parked.store(false, std::memory_order_relaxed);
      return arm(SteadyClock::now());
    }
    arm(SteadyClock::time_point::max());
  }

  // From any thread: ends a parked wait (a post and a wake-up only then).
  void wake_up() {
    if (!parked.load(std::memory_order_seq_cst)) return;
    asio::post(timer.get_executor(), [w = weak_from_this()] {
      const std::shared_ptr<Ticker> self = w.lock();
      if (self && self->parked.exchange(false, std::memory_order_relaxed)) self->timer.cancel();
    });
  }

  asio::steady_timer timer;
  std::shared_ptr<LagTicks> ticks;
  bool standing_back = false;
  std::atomic<bool> parked{false};
};

std::unique_ptr<LoadMeter> LoadMeter::start(const asio::any_io_executor& executor, SteadyClock::duration period,
                                            LagTicks::When when) {
  std::unique_ptr<LoadMeter> m(new LoadMeter());
  m->ticker_ = std::make_shared<Ticker>(executor, period, when);
  m->ticker_->ticks->set_waker([w = std::weak_ptr<Ticker>(m->ticker_)] {
    if (const std::shared_ptr<Ticker> t = w.lock()) t->wake_up();
  });
  m->cpu_at_start_ = process_cpu_s();
  m->wall_at_start_ = SteadyClock::now();
  set_metered(m->ticker_->ticks);
  asio::post(m->ticker_->timer.get_executor(), [t = m->ticker_] { t->look(); });
  return m;
}

LoadMeter::~LoadMeter() {
  if (!stopped_) stop();
}

LoadFigures LoadMeter::stop() {
  LoadFigures f;
  f.wall_s = std::chrono::duration<double>(SteadyClock::now() - wall_at_start_).count();
  f.cpu_s = process_cpu_s() - cpu_at_start_;
  f.cpus = usable_cpus();
  stopped_ = true;
  ticker_->ticks->stop();
  clear_metered(ticker_->ticks.get());
  // The wait is cancelled on the timer's strand; a tick already running sees
  // `stopped` and does not arm again.
  asio::post(ticker_->timer.get_executor(), [t = ticker_] { t->timer.cancel(); });
  f.ticks = ticker_->ticks->ticks();
  f.lag_p50_ms = ticker_->ticks->lag_ms().quantile(0.50);
  f.lag_p99_ms = ticker_->ticks->lag_ms().quantile(0.99);
  return f;
}

}  // namespace corvel
