#include "phases/phases.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "jsonval/write.h"
#include "ladder/capacity.h"
#include "ladder/point_metrics.h"
#include "ladder/search.h"
#include "ladder/judgments.h"
#include "ladder/summary.h"
#include "phases/emit.h"
#include "phases/rate_points.h"
#include "phases/pruning.h"
#include "phases/qualify.h"
#include "phases/shortage.h"
#include "suite/v2.h"
#include "workload/workload.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;
using Clock = std::chrono::steady_clock;

// How long the end of the run waits for a GPU sample in progress.
constexpr Clock::duration kGpuLibraryWait = std::chrono::seconds(5);

bool point_failed(const LadderPoint& p) {
  std::optional<double> completed = num(p.metrics, "completed");
  return !completed || *completed <= 0;
}

// The state the phases share; owned by run_closed_loop_phases for one call.
struct Driver {
  const Job& job;
  const Corpus& corpus;
  const RunMonitor& monitor;
  Emitter& emitter;
  Engine& engine;
  std::ostream& err;
  RunObserver& observer;

  ProbeOutcome probe;
  std::vector<LadderPoint> ladder;
  SearchMeasures measures;
  std::optional<std::string> stop_reason;
  double request_seconds = v2::kUnknownRequestSeconds;
  uint64_t points_measured = 0;
  PointProgress& progress;

  uint32_t prompts(uint32_t concurrency) const {
    const uint32_t n = prompts_for_point(concurrency, static_cast<uint32_t>(corpus.conversations.size()),
                                         request_seconds, v2::kLadderPointTargetSeconds);
    if (job.workload && job.workload->sessions)
      return session_point_requests(n, concurrency, job.workload->sessions->turns);
    return n;
  }

  // A point whose connections this machine could not make is returned as the
  // harness's error, not as a point of the engine's.
  boost::asio::awaitable<Result<LadderPoint>> measure(uint32_t concurrency, std::string_view phase) {
    const PointInfo info{.phase = phase,
                         .ordinal = points_measured++,
                         .concurrency = concurrency,
                         .num_prompts = prompts(concurrency)};
    // Cleared before anyone reads it, so that no status shows the last point's counts.
    progress.reset(info.num_prompts);
    // Observers hear of the point as its clock starts, so that preparing its
    // requests (images encoded on every core) is not metered as its load.
    Clock::time_point t_point = Clock::now();
    bool announced = false;
    // A named std::function, not a temporary made at the co_await: g++ 12
    // destroys such temporaries twice.
    const ClockStarted clock_started = [&] {
      announced = true;
      observer.on_point_start(info, progress);
      t_point = Clock::now();
    };
    PointRun run = co_await engine.point(concurrency, info.num_prompts, &progress, clock_started);
    if (!announced) observer.on_point_start(info, progress);
    if (std::optional<BenchError> shortage = phases::local_shortage_error(run, "c=" + std::to_string(concurrency)))
      co_return std::move(*shortage);
    PointPower power = monitor.power_between(t_point, Clock::now());
    // Turns a conversation ended before the model length were never asked
    // of the engine: they count neither for it nor against it.
    uint32_t asked = info.num_prompts;
    for (const RequestRecord& r : run.requests) asked -= r.sample.over_model_length;
    LadderPoint point{.power = power,
                      .metrics = point_metrics(run, asked),
                      .concurrency = concurrency,
                      .num_prompts = asked,
                      .bisection = phase == "bisection"};
    observer.on_point_end(info, point, run.requests, run.duration_s);
    co_return point;
  }

  void phase(std::string_view name) {
    emitter.phase(name);
    observer.on_phase(name);
  }

  void tell_result(const ResultWritten& written) {
    observer.on_result_written(written.environment);
    observer.on_run_summary(written.summary);
  }

  LadderStopInfo ladder_stop(LadderStop reason, uint32_t concurrency, std::optional<double> throughput) const {
    return LadderStopInfo{.reason = reason,
                          .concurrency = concurrency,
                          .throughput = throughput,
                          .ceiling = job.max_parallel,
                          .ceiling_throughput = throughput_at(ladder, job.max_parallel)};
  }

