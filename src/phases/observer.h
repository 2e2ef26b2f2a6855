// What the phase driver tells those who watch a run besides the event stream:
// phases as they begin, the requests of the warm-up, the probe and every point,
// and the steps of the search. A per-request log and the live view on standard
// error are observers; the event stream itself is not (it is the driver's own
// output and never depends on who watches).
//
// Thread-safety: every call comes from the driver's task, one at a time, after
// the measured window of the point it describes (on_point_start and
// on_rate_point_start excepted, which come as the point's clock starts, once
// its requests are prepared). An observer must not block: the next point
// waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "ladder/rate_point.h"
#include "ladder/results.h"
#include "records/progress.h"
#include "records/runs.h"
#include "records/sample.h"
#include "trace/trace.h"

namespace corvel {

// One measured point of the run.
struct PointInfo {
  std::string_view phase;    // "ladder", "bisection" or "repeat"
  uint64_t ordinal = 0;      // 0-based among every point the run measured
  uint32_t concurrency = 0;
  uint32_t num_prompts = 0;
};

// One open-loop rate point of the run.
struct RatePointInfo {
  std::string_view phase;  // "open_loop", "rate_bisection" or "trace"
  uint64_t ordinal = 0;    // 0-based among the run's rate points
  double rate = 0.0;       // target requests per second
  uint32_t requests = 0;   // planned; conversations when turns > 1
  uint32_t turns = 1;      // turns of each conversation; 1 without sessions
  std::optional<uint32_t> max_concurrency;  // the job's cap on requests in flight
  // The schedule: each request's instant, seconds from the point's clock.
  // Valid during the call only.
  std::span<const double> offsets_s;
  // A trace replay's lines, request i from line i; empty for a rate point.
  // Valid during the call only.
  std::span<const TraceLine> trace_lines;
  double speedup = 1.0;  // a trace replay's
  // A trace replay's tokens of each line that repeat blocks an earlier line
  // sent (trace_reusable_tokens); empty otherwise. Valid during the call only.
  std::span<const uint32_t> trace_reusable;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;

  // A phase event was written ("warmup", "probe", "ladder", "bisection", ...).
  virtual void on_phase(std::string_view /*phase*/) {}
  virtual void on_warmup(const std::vector<RequestRecord>& /*requests*/) {}
  virtual void on_probe(const ProbeRun& /*probe*/) {}
  // The ladder's concurrencies in the order they may be measured; only the
  // first `opening` are certain unless `search` (it may stop at a plateau).
  virtual void on_ladder_plan(const std::vector<uint32_t>& /*order*/, size_t /*opening*/, bool /*search*/) {}
  // A bisection step measures `concurrency` between the highest concurrency
  // known to hold the SLO and the lowest known to fail it.
  virtual void on_bisection_step(uint32_t /*step*/, uint32_t /*holds*/, uint32_t /*fails*/,
                                 uint32_t /*concurrency*/) {}
  // The ladder measured its last rung, and why (not told when its first rung
  // failed the run).
  virtual void on_ladder_stop(const LadderStopInfo& /*stop*/) {}
  // Repeat `index` (1-based, the ladder's own point counting as the first) of `count`.
  virtual void on_repeat(uint32_t /*index*/, uint32_t /*count*/, uint32_t /*concurrency*/) {}
  // A point's clock starts; `progress` lives until on_point_end (or
  // on_run_end, when a fault cuts the point) and is updated while it runs.
  virtual void on_point_start(const PointInfo& /*point*/, const PointProgress& /*progress*/) {}
  // `requests` in the order they ended; `duration_s` is the point's measured
  // span, unrounded.
  virtual void on_point_end(const PointInfo& /*point*/, const LadderPoint& /*result*/,
                            const std::vector<RequestRecord>& /*requests*/, double /*duration_s*/) {}
  virtual void on_capacity(const KvCapacity& /*capacity*/) {}
  // An open-loop rate point's clock starts: its requests are prepared and
  // about to be sent; `progress` lives until on_rate_point_end (or
  // on_run_end) and is updated as requests are sent and end.
  virtual void on_rate_point_start(const RatePointInfo& /*point*/, const PointProgress& /*progress*/) {}
  // An open-loop rate point ended: its record (the rate_point event's summary)
  // and its requests in schedule order, timed from the point's clock.
  virtual void on_rate_point_end(const RatePointInfo& /*point*/, const RatePoint& /*record*/,
                                 const OpenLoopRun& /*run*/) {}
  // The result event (open_loop_result in an open-loop run) was just
  // written; `environment` is its environment summary: the machine's
  // evidence and the names of its `warnings`.
  virtual void on_result_written(const Json& /*environment*/) {}
  // Right after on_result_written: the figures the result line was made of.
  virtual void on_run_summary(const RunSummary& /*summary*/) {}
  // The run's result event was written (or the run failed with `outcome`'s error).
  virtual void on_run_end(const Result<RunOutcome>& /*outcome*/) {}
};

// Tells each of several observers, in the order added.
class ObserverList final : public RunObserver {
 public:
  void add(RunObserver* o) { list_.push_back(o); }

  void on_phase(std::string_view phase) override { each([&](RunObserver& o) { o.on_phase(phase); }); }
  void on_warmup(const std::vector<RequestRecord>& r) override { each([&](RunObserver& o) { o.on_warmup(r); }); }
  void on_probe(const ProbeRun& p) override { each([&](RunObserver& o) { o.on_probe(p); }); }
  void on_ladder_plan(const std::vector<uint32_t>& order, size_t opening, bool search) override {
    each([&](RunObserver& o) { o.on_ladder_plan(order, opening, search); });
  }
  void on_bisection_step(uint32_t step, uint32_t holds, uint32_t fails, uint32_t c) override {
    each([&](RunObserver& o) { o.on_bisection_step(step, holds, fails, c); });
  }
  void on_ladder_stop(const LadderStopInfo& s) override { each([&](RunObserver& o) { o.on_ladder_stop(s); }); }
  void on_repeat(uint32_t index, uint32_t count, uint32_t c) override {
    each([&](RunObserver& o) { o.on_repeat(index, count, c); });
  }
  void on_point_start(const PointInfo& p, const PointProgress& g) override {
    each([&](RunObserver& o) { o.on_point_start(p, g); });
  }
  void on_point_end(const PointInfo& p, const LadderPoint& r, const std::vector<RequestRecord>& q,
                    double d) override {
    each([&](RunObserver& o) { o.on_point_end(p, r, q, d); });
  }
  void on_capacity(const KvCapacity& c) override { each([&](RunObserver& o) { o.on_capacity(c); }); }
  void on_rate_point_end(const RatePointInfo& p, const RatePoint& r, const OpenLoopRun& run) override {
    each([&](RunObserver& o) { o.on_rate_point_end(p, r, run); });
  }
  void on_rate_point_start(const RatePointInfo& p, const PointProgress& g) override {
    each([&](RunObserver& o) { o.on_rate_point_start(p, g); });
  }
  void on_result_written(const Json& e) override { each([&](RunObserver& o) { o.on_result_written(e); }); }
  void on_run_summary(const RunSummary& s) override { each([&](RunObserver& o) { o.on_run_summary(s); }); }
  void on_run_end(const Result<RunOutcome>& r) override { each([&](RunObserver& o) { o.on_run_end(r); }); }

 private:
  template <typename F>
  void each(F f) {
    for (RunObserver* o : list_) f(*o);
  }
  std::vector<RunObserver*> list_;
};

}  // namespace corvel
