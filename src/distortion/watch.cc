#include "distortion/watch.h"

#include <cmath>
#include <cstdio>

namespace corvel {
namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string percent(double share) { return fixed(std::round(share * 100), 0) + "%"; }

// "point 3 (ladder, concurrency 4)": the number is the point's in the request log.
std::string point_name(const PointInfo& p) {
  return "point " + std::to_string(p.ordinal) + " (" + std::string(p.phase) + ", concurrency " +
         std::to_string(p.concurrency) + ")";
}

}  // namespace

std::vector<std::string> distortion_lines(const PointInfo& point, const BurstFigures& burst, const LoadFigures& load,
                                          bool first_burst) {
  std::vector<std::string> lines;
  if (is_bursty(burst)) {
    if (first_burst) {
      lines.push_back("[bench] warning: pieces arrive in bursts (" + percent(burst.short_share()) +
                      " of gaps under " + fixed(kBurstGapMs, 2) + " ms at " + point_name(point) +
                      "): TTFT and ITL then describe a buffer between the engine and the harness, not the engine. "
                      "Likely causes: a reverse proxy that buffers responses (nginx: proxy_buffering off), "
                      "or an engine or gateway that batches its writes.");
    }
    std::string line = "[bench] " + point_name(point) + ": bursty stream, " + percent(burst.short_share()) +
                       " of " + std::to_string(burst.gaps) + " gaps under " + fixed(kBurstGapMs, 2) + " ms";
    if (burst.piece_reads > 0) line += ", " + fixed(burst.pieces_per_read(), 1) + " pieces per read";
    lines.push_back(std::move(line));
  }
  if (harness_busy(load)) {
    std::string line = "[bench] " + point_name(point) + ": harness busy, CPU " + percent(load.cpu_share()) + " of " +
                       std::to_string(load.cpus) + (load.cpus == 1 ? " core" : " cores");
    if (load.lag_p50_ms && load.lag_p99_ms) {
      line += ", event-loop lag p50 " + fixed(*load.lag_p50_ms, 2) + " ms p99 " + fixed(*load.lag_p99_ms, 2) + " ms";
    }
    line += ": its latencies include the harness's own queueing and overstate the engine's";
    lines.push_back(std::move(line));
  }
  return lines;
}

void DistortionWatch::on_point_start(const PointInfo&, const PointProgress&) {
  meter_ = LoadMeter::start(executor_);
}

void DistortionWatch::on_point_end(const PointInfo& point, const LadderPoint&,
                                   const std::vector<RequestRecord>& requests, double) {
  if (!meter_) return;
  LoadFigures load = meter_->stop();
  meter_.reset();
  BurstFigures burst = burst_figures(requests);
  std::vector<std::string> lines = distortion_lines(point, burst, load, !burst_told_);
  if (is_bursty(burst)) burst_told_ = true;
  if (lines.empty()) return;
  for (const std::string& l : lines) err_ << l << '\n';
  err_.flush();
}

}  // namespace corvel
