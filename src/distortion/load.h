// How busy the harness itself was while a point ran: its own CPU time over the
// point's wall time and cores, and how late a periodic check of the loop that
// reads the streams came (event-loop lag): the harness's own reactor loop while
// it runs a session, the runtime's timer otherwise (records/lag_ticks.h). A
// harness near the limit of its cores, or whose loop comes late, queues the
// pieces it reads, so its latencies include its own queueing and overstate the
// engine's.
//
// Cheap by design: two getrusage calls per point, and one check every 10 ms
// only while pieces without a kernel stamp are read (the others' lateness is
// measured per piece; records/lag_ticks.h), else nothing: the runtime's timer
// sleeps until a loop gives the ticks back or an unstamped piece wants them;
// nothing per request or per piece.
//
// Thread-safety: a LoadMeter is started and stopped by one caller; its timer
// runs on its own strand of the given executor. harness_busy is pure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "records/lag_ticks.h"
#include "rules/distortion.h"

namespace corvel {

// The rule and its thresholds are the suite's (rules/distortion.h).
using rules::kBusyCpuShare;
using rules::kBusyMinTicks;
// The period of the lag timer.
inline constexpr std::chrono::milliseconds kLagPeriod{10};

struct LoadFigures {
  double cpu_s = 0;   // the process's user + system CPU time over the span
  double wall_s = 0;
  unsigned cpus = 1;  // cores the process may run on
  uint64_t ticks = 0;
  std::optional<double> lag_p50_ms;  // absent without a tick
  std::optional<double> lag_p99_ms;
  // Not the meter's: how late the point's pieces were read, from its samples
  // (distortion/lateness.h), set by whoever judges the point.
  rules::MeasuredLateness lateness;

  // CPU time over wall time and cores, 0..1 (more only by rounding).
  double cpu_share() const { return wall_s > 0 ? cpu_s / (wall_s * cpus) : 0; }
};

// The verdict on the harness's load at a point with the given latencies
// (rules::judge_harness_load); without them a lag above the floor is enough.
rules::LoadVerdict harness_load(const LoadFigures& f, const rules::PointLatencies& point = {});
// Returns true iff that verdict is busy or delayed: the point's latencies
// include the harness's own queueing (a measured late reading leaves them be).
bool harness_busy(const LoadFigures& f, const rules::PointLatencies& point = {});

class LoadMeter {
 public:
  // Reads the CPU clock and arms the lag timer on `executor`.
  static std::unique_ptr<LoadMeter> start(const boost::asio::any_io_executor& executor,
                                          std::chrono::steady_clock::duration period = kLagPeriod,
                                          LagTicks::When when = LagTicks::When::unstamped);
  // Stops the timer (the meter may be dropped right after) if not yet stopped.
  ~LoadMeter();
  LoadMeter(const LoadMeter&) = delete;
  LoadMeter& operator=(const LoadMeter&) = delete;

  // Stops the timer and returns the figures since start; call once.
  LoadFigures stop();

 private:
  struct Ticker;
  LoadMeter() = default;

  std::shared_ptr<Ticker> ticker_;  // shared with the pending timer wait
  double cpu_at_start_ = 0;
  std::chrono::steady_clock::time_point wall_at_start_{};
  bool stopped_ = false;
};

// The cores this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

}  // namespace corvel
