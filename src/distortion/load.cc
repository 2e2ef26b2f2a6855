#include "distortion/load.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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
  return rules::judge_harness_load({.cpu_share = f.cpu_share(), .ticks = f.ticks, .lag_p99_ms = f.lag_p99_ms}, point);
}

bool harness_busy(const LoadFigures& f, const rules::PointLatencies& point) {
  return harness_load(f, point) != rules::LoadVerdict::fine;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The timer and what it measured. Lives as long as the meter or a pending wait,
// whichever is longer; the timer is touched only on its strand.
struct LoadMeter::Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(const asio::any_io_executor& ex, SteadyClock::duration p) : timer(asio::make_strand(ex)), period(p) {}

  // Each wait is timed from the moment the previous tick ran, so a late tick
  // is counted once rather than followed by a run of catch-up ticks.
  void arm() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (e || self->stopped.load(std::memory_order_acquire)) return;
      const SteadyClock::duration late = SteadyClock::now() - self->timer.expiry();
      self->lag_ms.add(std::max(0.0, std::chrono::duration<double, std::milli>(late).count()));
      self->ticks.fetch_add(1, std::memory_order_relaxed);
      self->arm();
    });
  }

  asio::steady_timer timer;
  SteadyClock::duration period;
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> ticks{0};
  LatencyHistogram lag_ms;
};

std::unique_ptr<LoadMeter> LoadMeter::start(const asio::any_io_executor& executor, SteadyClock::duration period) {
  std::unique_ptr<LoadMeter> m(new LoadMeter());
  m->ticker_ = std::make_shared<Ticker>(executor, period);
  m->cpu_at_start_ = process_cpu_s();
  m->wall_at_start_ = SteadyClock::now();
  asio::post(m->ticker_->timer.get_executor(), [t = m->ticker_] { t->arm(); });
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
  ticker_->stopped.store(true, std::memory_order_release);
  // The wait is cancelled on the timer's strand; a tick already running sees
  // `stopped` and does not arm again.
  asio::post(ticker_->timer.get_executor(), [t = ticker_] { t->timer.cancel(); });
  f.ticks = ticker_->ticks.load(std::memory_order_relaxed);
  f.lag_p50_ms = ticker_->lag_ms.quantile(0.50);
  f.lag_p99_ms = ticker_->lag_ms.quantile(0.99);
  return f;
}

}  // namespace corvel
