#include "power/monitor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jsonval/jsonval.h"

namespace corvel {

using Clock = std::chrono::steady_clock;

namespace monitor_detail {

struct State {
  State(boost::asio::any_io_executor ex, std::shared_ptr<GpuSampler> s, Clock::duration p)
      : strand(boost::asio::make_strand(ex)), timer(strand), done(ex, 1), sampler(std::move(s)), period(p) {}

  // The task runs on this strand and the timer is cancelled only through it,
  // so a cancel lands either on a pending tick wait or before the task next
  // reads the stop flag — never in between, where it would be lost.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  // Carries the task's end to stop(); buffered, so an end that comes first is kept.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  const std::shared_ptr<GpuSampler> sampler;
  const Clock::duration period;
  std::atomic<bool> stop_requested{false};

  mutable std::mutex mu;
  std::vector<Sample> samples;  // guarded by mu; appended to by the task only
};

}  // namespace monitor_detail

namespace {

using monitor_detail::State;

boost::asio::awaitable<void> sample_loop(std::shared_ptr<State> s) {
  const Clock::time_point start = Clock::now();
  Clock::time_point due = start;  // the first tick is due at once
  if (s->stop_requested) co_return;
  for (;;) {
    s->timer.expires_at(due);
    boost::system::error_code ec;
    co_await s->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || s->stop_requested) co_return;
    // The next tick is fixed when this one is taken: a sample that overruns it
    // makes it late (taken at once afterwards), not lost.
    const Clock::time_point taken = Clock::now();
    due = tick_after(start, due, taken, s->period);

    // No suspension from here to the append: stop cannot cut a sample short.
    Sample sample;
    sample.at = taken;
    sample.watts = s->sampler->total_watts();
    sample.vram_gb = s->sampler->vram_used_gb();
    if (std::optional<std::vector<ThrottleReading>> throttle = s->sampler->throttle()) {
      sample.throttle = std::move(*throttle);
    }
    {
      std::lock_guard lock(s->mu);
      s->samples.push_back(std::move(sample));
    }
    if (s->stop_requested) co_return;
  }
}

boost::asio::awaitable<void> await_end(std::shared_ptr<State> s) {
  boost::system::error_code ec;
  co_await s->done.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<void> already_stopped() { co_return; }

boost::asio::awaitable<bool> ended_already() { co_return true; }

boost::asio::awaitable<bool> await_end_within(std::shared_ptr<State> s, Clock::duration bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor);
  limit.expires_after(std::min<Clock::duration>(bound, std::chrono::hours(24)));
  // Whichever comes first cancels the other.
  auto first = co_await (s->done.async_receive(nothrow) || limit.async_wait(nothrow));
  co_return first.index() == 0;
}

// Returns true for the one call that raised the flag.
bool request_stop(const std::shared_ptr<State>& s) {
  if (s->stop_requested.exchange(true)) return false;
  boost::asio::post(s->strand, [s] { s->timer.cancel(); });
  return true;
}

}  // namespace

std::shared_ptr<RunMonitor> RunMonitor::start(boost::asio::any_io_executor ex, std::shared_ptr<GpuSampler> sampler,
                                              Clock::duration period) {
  auto state = std::make_shared<State>(ex, std::move(sampler), std::max(period, Clock::duration(1)));
  boost::asio::co_spawn(state->strand, sample_loop(state), [state](std::exception_ptr) {
    // However the task ended (a throwing sampler included), stop() only needs to know that it did.
    state->done.try_send(boost::system::error_code{});
  });
  return std::shared_ptr<RunMonitor>(new RunMonitor(std::move(state)));
}

RunMonitor::~RunMonitor() { request_stop(state_); }

boost::asio::awaitable<void> RunMonitor::stop() {
  if (!request_stop(state_)) return already_stopped();
  return await_end(state_);
}

boost::asio::awaitable<bool> RunMonitor::stop_within(Clock::duration bound) {
  if (!request_stop(state_)) return ended_already();
  return await_end_within(state_, bound);
}

std::vector<Sample> RunMonitor::snapshot() const {
  std::lock_guard lock(state_->mu);
  return state_->samples;
}

PointPower RunMonitor::power_between(Clock::time_point from, Clock::time_point to) const {
  return corvel::power_between(snapshot(), from, to);
}

std::optional<double> RunMonitor::vram_peak_gb() const { return corvel::vram_peak_gb(snapshot()); }

std::vector<ThrottleReading> RunMonitor::throttle_samples() const { return corvel::throttle_samples(snapshot()); }

PointPower power_between(std::span<const Sample> samples, Clock::time_point from, Clock::time_point to) {
  std::vector<double> values;
  for (const Sample& s : samples) {
    if (s.at >= from && s.at <= to && s.watts && *s.watts > 0.0) values.push_back(*s.watts);
  }
  if (values.empty()) {
    auto newest = std::find_if(samples.rbegin(), samples.rend(), [](const Sample& s) { return s.watts.has_value(); });
    if (newest == samples.rend() || !(*newest->watts > 0.0)) return {};
    values.push_back(*newest->watts);
  }
  double sum = 0.0;
  for (double v : values) sum += v;
  double max = *std::max_element(values.begin(), values.end());
  return PointPower{round_to(sum / values.size(), 1), round_to(max, 1)};
}

std::optional<double> vram_peak_gb(std::span<const Sample> samples) {
  std::optional<double> peak;
  for (const Sample& s : samples) {
    if (s.vram_gb && (!peak || *s.vram_gb > *peak)) peak = s.vram_gb;
  }
  if (!peak) return std::nullopt;
  return round_to(*peak, 2);
}

std::vector<ThrottleReading> throttle_samples(std::span<const Sample> samples) {
  std::vector<ThrottleReading> all;
  for (const Sample& s : samples) all.insert(all.end(), s.throttle.begin(), s.throttle.end());
  return all;
}

Clock::time_point tick_after(Clock::time_point start, Clock::time_point due, Clock::time_point taken,
                             Clock::duration period) {
  if (due + period > taken) return due + period;
  // This tick was late by a period or more: the ticks it overlapped are dropped
  // and the grid resumes after it.
  return start + ((taken - start) / period + 1) * period;
}

}  // namespace corvel
