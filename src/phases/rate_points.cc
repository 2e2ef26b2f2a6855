#include "phases/rate_points.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "jsonval/write.h"
#include "ladder/rate_point.h"
#include "phases/emit.h"
#include "phases/qualify.h"
#include "phases/shortage.h"
#include "suite/v2.h"
#include "suite/v2/arrivals.h"
#include "trace/replay.h"
#include "util/text.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;
using util::rate_text;

struct OpenLoopDriver {
  const Job& job;
  const ArrivalSpec& spec;
  const Corpus& corpus;
  const RunMonitor& monitor;
  Emitter& emitter;
  Engine& engine;
  std::ostream& err;
  RunObserver& observer;

  std::vector<RateVerdict> verdicts;
  std::vector<RatePoint> rate_points;
  PointProgress& progress;
  uint32_t points = 0;  // rate points measured so far: the index of the next seed
  uint64_t short_stops = 0;  // requests that stopped before their output budget, over every rate point

  // The final line, with the machine's warnings judged as for a closed-loop
  // result; those who explain them hear of its environment summary.
  void emit_result(std::string_view status, std::optional<double> max_rate,
                   const std::optional<std::string>& reason) {
    const RunEnvironment env =
        judge_environment(env_evidence(job, monitor, points > 0 ? std::optional(short_stops) : std::nullopt));
    Json warnings = Json::array();
    for (std::string_view w : env.warnings) warnings.push_back(std::string(w));
    Json records = Json::array();
    for (const RatePoint& p : rate_points) records.push_back(rate_point_summary(p));
    Json line = Json::object();
    line["event"] = "open_loop_result";
    line["bench_version"] = corpus.id;
    line["status"] = status;
    line["max_rate_slo"] = float_or_null(max_rate);
    line["rates"] = std::move(records);
    line["env_warnings"] = std::move(warnings);
    if (reason) line["disqualified_reason"] = *reason;
    emitter.write_line(line);
    observer.on_result_written(env.summary);
    RunSummary summary;
    summary.max_rate_slo = max_rate;
    // The highest output throughput of a point that completed something.
    for (const RatePoint& p : rate_points) {
      if (p.completed == 0 || (summary.peak_tokens_per_s && p.output_throughput <= *summary.peak_tokens_per_s))
        continue;
      summary.peak_tokens_per_s = p.output_throughput;
      summary.peak_at_rate = p.target_rate;
    }
    for (std::string_view w : env.warnings) summary.env_warnings.emplace_back(w);
    observer.on_run_summary(summary);
  }

  void phase(std::string_view name) {
    emitter.phase(name);
    observer.on_phase(name);
  }

  // Measures one rate point, emits it and records its verdict; returns its record.
  boost::asio::awaitable<Result<RatePoint>> measure(double rate, std::string_view phase) {
    const uint32_t n = spec.requests_at(rate);
    std::vector<double> offsets =
        v2::arrival_offsets(spec.distribution, rate, spec.burstiness, n, v2::arrival_seed(points++));
    const uint32_t turns = job.workload && job.workload->sessions ? job.workload->sessions->turns : 1;
    RatePointInfo info{.phase = phase, .ordinal = points - 1, .rate = rate, .requests = n, .turns = turns,
                       .max_concurrency = spec.max_concurrency, .offsets_s = offsets};
    // Cleared before anyone reads it, so that no status shows the last point's counts.
    progress.reset(n);
    // Observers hear of the point as its clock starts, so that preparing its
    // requests is not metered as its load.
    bool announced = false;
    // A named std::function, not a temporary made at the co_await: g++ 12
    // destroys such temporaries twice.
    const ClockStarted clock_started = [&] {
      announced = true;
      observer.on_rate_point_start(info, progress);
    };
    OpenLoopRun run = co_await engine.open_loop_point(offsets, spec.max_concurrency, &progress, clock_started);
    if (!announced) observer.on_rate_point_start(info, progress);
    co_return record_point(info, run, Json::object());
  }

  // Condenses a measured point, tells the observers, writes its rate_point
  // line (with `extra`'s members) and records its verdict. A point whose
  // connections this machine could not make is the harness's error instead.
  Result<RatePoint> record_point(RatePointInfo& info, const OpenLoopRun& run, Json extra) {
    if (std::optional<BenchError> shortage =
            phases::local_shortage_error(run, std::string(info.phase) + (std::isfinite(info.rate)
                                                                                     ? " rate=" + rate_text(info.rate) + "/s"
                                                                                     : "")))
      return std::move(*shortage);
    info.offsets_s = {};
    const PointPower power = monitor.power_between(
        run.started, run.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(run.duration_s)));
    for (const OpenLoopRecord& r : run.records) short_stops += r.finished && r.sample.ok && r.sample.short_stop;
    RatePoint record = reduce_rate_point(run.records, info.rate, run.duration_s, power);
    record.bisection = info.phase == "rate_bisection";
    observer.on_rate_point_end(info, record, run);

