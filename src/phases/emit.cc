/*
 * Turns measured points and run state into the JSON of point events and result lines. The ok,
 * disqualified and dominated emitters each fill a ResultKind and pass it to emit_result, which
 * gathers the evidence once, so that the metrics blob, the columns and the returned ResultWritten
 * agree. The evidence joins job settings, monitor samples and the ladder's short stops;
 * judge_environment draws the same warnings from it for a run without a result line.
 */
#include "phases/emit.h"

#include <cmath>
#include <limits>

#include "ladder/summary.h"
#include "reduce/blob.h"
#include "reduce/columns.h"

namespace corvel {
namespace {

// A point's short_stops as a count: negatives count 0, huge values saturate,
// fractions are dropped.
uint64_t saturating_count(double v) {
  // Written as !(v > 0) so that NaN gives 0 too; a test for v <= 0 would let NaN through to the
  // cast.
  if (!(v > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value a uint64_t cannot hold. Casting such
  // a value is undefined behaviour, so the test has to stay ahead of the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// What sets the three result lines apart; the rest is read from the run.
struct ResultKind {
  std::string_view status;
  // Borrowed, like the views, the other reference and the pointer here: what the caller passes
  // must live until emit_result returns.
  const std::vector<LadderPoint>& ladder;
  const SearchMeasures& measures;
  std::optional<std::string_view> stop_reason;
  std::optional<std::string_view> disqualified_reason;
  const PruneDecision* dominated;
};

// Builds the result inputs once for every kind of result and emits the line;
// returns what it was made of.
ResultWritten emit_result(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                 const ProbeOutcome& probe, const ResultKind& kind) {
  std::optional<double> vram = monitor.vram_peak_gb();
  EnvEvidence evidence = env_evidence(job, monitor, kind.ladder);
  std::vector<std::string_view> warnings = decide_env_warnings(evidence);
  LadderSummary summary = summarize_ladder(kind.ladder, kind.measures, vram);
  // The blob inputs hold this object's address and the returned value is filled from it later, so
  // it must stay intact until both are done.
  const Json env_summary = summarize_env_warnings(evidence, warnings);
  ResultInputs inputs{.vram_peak_gb = vram,
                      .env_summary = &env_summary,
                      .ladder = kind.ladder,
                      .env_warnings = warnings,
                      .measures = kind.measures,
                      .probe = &probe,
                      .stop_reason = kind.stop_reason,
                      .disqualified_reason = kind.disqualified_reason,
                      .dominated = kind.dominated,
                      .max_parallel = job.max_parallel,
                      .sampled = corpus.sampled,
                      .profile = job.profile};
  Json metrics = build_metrics_blob(inputs);
  // The columns read summary here, before it is moved into the returned value below; with the
  // order reversed they would be built from a moved-from object.
  Json columns = columns_json(summary, kind.dominated);
  emitter.result(kind.status, corpus.id, std::move(columns), std::move(metrics));
  ResultWritten written{.environment = env_summary, .summary = {}};
  written.summary.ladder = std::move(summary);
  written.summary.failed_points = kind.measures.failed_points.size();
  for (std::string_view w : warnings) written.summary.env_warnings.emplace_back(w);
  return written;
}

}  // namespace

// Figures are looked up by name in the point's metrics, except the power and the bisection flag,
// which are fields of the point itself. A metric that is absent becomes null, so its key is still
// written.
Json point_summary(const LadderPoint& point) {
  const Json& m = point.metrics;
  Json s = Json::object();
  s["avg_power_w"] = float_or_null(point.power.avg_w);
  s["bisection"] = point.bisection;
  s["completed"] = float_or_null(num(m, "completed"));
  s["failure_counts"] = member_or_null(m, "failure_counts");
  s["http_status_counts"] = member_or_null(m, "http_status_counts");
  s["median_ttft_ms"] = float_or_null(num(m, "median_ttft_ms"));
  s["output_throughput"] = float_or_null(num(m, "output_throughput"));
  s["p99_tpot_ms"] = float_or_null(num(m, "p99_tpot_ms"));
  s["request_goodput"] = float_or_null(num(m, "request_goodput"));
  return s;
}

namespace {

Json latency_json(const LatencyFigures& f) {
  Json o = Json::object();
  o["mean"] = float_or_null(f.mean);
  o["p50"] = float_or_null(f.p50);
  o["p90"] = float_or_null(f.p90);
  o["p95"] = float_or_null(f.p95);
  o["p99"] = float_or_null(f.p99);
  return o;
}

// An empty map gives an empty object, not null.
Json counts_json(const std::map<std::string, uint64_t>& counts) {
  Json o = Json::object();
  for (const auto& [k, v] : counts) o[k] = v;
  return o;
}

}  // namespace

Json rate_point_summary(const RatePoint& p) {
  Json m = Json::object();
  m["target_rate"] = float_or_null(p.target_rate);
  m["achieved_rate"] = float_or_null(p.achieved_rate);
  m["completed"] = p.completed;
  m["failure_counts"] = counts_json(p.failure_counts);
  m["http_status_counts"] = counts_json(p.http_status_counts);
  m["output_throughput"] = float_or_null(p.output_throughput);
  m["avg_power_w"] = float_or_null(p.avg_power_w);
  m["tps_per_watt"] = float_or_null(p.tps_per_watt);
  m["request_throughput"] = float_or_null(p.request_throughput);
  m["ttft_ms"] = latency_json(p.ttft_ms);
  m["tpot_ms"] = latency_json(p.tpot_ms);
  m["itl_ms"] = latency_json(p.itl_ms);
  m["e2e_ms"] = latency_json(p.e2e_ms);
  m["queue_ms"] = latency_json(p.queue_ms);
  m["response_ttft_ms"] = latency_json(p.response_ttft_ms);
  m["response_e2e_ms"] = latency_json(p.response_e2e_ms);
  Json lag = Json::object();
  lag["p50"] = float_or_null(p.send_lag_p50_ms);
  lag["p99"] = float_or_null(p.send_lag_p99_ms);
  m["send_lag_ms"] = std::move(lag);
  m["slo_holds"] = p.slo_holds;
  // Null means no shortfall. Any value other than RateShortfall::cap is written as "client", so a
  // new enumerator needs its own case here.
  m["rate_shortfall"] = p.shortfall ? Json(*p.shortfall == RateShortfall::cap ? "cap" : "client") : Json(nullptr);
  m["bisection"] = p.bisection;
  // A run of conversations only: what its rate (of conversation starts)
  // leaves out.
  if (p.turns_sent) m["turns_sent"] = *p.turns_sent;
  // Left out when absent, where the figures above would be written as null.
  if (p.turns_planned) m["turns_planned"] = *p.turns_planned;
  return m;
}

void emit_point(Emitter& emitter, std::string_view phase, const LadderPoint& point) {
  emitter.point(phase, point.concurrency, point.num_prompts, point_summary(point));
}

// Sums the short stops over the ladder. An empty ladder leaves the count absent, while a measured
// point without the metric adds 0: two points, one with 3 and one without the metric, give 3.
EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, const std::vector<LadderPoint>& ladder) {
  std::optional<uint64_t> short_stops;
  if (!ladder.empty()) {
    uint64_t sum = 0;
    for (const LadderPoint& p : ladder) {
      std::optional<double> v = num(p.metrics, "short_stops");
      if (v) sum += saturating_count(*v);  // wraps on overflow, as unsigned sums do
    }
    short_stops = sum;
  }
  return env_evidence(job, monitor, short_stops);
}

// The warnings are decided first because the summary is built from both the evidence and the
// warnings.
RunEnvironment judge_environment(const EnvEvidence& evidence) {
  RunEnvironment env;
  env.warnings = decide_env_warnings(evidence);
  env.summary = summarize_env_warnings(evidence, env.warnings);
  return env;
}

// The ladder overload ends here too, so a new piece of evidence from the job or the monitor has to
// be added in this one place.
EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, std::optional<uint64_t> short_stops) {
  EnvEvidence e;
  e.locked_clock_mhz = job.locked_clock_mhz;
  e.pcie_bandwidth_gbps = job.pcie_bandwidth_gbps;
  e.short_stops = short_stops;
  e.throttle = monitor.throttle_samples();
  e.cpu_physical_cores = job.cpu_physical_cores;
  e.pcie_new_errors = job.pcie_new_errors;
  e.pcie_min_gen = job.pcie_min_gen;
  e.pcie_min_width = job.pcie_min_width;
  return e;
}

// The stop reason is passed as a view into st.stop_reason, so that string must not change during
// the call.
ResultWritten emit_ok(Emitter& emitter, const RunState& st) {
  return emit_result(emitter, st.job, st.corpus, st.monitor, st.probe,
                     {.status = "ok",
                      .ladder = st.ladder,
                      .measures = st.measures,
                      .stop_reason = st.stop_reason ? std::optional<std::string_view>(*st.stop_reason) : std::nullopt,
                      .disqualified_reason = std::nullopt,
                      .dominated = nullptr});
}

// With an empty ladder the evidence carries no short-stop count at all, rather than a count of 0.
ResultWritten emit_disqualified(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                       const ProbeOutcome& probe, const std::string& reason) {
  // A disqualified run measured no point and was never scored, so its measures carry no objective.
  const std::vector<LadderPoint> no_points;
  const SearchMeasures fresh;
  return emit_result(emitter, job, corpus, monitor, probe,
                     {.status = "disqualified",
                      .ladder = no_points,
                      .measures = fresh,
                      .stop_reason = std::nullopt,
                      .disqualified_reason = std::string_view(reason),
                      .dominated = nullptr});
}

// Unlike a disqualified run, this one keeps the points and measures it has. The decision reaches
// both the metrics blob and the columns, and the stop reason is fixed.
ResultWritten emit_dominated(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                    const ProbeOutcome& probe, const std::vector<LadderPoint>& ladder, const SearchMeasures& measures,
                    const PruneDecision& decision) {
  return emit_result(emitter, job, corpus, monitor, probe,
                     {.status = "dominated",
                      .ladder = ladder,
                      .measures = measures,
                      .stop_reason = std::string_view("dominated"),
                      .disqualified_reason = std::nullopt,
                      .dominated = &decision});
}

}  // namespace corvel
