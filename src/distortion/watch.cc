/*
 * Turns a finished point's measurements into console lines and a tally. A start callback creates
 * the load meter; the matching end callback stops it, adds the reading lateness found in the
 * samples and passes burst and load figures to tell(). There distortion_lines() words what was
 * wrong, distorted_ takes the point's ordinal, and the lines go to err_ or, in held mode, wait for
 * take_lines(). Ladder and open-loop points share this path and the single meter_, so their spans
 * must not overlap.
 */
#include "distortion/watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "distortion/lateness.h"
#include "util/text.h"

namespace corvel {
namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Whole percent, but never "100%" or "0%" for a share that is not all or none.
std::string percent(double share) {
  double p = share * 100;
  // A share of 0.996 would round to 100, so it prints as "99.6%"; 0.9999 is capped at "99.9%". A
  // share of exactly 1 falls through to "100%".
  if (std::round(p) >= 100 && share < 1) return fixed(std::min(p, 99.9), 1) + "%";
  // The same at the low end: 0.002 gives "0.2%", and 0.0001 is raised to "0.1%".
  if (std::round(p) <= 0 && share > 0) return fixed(std::max(p, 0.1), 1) + "%";
  return fixed(std::round(p), 0) + "%";
}

// "point 3 (ladder, concurrency 4)": the number is the point's in the request log.
std::string point_name(const PointInfo& p) {
  return "point " + std::to_string(p.ordinal) + " (" + std::string(p.phase) + ", concurrency " +
         std::to_string(p.concurrency) + ")";
}

}  // namespace

std::vector<std::string> distortion_lines(const PointInfo& point, const BurstFigures& burst, const LoadFigures& load,
                                          bool first_burst, const rules::PointLatencies& latencies) {
  return distortion_lines(point_name(point), burst, load, first_burst, latencies);
}

std::vector<std::string> distortion_lines(std::string_view point, const BurstFigures& burst, const LoadFigures& load,
                                          bool first_burst, const rules::PointLatencies& latencies) {
  std::vector<std::string> lines;
  if (is_bursty(burst)) {
    // The long explanation comes before the point's own line, which is added whether or not this
    // is the first bursty point.
    if (first_burst) {
      lines.push_back("[bench] warning: pieces arrive in bursts (" + percent(burst.short_share()) +
                      " of gaps under " + fixed(kBurstGapMs, 2) + " ms at " + std::string(point) +
                      "): " + std::string(rules::kBurstMeaning) + ". Likely causes: " +
                      std::string(rules::kBurstCauses) + ".");
    }
    std::string line = "[bench] " + std::string(point) + ": bursty stream, " + percent(burst.short_share()) +
                       " of " + std::to_string(burst.gaps) + " gaps under " + fixed(kBurstGapMs, 2) + " ms";
    // Without a counted read pieces_per_read() returns 0, which would read like a measurement, so
    // the phrase is left out.
    if (burst.piece_reads > 0) line += ", " + fixed(burst.pieces_per_read(), 1) + " pieces per read";
    lines.push_back(std::move(line));
  }
  if (const rules::LoadVerdict v = harness_load(load, latencies); v != rules::LoadVerdict::fine) {
    std::string cpu = "CPU " + percent(load.cpu_share()) + " of " + std::to_string(load.cpus) +
                      (load.cpus == 1 ? " core" : " cores");
    // Where the pieces' lateness was measured it is told, not the loop's lag.
    const rules::MeasuredLateness& m = load.lateness;
    // Both quantiles must be present before either is dereferenced; failing that, the loop's lag
    // is tried under the same condition, and last come plain words.
    std::string lag = rules::lateness_measured(m) && m.p50_ms && m.p99_ms
                          ? "reading lateness p50 " + fixed(*m.p50_ms, 2) + " ms, p99 " + fixed(*m.p99_ms, 2) +
                                " ms over " + std::to_string(m.stamped) + " pieces"
                      : load.lag_p50_ms && load.lag_p99_ms
                          ? "event-loop lag p50 " + fixed(*load.lag_p50_ms, 2) + " ms, p99 " +
                                fixed(*load.lag_p99_ms, 2) + " ms"
                          : "no event-loop lag measured";
    // Late timers beside spare cores: the host's other work, or bursts of
    // the harness's own that the point's average hides.
    std::string what = v == rules::LoadVerdict::busy    ? "harness busy (" + cpu + ", " + lag + ")"
                       : v == rules::LoadVerdict::late ? "harness late reading (" + lag + ", " + cpu + ")"
                                                        : "harness delayed (" + lag + ", " + cpu + ")";
    // Busy and delayed share one explanation; only a late reading has its own.
    const std::string_view meaning = v == rules::LoadVerdict::late ? rules::kLateMeaning : rules::kBusyMeaning;
    lines.push_back("[bench] " + std::string(point) + ": " + what + ": " + std::string(meaning));
  }
  return lines;
}

