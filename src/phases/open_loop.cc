/*
 * Runs an open-loop benchmark: requests go out on a precomputed arrival schedule at each of the
 * job's rates, and the rates are judged against the SLO. The engine is qualified first, then the
 * listed rates are measured in order, then an optional bisection picks further rates from the
 * verdicts so far. Each point goes from arrival offsets through the engine to a reduced record,
 * which is written at once and kept for the closing result line. Observers hear of each step as it
 * happens, and of the outcome last.
 */
#include "phases/open_loop.h"

#include <cstdio>

#include "jsonval/write.h"
#include "ladder/rate_point.h"
#include "phases/qualify.h"
#include "suite/v2.h"
#include "suite/v2/arrivals.h"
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

  // One verdict per measured point, from the listed rates and the bisection alike; both the next
  // bisection rate and the final maximum are worked out from this list.
  std::vector<RateVerdict> verdicts;
  Json records = Json::array();
  uint32_t points = 0;  // rate points measured so far: the index of the next seed
  // Reused by every point and handed to observers by reference, so it has to live as long as the
  // driver and not just one measure() call.
  PointProgress progress;

  void emit_result(std::string_view status, std::optional<double> max_rate,
                   const std::optional<std::string>& reason) {
    Json line = Json::object();
    line["event"] = "open_loop_result";
    line["bench_version"] = corpus.id;
    line["status"] = status;
    line["max_rate_slo"] = float_or_null(max_rate);
    line["rates"] = records;
    if (reason) line["disqualified_reason"] = *reason;
    emitter.write_line(line);
  }

  void phase(std::string_view name) {
    emitter.phase(name);
    observer.on_phase(name);
  }

  // Measures one rate point, emits it and records its verdict; returns its record.
  boost::asio::awaitable<Json> measure(double rate, std::string_view phase) {
    const uint32_t n = spec.requests_at(rate);
    // The seed index is the point's position in the run, so the first point takes 0 and the second
    // 1; the increment happens here, which is why the ordinal below is points - 1.
    std::vector<double> offsets =
        v2::arrival_offsets(spec.distribution, rate, spec.burstiness, n, v2::arrival_seed(points++));
    RatePointInfo info{.phase = phase, .ordinal = points - 1, .rate = rate, .requests = n,
                       .max_concurrency = spec.max_concurrency, .offsets_s = offsets};
    // Cleared before anyone reads it, so that no status shows the last point's counts.
    progress.reset(n);
    observer.on_rate_point_start(info, progress);
    // The span views `offsets`, which the next line moves away; clearing it keeps
    // on_rate_point_end from reading a dangling view.
    info.offsets_s = {};
    OpenLoopRun run = co_await engine.open_loop_point(std::move(offsets), spec.max_concurrency, &progress);
    Json record = reduce_rate_point(run.records, rate, run.duration_s);
    // Set before the observer and the event line get the record, so both carry the flag.
    record["bisection"] = phase != "open_loop";
    observer.on_rate_point_end(info, record, run);

    Json line = Json::object();
    line["event"] = "rate_point";
    line["phase"] = std::string(phase);
    line["rate"] = float_or_null(rate);
    line["requests"] = n;
    line["summary"] = record;
    emitter.write_line(line);
    if (std::optional<std::string> words = shortfall_line(record, spec.max_concurrency)) {
      err << *words << '\n';
      err.flush();
    }
    verdicts.push_back({rate, rate_slo_holds(record)});
    records.push_back(record);
    co_return record;
  }

  boost::asio::awaitable<Result<RunOutcome>> run() {
    Result<Qualification> qualified = co_await qualify(job, emitter, engine, observer, err);
    if (!qualified.ok()) co_return qualified.error();
    // A disqualified engine still gets a result line, with an empty rates array, whereas an error
    // above ends the run without one.
    if (qualified->disqualified_reason) {
      emit_result("disqualified", std::nullopt, qualified->disqualified_reason);
      co_return RunOutcome::disqualified;
    }

    phase("open_loop");
    for (double rate : spec.rates) {
      Json record = co_await measure(rate, "open_loop");
      std::optional<double> completed = num(record, "completed");
      // As in the closed loop: an engine that answered nothing at the first
      // rate has nothing to measure at higher ones.
      if (points == 1 && (!completed || *completed <= 0)) {
        // A missing count is treated as zero. The point's own rate_point line is already written
        // by now, but no open_loop_result follows.
        co_return BenchError::engine("first rate point completed no requests; failure_counts=" +
                                     to_json(record["failure_counts"]) +
                                     "; http_status_counts=" + to_json(record["http_status_counts"]));
      }
    }
    if (spec.search) {
      bool announced = false;
      for (uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
        // Each step's verdict feeds the next choice. No rate means nothing is left to narrow, and
        // if that happens at the first step the phase is never announced.
        std::optional<double> rate = next_bisection_rate(verdicts);
        if (!rate) break;
        if (!announced) phase("rate_bisection");
        announced = true;
        co_await measure(*rate, "rate_bisection");
      }
    }
    emit_result("ok", max_rate_slo(verdicts), std::nullopt);
    co_return RunOutcome::ok;
  }
};

}  // namespace

// Returns nothing unless the record names a shortfall and holds both rates. With a target of 10
// and 8 achieved, the line reports 8 / 10 * 100, or 80 % of the target.
std::optional<std::string> shortfall_line(const Json& record, std::optional<uint32_t> max_concurrency) {
  auto it = record.find("rate_shortfall");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::optional<double> target = num(record, "target_rate");
  std::optional<double> achieved = num(record, "achieved_rate");
  if (!target || !achieved) return std::nullopt;
  std::string line = "[bench] open loop at " + rate_text(*target) + " requests/s sent " + rate_text(*achieved) +
                     " requests/s (" + rate_text(*achieved / *target * 100.0) + " % of the target): ";
  if (*it == "cap") {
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
                                                                RunObserver& observer) {
  // Requires job.arrival to be set. The initialisers are positional, so they must follow the field
  // order of OpenLoopDriver. The driver stays alive past on_run_end, which keeps `progress` valid
  // for observers when a run ends early.
  OpenLoopDriver d{job, *job.arrival, corpus, monitor, emitter, engine, err, observer, {}, Json::array(), 0, {}};
  Result<RunOutcome> outcome = co_await d.run();
  observer.on_run_end(outcome);
  co_return outcome;
}

}  // namespace corvel
