/*
 * Runs one io_context on a set of threads that grows when its work has to wait. The constructor
 * starts the first threads and, if there is room for more, a watcher, which times small handlers
 * posted to the same context and adds a thread when one runs late. The destructor must end the
 * watcher before joining the others, because until then the watcher may still append to threads_.
 */
#include "main/runtime_threads.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>

namespace corvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts the cores in the process's affinity mask, so a process pinned to 4 of 64 cores gets 4. If
// the mask cannot be read, hardware_concurrency() is used, raised to at least 1 because it may
// return 0.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

RuntimeThreads::RuntimeThreads(boost::asio::io_context& ioc, Options options) : ioc_(ioc), options_(options) {
  const unsigned initial = std::max(1u, options_.initial);
  for (unsigned i = 0; i < initial; ++i) {
    if (!add() && i == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                  "starting the runtime's first thread");
  }
  if (count() < options_.most) watcher_ = std::thread([this] { watch(); });
}

RuntimeThreads::~RuntimeThreads() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& t : threads_) t.join();
}

bool RuntimeThreads::add() {
  try {
    threads_.emplace_back([this] { ioc_.run(); });
  } catch (const std::system_error&) {
    return false;  // the system refuses a thread: the run goes on with those it has
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RuntimeThreads::watch() {
  // The probe's state outlives the watcher: a probe still queued when the
  // watcher ends runs (or is destroyed) later.
  struct Probe {
    std::atomic<int64_t> ran_ns{0};
  };
  std::unique_lock lock(mu_);
  std::chrono::milliseconds period = options_.period;
  while (!stop_ && count() < options_.most) {
    auto probe = std::make_shared<Probe>();
    const SteadyClock::time_point posted = SteadyClock::now();
    boost::asio::post(ioc_, [probe] {
      probe->ran_ns.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
    });
    // The wait releases mu_, which lets the destructor set stop_; the probe is judged only after
    // the whole period has passed.
    if (wake_.wait_for(lock, period, [this] { return stop_; }) || ioc_.stopped()) break;
    const int64_t ran = probe->ran_ns.load(std::memory_order_acquire);
    const SteadyClock::duration waited = ran == 0 ? SteadyClock::duration::max() : SteadyClock::duration(ran) - posted.time_since_epoch();
    // Not run yet, or run late: every thread was busy (or blocked) meanwhile.
    if (waited > options_.late) {
      if (!add()) break;
      period = options_.period;
    } else if (waited > options_.late / 4) {
      period = options_.period;
    } else {
      // With the defaults, probes that run within 500 microseconds move the period from 100 ms to
      // 200, 400, 800 and then 1600 ms, where it stays.
      period = std::min(options_.slowest, period * 2);
    }
  }
}

RuntimeThreads::Options RuntimeThreads::for_this_process() {
  Options o;
  o.most = std::max(o.initial, usable_cores());
  // A value from 1 to 4096 sets both bounds alike, so no watcher starts once all N threads run;
  // anything else, such as 0 or plain text, leaves the choice above.
  if (const char* v = std::getenv("CORVEL_RUNTIME_THREADS"); v && *v) {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0 && n <= 4096) o.initial = o.most = static_cast<unsigned>(n);
  }
  return o;
}

}  // namespace corvel
