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
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// What sets the three result lines apart; the rest is read from the run.
struct ResultKind {
  std::string_view status;
  const std::vector<LadderPoint>& ladder;
  const V4Measures& measures;
  std::optional<std::string_view> stop_reason;
  std::optional<std::string_view> disqualified_reason;
  const PruneDecision* dominated;
};

// Builds the result inputs once for every kind of result and emits the line;
// returns its environment summary.
Json emit_result(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                 const ProbeOutcome& probe, const ResultKind& kind) {
  std::optional<double> vram = monitor.vram_peak_gb();
  EnvEvidence evidence = env_evidence(job, monitor, kind.ladder);
  std::vector<std::string_view> warnings = decide_env_warnings(evidence);
  LadderSummary summary = summarize_ladder(kind.ladder, kind.measures, vram);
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
  Json columns = columns_json(summary, kind.dominated);
  emitter.result(kind.status, corpus.id, std::move(columns), std::move(metrics));
  return env_summary;
}

}  // namespace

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

void emit_point(Emitter& emitter, std::string_view phase, const LadderPoint& point) {
  emitter.point(phase, point.concurrency, point.num_prompts, point_summary(point));
}

EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, const std::vector<LadderPoint>& ladder) {
  EnvEvidence e;
  e.locked_clock_mhz = job.locked_clock_mhz;
  e.pcie_bandwidth_gbps = job.pcie_bandwidth_gbps;
  if (!ladder.empty()) {
    uint64_t sum = 0;
    for (const LadderPoint& p : ladder) {
      std::optional<double> v = num(p.metrics, "short_stops");
      if (v) sum += saturating_count(*v);  // wraps on overflow, as unsigned sums do
    }
    e.short_stops = sum;
  }
  e.throttle = monitor.throttle_samples();
  e.cpu_physical_cores = job.cpu_physical_cores;
  e.pcie_new_errors = job.pcie_new_errors;
  e.pcie_min_gen = job.pcie_min_gen;
  e.pcie_min_width = job.pcie_min_width;
  return e;
}

Json emit_ok(Emitter& emitter, const RunState& st) {
  return emit_result(emitter, st.job, st.corpus, st.monitor, st.probe,
                     {.status = "ok",
                      .ladder = st.ladder,
                      .measures = st.measures,
                      .stop_reason = st.stop_reason ? std::optional<std::string_view>(*st.stop_reason) : std::nullopt,
                      .disqualified_reason = std::nullopt,
                      .dominated = nullptr});
}

Json emit_disqualified(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                       const ProbeOutcome& probe, const std::string& reason) {
  // A disqualified run measured no point and was never scored, so its measures carry no objective.
  const std::vector<LadderPoint> no_points;
  const V4Measures fresh;
  return emit_result(emitter, job, corpus, monitor, probe,
                     {.status = "disqualified",
                      .ladder = no_points,
                      .measures = fresh,
                      .stop_reason = std::nullopt,
                      .disqualified_reason = std::string_view(reason),
                      .dominated = nullptr});
}

Json emit_dominated(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                    const ProbeOutcome& probe, const std::vector<LadderPoint>& ladder, const V4Measures& measures,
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