  // The ladder walk. Returns a result outcome when the walk ended the run
  // (dominated), an error when the first point completed nothing, or nothing
  // when the run goes on.
  boost::asio::awaitable<std::optional<Result<RunOutcome>>> walk_ladder(bool search) {
    std::vector<uint32_t> order = v2::progressive_order(job.max_parallel);
    size_t opening = job.max_parallel < 2 ? 1 : 2;
    observer.on_ladder_plan(order, opening, search);
    uint32_t last = 0;  // the last rung measured
    for (size_t k = 0; k < order.size(); ++k) {
      uint32_t c = order[k];
      bool is_opening = k < opening;
      if (!is_opening && !search) break;
      Result<LadderPoint> measured = co_await measure(c, "ladder");
      if (!measured.ok()) co_return Result<RunOutcome>(std::move(measured).error());
      LadderPoint point = std::move(measured).value();
      emit_point(emitter, "ladder", point);
      if (point_failed(point)) {
        FailedPoint failed = failed_point(point);
        measures.failed_points.push_back(failed);
        if (ladder.empty()) {
          co_return Result<RunOutcome>(BenchError::engine(
              "first ladder point completed no requests; failure_counts=" + to_json(failed.failure_counts) +
              "; http_status_counts=" + to_json(failed.http_status_counts)));
        }
        stop_reason = "engine_failed";
        observer.on_ladder_stop(ladder_stop(LadderStop::engine_failed, c, std::nullopt));
        co_return std::nullopt;
      }
      std::optional<double> t = point_throughput(point.metrics);
      ladder.push_back(std::move(point));
      if (std::optional<PruneDecision> d = pruning_check(job, ladder, job.max_parallel)) {
        observer.on_ladder_stop(ladder_stop(LadderStop::dominated, c, t));
        tell_result(emit_dominated(emitter, job, corpus, monitor, probe, ladder, measures, *d));
        co_return Result<RunOutcome>(RunOutcome::dominated);
      }
      if (!is_opening) {
        std::optional<double> t_max = throughput_at(ladder, job.max_parallel);
        if (t && t_max && *t_max > 0 && *t >= (1.0 - v2::kLadderPlateauGain) * *t_max) {
          stop_reason = "plateau";
          observer.on_ladder_stop(ladder_stop(LadderStop::plateau, c, t));
          co_return std::nullopt;
        }
      }
      last = c;
    }
    observer.on_ladder_stop(ladder_stop(LadderStop::end_of_plan, last, throughput_at(ladder, last)));
    co_return std::nullopt;
  }

  boost::asio::awaitable<Result<void>> bisection_phase() {
    phase("bisection");
    for (uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
      std::vector<SloPoint> known = slo_points(ladder);
      std::optional<uint32_t> c = next_bisection_concurrency(known);
      if (!c) break;
      uint32_t holds = 0, fails = 0;
      for (const SloPoint& p : known) {
        if (p.holds == true && p.concurrency < *c) holds = std::max(holds, p.concurrency);
        if (p.holds == false && p.concurrency > *c && (fails == 0 || p.concurrency < fails)) fails = p.concurrency;
      }
      observer.on_bisection_step(step + 1, holds, fails, *c);
      Result<LadderPoint> measured = co_await measure(*c, "bisection");
      if (!measured.ok()) co_return std::move(measured).error();
      LadderPoint point = std::move(measured).value();
      emit_point(emitter, "bisection", point);
      if (point_failed(point)) {
        measures.failed_points.push_back(failed_point(point));
        break;
      }
      ladder.push_back(std::move(point));
    }
    co_return Ok{};
  }

  boost::asio::awaitable<Result<void>> repeats_phase(Objective objective) {
    LadderSummary summary = summarize_ladder(ladder, measures, std::nullopt);
    std::optional<uint32_t> c = repeat_concurrency(objective, ladder, summary.goodput_concurrency);
    if (!c) co_return Ok{};
    phase("repeats");
    std::vector<double> values;
    for (const LadderPoint& p : ladder) {
      if (p.concurrency != *c) continue;
      if (std::optional<double> v = primary_metric_value(objective, p.metrics, p.power)) values.push_back(*v);
      break;
    }
    // The ladder's own measurement counts as the first of the repeats.
    for (uint32_t i = 1; i < v2::kBenchRepeats; ++i) {
      observer.on_repeat(i + 1, v2::kBenchRepeats, *c);
      Result<LadderPoint> measured = co_await measure(*c, "repeat");
      if (!measured.ok()) co_return std::move(measured).error();
      LadderPoint point = std::move(measured).value();
      emit_point(emitter, "repeat", point);
      if (std::optional<double> v = primary_metric_value(objective, point.metrics, point.power))
        values.push_back(*v);
      measures.repeat_points.push_back(std::move(point));
    }
    if (values.size() >= 2) measures.repeat_values = std::move(values);
    co_return Ok{};
  }