    Json line = std::move(extra);
    line["event"] = "rate_point";
    line["phase"] = std::string(info.phase);
    line["rate"] = float_or_null(info.rate);
    line["requests"] = info.requests;
    line["summary"] = rate_point_summary(record);
    emitter.write_line(line);
    if (std::optional<std::string> words = shortfall_line(record, spec.max_concurrency)) {
      err << *words << '\n';
      err.flush();
    }
    verdicts.push_back({info.rate, record.slo_holds});
    rate_points.push_back(record);
    return record;
  }

  // As in the closed loop: an engine that answered nothing at the first
  // point has nothing to measure at later ones.
  static BenchError nothing_completed(const RatePoint& record, std::string_view what) {
    const Json summary = rate_point_summary(record);
    return BenchError::engine(std::string(what) + " completed no requests; failure_counts=" +
                              to_json(summary["failure_counts"]) +
                              "; http_status_counts=" + to_json(summary["http_status_counts"]));
  }

  // A trace replayed as one rate point at its own instants. Lines the engine
  // could never take are refused first, before anything is sent.
  boost::asio::awaitable<Result<RunOutcome>> replay(const TraceSpec& t) {
    const CapacityInputs capacity = co_await engine.capacity();
    Result<TraceReplay> planned = plan_replay(t, capacity.max_model_len);
    if (!planned.ok()) co_return std::move(planned).error();
    const TraceReplay& replay = *planned;

    Result<Qualification> qualified = co_await qualify(job, emitter, engine, observer, err);
    if (!qualified.ok()) co_return qualified.error();
    if (qualified->disqualified_reason) {
      emit_result("disqualified", std::nullopt, qualified->disqualified_reason);
      co_return RunOutcome::disqualified;
    }

    const uint32_t n = static_cast<uint32_t>(replay.trace.lines.size());
    phase("trace");
    RatePointInfo info{.phase = "trace", .ordinal = points++, .rate = replay.rate, .requests = n,
                       .max_concurrency = spec.max_concurrency, .offsets_s = replay.offsets_s,
                       .trace_lines = replay.trace.lines, .speedup = t.speedup, .trace_reusable = replay.reusable};
    progress.reset(n);
    bool announced = false;
    const ClockStarted clock_started = [&] {
      announced = true;
      observer.on_rate_point_start(info, progress);
    };
    OpenLoopRun run = co_await engine.trace_point(replay, spec.max_concurrency, &progress, clock_started);
    if (!announced) observer.on_rate_point_start(info, progress);
    Json extra = Json::object();
    extra["speedup"] = float_or_null(t.speedup);
    extra["trace_lines"] = n;
    extra["trace_span_s"] = float_or_null(replay.span_s);
    Result<RatePoint> recorded = record_point(info, run, std::move(extra));
    if (!recorded.ok()) co_return std::move(recorded).error();
    const RatePoint& record = recorded.value();
    if (record.completed == 0) co_return nothing_completed(record, "the trace");
    // A trace has one rate: there is no highest rate to name.
    emit_result("ok", std::nullopt, std::nullopt);
    co_return RunOutcome::ok;
  }

  boost::asio::awaitable<Result<RunOutcome>> run() {
    if (Result<void> fits = co_await engine.check_inputs(); !fits.ok()) co_return fits.error();
    if (spec.trace) co_return co_await replay(*spec.trace);
    Result<Qualification> qualified = co_await qualify(job, emitter, engine, observer, err);
    if (!qualified.ok()) co_return qualified.error();
    if (qualified->disqualified_reason) {
      emit_result("disqualified", std::nullopt, qualified->disqualified_reason);
      co_return RunOutcome::disqualified;
    }

    phase("open_loop");
    for (double rate : spec.rates) {
      Result<RatePoint> measured = co_await measure(rate, "open_loop");
      if (!measured.ok()) co_return std::move(measured).error();
      const RatePoint& record = measured.value();
      // As in the closed loop: an engine that answered nothing at the first
      // rate has nothing to measure at higher ones.
      if (points == 1 && record.completed == 0) co_return nothing_completed(record, "first rate point");
    }
    if (spec.search) {
      bool announced = false;
      for (uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
        std::optional<double> rate = next_bisection_rate(verdicts);
        if (!rate) break;
        if (!announced) phase("rate_bisection");
        announced = true;
        if (Result<RatePoint> measured = co_await measure(*rate, "rate_bisection"); !measured.ok())
          co_return std::move(measured).error();
      }
    }
    emit_result("ok", max_rate_slo(verdicts), std::nullopt);
    co_return RunOutcome::ok;
  }
};

}  // namespace

std::optional<std::string> shortfall_line(const RatePoint& record, std::optional<uint32_t> max_concurrency) {
  if (!record.shortfall || !record.achieved_rate) return std::nullopt;
  const double target = record.target_rate, achieved = *record.achieved_rate;
  std::string line = "[bench] open loop at " + rate_text(target) + " requests/s sent " + rate_text(achieved) +
                     " requests/s (" + rate_text(achieved / target * 100.0) + " % of the target): ";
  if (*record.shortfall == RateShortfall::cap) {
    line += "the maxConcurrency cap";
    if (max_concurrency) line += " of " + std::to_string(*max_concurrency);
    line += " kept requests waiting for a free place; their waits count in queue_ms and the response latencies";
  } else {
    line += "the client could not send on time (the host is busy or too slow for this rate)";
  }
  return line;
}

boost::asio::awaitable<Result<RunOutcome>> run_open_loop_phases(const Job& job, const Corpus& corpus,
                                                                const RunMonitor& monitor, Emitter& emitter,
                                                                Engine& engine, std::ostream& err,
                                                                RunObserver& observer, PointProgress& progress) {
  OpenLoopDriver d{job, *job.arrival, corpus, monitor, emitter, engine, err, observer, {}, {}, progress};
  co_return co_await d.run();
}

}  // namespace corvel
