// Says on standard error when a point's figures are distorted, in `[bench] `
// lines printed right after the point ends: a stream that arrived in bursts
// (burst.h) or a harness too busy to time pieces as they came (load.h). The
// first bursty point of a run also gets one warning in words with the likely
// causes; every distorted point gets a short line of its own. Open-loop rate
// points are watched the same way. A point that is
// fine prints nothing, and the event stream never changes.
//
// Thread-safety: an observer of the phase driver; called from its task only.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "distortion/burst.h"
#include "distortion/load.h"
#include "phases/observer.h"

namespace corvel {

// Which points of a run were distorted, by their number in the request log.
struct DistortedPoints {
  uint64_t measured = 0;        // points watched
  std::vector<uint64_t> bursty;  // pieces arrived in bursts
  std::vector<uint64_t> busy;    // the harness was busy or delayed
};

// The lines (each without its newline) that tell what distorted `point`;
// none when nothing did. `first_burst` adds the run's one explanation of
// bursts when the point is bursty; the harness's lag is judged against the
// point's `latencies`.
std::vector<std::string> distortion_lines(const PointInfo& point, const BurstFigures& burst,
                                          const LoadFigures& load, bool first_burst,
                                          const rules::PointLatencies& latencies = {});
// The same for a point named in words, e.g. "point 2 (open_loop, rate 40/s)".
std::vector<std::string> distortion_lines(std::string_view point_name, const BurstFigures& burst,
                                          const LoadFigures& load, bool first_burst,
                                          const rules::PointLatencies& latencies = {});

class DistortionWatch final : public RunObserver {
 public:
  // Meters each point's load on `executor` (the runtime the requests run on).
  DistortionWatch(boost::asio::any_io_executor executor, std::ostream& err)
      : executor_(std::move(executor)), err_(err) {}

  void on_point_start(const PointInfo& point, const PointProgress& progress) override;
  void on_point_end(const PointInfo& point, const LadderPoint& result, const std::vector<RequestRecord>& requests,
                    double duration_s) override;
  void on_rate_point_start(const RatePointInfo& point, const PointProgress& progress) override;
  void on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) override;

  // The points told about so far, for a summary at the end of the run.
  const DistortedPoints& distorted() const { return distorted_; }

  // From now on a point's lines are kept for take_lines() instead of being
  // written: a live view that ends each point with its own line prints them
  // after it, knowing by then whether this point was distorted too.
  void hold_lines() { hold_ = true; }
  // The lines kept since the last call (held mode only), in order.
  std::vector<std::string> take_lines() { return std::exchange(held_, {}); }

 private:
  boost::asio::any_io_executor executor_;
  std::ostream& err_;
  // REQUIRES: meter_. Stops and drops it.
  LoadFigures stop_meter();
  // Says what distorted the point that just ended, if anything, and keeps it.
  void tell(std::string_view name, uint64_t ordinal, const BurstFigures& burst, const LoadFigures& load,
            const rules::PointLatencies& latencies);

  std::unique_ptr<LoadMeter> meter_;  // set between a point's start and end
  bool burst_told_ = false;
  bool hold_ = false;
  std::vector<std::string> held_;
  DistortedPoints distorted_;
};

}  // namespace corvel