void DistortionWatch::on_point_start(const PointInfo&, const PointProgress&) {
  meter_ = LoadMeter::start(executor_);
}

void DistortionWatch::on_point_end(const PointInfo& point, const LadderPoint& result,
                                   const std::vector<RequestRecord>& requests, double) {
  // An end without a start has no figures: it prints nothing and is not counted as measured.
  if (!meter_) return;
  // The meter stops before the bursts are counted: that count walks every
  // gap of the point, and its time is not the point's.
  LoadFigures load = stop_meter();
  // Has to be set before tell(), because the verdict on the load takes this lateness into account.
  load.lateness = measured_lateness(requests);
  tell(point_name(point), point.ordinal, burst_figures(requests), load,
       {.ttft_p50_ms = num(result.metrics, "median_ttft_ms"),
        .itl_p50_ms = num(result.metrics, "median_itl_ms"),
        .e2el_p50_ms = num(result.metrics, "median_e2el_ms")});
}

void DistortionWatch::on_rate_point_start(const RatePointInfo&, const PointProgress&) {
  meter_ = LoadMeter::start(executor_);
}

void DistortionWatch::on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) {
  if (!meter_) return;
  LoadFigures load = stop_meter();
  // Paced sends do not wait for the reads: a late reading delays no request.
  load.lateness = measured_lateness(run.records);
  // No end-to-end latency is passed for a rate point, so its load is judged against TTFT and ITL
  // alone.
  tell("point " + std::to_string(point.ordinal) + " (" + std::string(point.phase) + ", rate " +
           util::rate_text(point.rate) + "/s)",
       point.ordinal, burst_figures(run.records), load,
       {.ttft_p50_ms = record.ttft_ms.p50, .itl_p50_ms = record.itl_ms.p50});
}

LoadFigures DistortionWatch::stop_meter() {
  LoadFigures load = meter_->stop();
  // The meter is already stopped here, so its destructor does not stop it a second time. An empty
  // meter_ also marks that no point is being measured.
  meter_.reset();
  return load;
}

void DistortionWatch::tell(std::string_view name, uint64_t ordinal, const BurstFigures& burst,
                           const LoadFigures& load, const rules::PointLatencies& latencies) {
  // The lines are built before burst_told_ is raised below; the other way round, the first bursty
  // point would lose its explanation.
  std::vector<std::string> lines = distortion_lines(name, burst, load, !burst_told_, latencies);
  // Counts undistorted points too, so it can serve as the total beside the two lists. One point
  // may appear in both.
  ++distorted_.measured;
  if (is_bursty(burst)) {
    burst_told_ = true;
    distorted_.bursty.push_back(ordinal);
  }
  // A late verdict still gets a printed line but is not listed here, since harness_busy() accepts
  // only busy and delayed.
  if (harness_busy(load, latencies)) distorted_.busy.push_back(ordinal);
  if (lines.empty()) return;
  if (hold_) {
    for (std::string& l : lines) held_.push_back(std::move(l));
    return;
  }
  for (const std::string& l : lines) err_ << l << '\n';
  err_.flush();
}

}  // namespace corvel
