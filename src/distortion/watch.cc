/*
 * Turns the figures of a finished point into warning lines and remembers which points they
 * concern. A start callback puts a running LoadMeter in meter_; the matching end callback stops
 * it, derives burst figures from the point's requests and hands both to tell(). tell() gets its
 * text from distortion_lines(), records the ordinal and writes to err_. A start has to precede its
 * end, because an end that finds no meter does nothing. burst_told_ is shared by ladder and rate
 * points, so the long explanation of bursts is given once per watch.
 */
#include "distortion/watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
  // The test is on the rounded figure: 0.996 would round to 100 and prints as 99.6% instead. The
  // cap matters closer to one, where 0.9998 gives 99.9% and not 100.0%.
  if (std::round(p) >= 100 && share < 1) return fixed(std::min(p, 99.9), 1) + "%";
  // The mirror case: 0.004 prints as 0.4%, while 0.0002 (0.02 percent) is raised to 0.1% so that
  // it does not read 0.0%.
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
                                          bool first_burst) {
  // The name is a std::string, which selects the string_view overload; the temporary lives until
  // that call returns, and the lines hold copies of it.
  return distortion_lines(point_name(point), burst, load, first_burst);
}

std::vector<std::string> distortion_lines(std::string_view point, const BurstFigures& burst, const LoadFigures& load,
                                          bool first_burst) {
  std::vector<std::string> lines;
  if (is_bursty(burst)) {
    if (first_burst) {
      // Goes in ahead of the point's own line, so a first bursty point that is also busy yields
      // three lines: explanation, burst line, load line.
      lines.push_back("[bench] warning: pieces arrive in bursts (" + percent(burst.short_share()) +
                      " of gaps under " + fixed(kBurstGapMs, 2) + " ms at " + std::string(point) +
                      "): TTFT and ITL then describe a buffer between the engine and the harness, not the engine. "
                      "Likely causes: a reverse proxy that buffers responses (nginx: proxy_buffering off), "
                      "or an engine or gateway that batches its writes.");
    }
    std::string line = "[bench] " + std::string(point) + ": bursty stream, " + percent(burst.short_share()) +
                       " of " + std::to_string(burst.gaps) + " gaps under " + fixed(kBurstGapMs, 2) + " ms";
    // With no reads counted there is no ratio to give, so the clause is left out.
    if (burst.piece_reads > 0) line += ", " + fixed(burst.pieces_per_read(), 1) + " pieces per read";
    lines.push_back(std::move(line));
  }
  if (harness_busy(load)) {
    std::string cpu = "CPU " + percent(load.cpu_share()) + " of " + std::to_string(load.cpus) +
                      (load.cpus == 1 ? " core" : " cores");
    // Both percentiles must be present before either is dereferenced; one alone is reported as no
    // lag measured.
    std::string lag = load.lag_p50_ms && load.lag_p99_ms
                          ? "event-loop lag p50 " + fixed(*load.lag_p50_ms, 2) + " ms, p99 " +
                                fixed(*load.lag_p99_ms, 2) + " ms"
                          : "no event-loop lag measured";
    // Late timers beside spare cores: the host's other work, or bursts of
    // the harness's own that the point's average hides.
    std::string what = load.cpu_share() >= kBusyCpuShare ? "harness busy (" + cpu + ", " + lag + ")"
                                                         : "harness delayed (" + lag + ", " + cpu + ")";
    lines.push_back("[bench] " + std::string(point) + ": " + what +
                    ": its latencies include the harness's own queueing and overstate the engine's");
  }
  return lines;
}

void DistortionWatch::on_point_start(const PointInfo&, const PointProgress&) {
  meter_ = LoadMeter::start(executor_);
}

void DistortionWatch::on_point_end(const PointInfo& point, const LadderPoint&,
                                   const std::vector<RequestRecord>& requests, double) {
  if (!meter_) return;
  // The meter stops before the bursts are counted: that count walks every
  // gap of the point, and its time is not the point's.
  LoadFigures load = stop_meter();
  tell(point_name(point), point.ordinal, burst_figures(requests), load);
}

void DistortionWatch::on_rate_point_start(const RatePointInfo&, const PointProgress&) {
  meter_ = LoadMeter::start(executor_);
}

void DistortionWatch::on_rate_point_end(const RatePointInfo& point, const RatePoint&, const OpenLoopRun& run) {
  // Without a meter the point is neither reported nor counted in distorted_.measured.
  if (!meter_) return;
  LoadFigures load = stop_meter();
  char rate[32];
  // Four significant digits without trailing zeros: 40 prints as "40" and 12.3456 as "12.35".
  std::snprintf(rate, sizeof rate, "%.4g", point.rate);
  tell("point " + std::to_string(point.ordinal) + " (" + std::string(point.phase) + ", rate " + rate + "/s)",
       point.ordinal, burst_figures(run.records), load);
}

LoadFigures DistortionWatch::stop_meter() {
  // Both end callbacks check meter_ before coming here. Dropping it afterwards makes a second end
  // without a new start return early.
  LoadFigures load = meter_->stop();
  meter_.reset();
  return load;
}

void DistortionWatch::tell(std::string_view name, uint64_t ordinal, const BurstFigures& burst,
                           const LoadFigures& load) {
  // Has to run before burst_told_ is set below, or the first bursty point would lose its
  // explanation.
  std::vector<std::string> lines = distortion_lines(name, burst, load, !burst_told_);
  ++distorted_.measured;
  if (is_bursty(burst)) {
    burst_told_ = true;
    distorted_.bursty.push_back(ordinal);
  }
  if (harness_busy(load)) distorted_.busy.push_back(ordinal);
  // Empty only when the point was neither bursty nor busy, since distortion_lines() tests the same
  // two conditions; such a point still counted as measured above.
  if (lines.empty()) return;
  for (const std::string& l : lines) err_ << l << '\n';
  err_.flush();
}

}  // namespace corvel