  boost::asio::awaitable<void> capacity_phase() {
    phase("capacity");
    int p = static_cast<int>(job.profile);
    double tokens = static_cast<double>(v2::kPromptTokens[p]) + static_cast<double>(v2::kFixedOutputLen[p]);
    CapacityInputs inputs = co_await engine.capacity();
    measures.capacity = compute_kv_capacity(inputs, tokens);
    observer.on_capacity(*measures.capacity);
  }

  boost::asio::awaitable<Result<RunOutcome>> run() {
    std::optional<Objective> objective = job.objective;
    bool search = objective == Objective::serving || objective == Objective::efficiency;
    if (Result<void> fits = co_await engine.check_inputs(); !fits.ok()) co_return fits.error();

    Result<Qualification> qualified = co_await qualify(job, emitter, engine, observer, err);
    if (!qualified.ok()) co_return qualified.error();
    probe = std::move(qualified->probe);
    const ProbeResult* result = probe.result ? &*probe.result : nullptr;
    if (qualified->disqualified_reason) {
      tell_result(emit_disqualified(emitter, job, corpus, monitor, probe, *qualified->disqualified_reason));
      co_return RunOutcome::disqualified;
    }

    phase("ladder");
    request_seconds = estimate_request_seconds(job.profile, result);
    measures.objective = objective;
    if (std::optional<Result<RunOutcome>> ended = co_await walk_ladder(search)) co_return std::move(*ended);

    if (search) {
      if (Result<void> bisected = co_await bisection_phase(); !bisected.ok()) co_return std::move(bisected).error();
      if (Result<void> repeated = co_await repeats_phase(*objective); !repeated.ok())
        co_return std::move(repeated).error();
      co_await capacity_phase();
    }
    tell_result(emit_ok(emitter, RunState{job, corpus, monitor, probe, ladder, measures, stop_reason}));
    co_return RunOutcome::ok;
  }
};

}  // namespace

boost::asio::awaitable<Result<RunOutcome>> run_closed_loop_phases(const Job& job, const Corpus& corpus,
                                                                  const RunMonitor& monitor, Emitter& emitter,
                                                                  Engine& engine, std::ostream& err,
                                                                  RunObserver& observer, PointProgress& progress) {
  Driver d{.job = job, .corpus = corpus, .monitor = monitor, .emitter = emitter, .engine = engine, .err = err,
           .observer = observer, .progress = progress};
  co_return co_await d.run();
}

namespace phases {

boost::asio::awaitable<Result<void>> run(const Job& job, const Corpus& corpus, Engine& engine,
                                         std::shared_ptr<GpuSampler> sampler, boost::asio::any_io_executor executor,
                                         RunObserver& observer) {
  StdoutSink out;
  Emitter emitter(out);
  std::shared_ptr<RunMonitor> monitor = RunMonitor::start(executor, sampler, std::chrono::seconds(2));
  // Observers read these while a point runs; a point cut short by a fault
  // never says it ended, so they live here, past the phases' own frames.
  PointProgress progress;
  // The monitor is stopped on every path, an unexpected exception included.
  std::optional<Result<RunOutcome>> outcome;
  std::exception_ptr failure;
  try {
    // An if, not ?:, around co_await: g++ 12 evaluates both arms of a ?: that awaits.
    if (job.arrival)
      outcome.emplace(
          co_await run_open_loop_phases(job, corpus, *monitor, emitter, engine, std::cerr, observer, progress));
    else
      outcome.emplace(
          co_await run_closed_loop_phases(job, corpus, *monitor, emitter, engine, std::cerr, observer, progress));
  } catch (...) {
    failure = std::current_exception();
  }
  // Before the wait for the GPU library: whoever shows the point in progress
  // must stop now, not when the library returns.
  observer.on_run_end(failure ? Result<RunOutcome>(BenchError::internal(failure)) : *outcome);
  if (!co_await monitor->stop_within(kGpuLibraryWait)) {
    // A GPU library call never returned: its thread can never be joined, so
    // the process ends here, with the status the run already had.
    std::cerr << "[bench] GPU library did not return within "
              << std::chrono::duration_cast<std::chrono::seconds>(kGpuLibraryWait).count() << " s; exiting"
              << std::endl;
    int status = 0;
    if (failure || !outcome->ok()) {
      std::string what = failure ? "internal error" : outcome->error().display();
      std::cerr << "[bench] harness failure: " << what << std::endl;
      status = 1;
    }
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (failure) std::rethrow_exception(failure);
  if (!outcome->ok()) co_return outcome->error();
  co_return Ok{};
}

}  // namespace phases
}  // namespace corvel
