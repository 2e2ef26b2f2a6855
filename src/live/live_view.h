// The live view on standard error: while a point runs, a status line read from
// the point's live counters (on a terminal one line redrawn at most four times
// a second; elsewhere a line at the start and a heartbeat every 30 s), then the
// point's end line with its SLO verdict, the phases in words, failures
// explained and a summary at the end. The event stream on standard output is
// never touched.
//
// The status comes from a timer on the runtime that reads PointProgress only:
// no work per request or per piece. A redraw that would block (a terminal
// paused with ^S) is skipped rather than waited for.
//
// An open-loop rate point shows its target rate in place of the concurrency,
// what it has sent of its schedule and the time left of its sending window.
//
// Thread-safety: an observer of the phase driver (its calls come from the
// driver's task); the timer runs on any thread of the executor and shares the
// state under a mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "distortion/watch.h"
#include "generator/http_client.h"
#include "phases/observer.h"
#include "records/profile.h"
#include "servermetrics/server_metrics.h"

namespace corvel::live {

struct LiveOptions {
  int fd = 2;
  bool terminal = false;  // redraw one status line in place
  bool colour = false;
  std::chrono::milliseconds redraw{250};
  std::chrono::milliseconds heartbeat{30000};
  LoadProfile profile = LoadProfile::balanced;
  std::string events_place = "standard output";
  bool open_loop = false;  // the job has an `arrival` member: the run measures rates
  std::string workload;    // the job's workload in words; empty for the suite's traffic
  // The run's distortion watch, when it has one, so each end line knows
  // whether the run has distortion warnings and the summary can name the
  // distorted points again. It must outlive the view and observe each point's
  // end before it, its lines held (DistortionWatch::hold_lines): the view
  // prints them after the point's own lines.
  DistortionWatch* distortion = nullptr;
  // The run's scraper of the engine's gauges, when it has one, so each end
  // line can say what the engine's queue and cache did; it must outlive the view.
  ServerMetrics* server_metrics = nullptr;
  // The run's client, when it has one, so the summary can say how many
  // connections the run opened and why kept ones were given up; it must
  // outlive the view.
  const HttpClient* client = nullptr;
};

// Options for standard error as it is: a terminal or not (isatty), colour
// unless NO_COLOR is set, the heartbeat from CORVEL_LIVE_HEARTBEAT_MS (a
// hidden knob for tests; 30 s otherwise).
LiveOptions stderr_options(LoadProfile profile);

class LiveView final : public RunObserver {
 public:
  LiveView(boost::asio::any_io_executor executor, LiveOptions options);
  ~LiveView() override;
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  void on_warmup(const std::vector<RequestRecord>& requests) override;
  void on_probe(const ProbeRun& probe) override;
  void on_ladder_plan(const std::vector<uint32_t>& order, size_t opening, bool search) override;
  void on_ladder_stop(const LadderStopInfo& stop) override;
  void on_bisection_step(uint32_t step, uint32_t holds, uint32_t fails, uint32_t concurrency) override;
  void on_repeat(uint32_t index, uint32_t count, uint32_t concurrency) override;
  void on_point_start(const PointInfo& point, const PointProgress& progress) override;
  void on_point_end(const PointInfo& point, const LadderPoint& result, const std::vector<RequestRecord>& requests,
                    double duration_s) override;
  void on_capacity(const KvCapacity& capacity) override;
  void on_rate_point_start(const RatePointInfo& point, const PointProgress& progress) override;
  void on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) override;
  void on_result_written(const Json& environment) override;
  void on_run_summary(const RunSummary& summary) override;
  void on_run_end(const Result<RunOutcome>& outcome) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvel::live
