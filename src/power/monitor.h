// RunMonitor: samples the GPUs in the background for the whole run and keeps
// every sample in memory, so that measuring code can later ask for the power
// drawn in a time window, the run's memory peak and all throttle readings.
// It knows nothing of points or phases; windows are plain instants.
//
// The query functions over a list of samples are pure and live here too, so
// that they can be checked without a running monitor.
//
// Thread-safety: a RunMonitor may be queried from any thread while its task
// samples; the sample list is guarded by one mutex held only to append one
// sample or to copy the list. The sampler is called from the task only, one
// operation at a time. A monitor must not outlive the io_context it runs on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "records/point.h"
#include "power/sampler.h"

namespace corvel {

namespace monitor_detail {
struct State;  // what the monitor shares with its sampling task
}  // namespace monitor_detail

// One tick of the monitor.
struct Sample {
  std::chrono::steady_clock::time_point at;  // taken before the sampler is asked
  std::optional<double> watts;
  std::optional<double> vram_gb;
  std::vector<ThrottleReading> throttle;  // empty when the sampler gave none
};

class RunMonitor {
 public:
  // Spawns the sampling task on ex: a first sample at once, then one at every
  // multiple of period from the start; a tick missed because a sample ran long
  // is skipped, not made up. REQUIRES: period > 0.
  static std::shared_ptr<RunMonitor> start(boost::asio::any_io_executor ex,
                                           std::shared_ptr<GpuSampler> sampler,
                                           std::chrono::steady_clock::duration period);

  // Ends the task on its own if stop was never called (nothing awaits it then).
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  // Asks the task to end at once, when called; the returned awaitable completes
  // once the task has ended. The task is interrupted only while it waits for a
  // tick, so a sample being taken is completed and stored whole. Samples stay
  // readable afterwards. Only the first call waits; later ones return at once.
  boost::asio::awaitable<void> stop();

  // A copy of the samples taken so far, oldest first.
  std::vector<Sample> snapshot() const;
  // See the free function of the same name.
  PointPower power_between(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) const;
  std::optional<double> vram_peak_gb() const;
  std::vector<ThrottleReading> throttle_samples() const;

 private:
  explicit RunMonitor(std::shared_ptr<monitor_detail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<monitor_detail::State> state_;
};

// Average and maximum of the readings above 0 W taken in [from, to], each
// rounded to 0.1 W. A window without such readings takes the newest reading of
// the whole list instead (a short window may fall between two ticks) — but only
// if that reading is above 0 W: an idle newest reading means no figure, however
// busy older samples were.
PointPower power_between(std::span<const Sample> samples, std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to);

// The largest memory reading of all samples, rounded to 0.01; absent when none.
std::optional<double> vram_peak_gb(std::span<const Sample> samples);

// Every throttle reading, in sample order and within a sample in GPU order.
std::vector<ThrottleReading> throttle_samples(std::span<const Sample> samples);

// The schedule of a periodic timer on the grid start + k * period that skips
// the ticks it missed: the tick after the one due at `due` and taken at `taken`.
// That is due + period, even when it has already passed (it is then taken late,
// once); but a tick taken a period or more late has overlapped the next ones,
// which are dropped for the first grid instant after `taken`.
// REQUIRES: period > 0, start <= due <= taken.
std::chrono::steady_clock::time_point tick_after(std::chrono::steady_clock::time_point start,
                                                 std::chrono::steady_clock::time_point due,
                                                 std::chrono::steady_clock::time_point taken,
                                                 std::chrono::steady_clock::duration period);

}  // namespace corvel
