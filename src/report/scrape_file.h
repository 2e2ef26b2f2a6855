// Reading the harness's server-metrics file (--server-metrics): one JSON line
// per scrape of the engine's /metrics page, grouped here by the measured point
// it belongs to, into each point's engine figures (the same sums the live view
// made) and the few gauges the timeline draws.
//
// Warm-up and probe lines (point null) are counted and otherwise skipped, as
// are unknown members. A line that is not JSON is an input error naming file
// and line; a last line cut off mid-write ends the file.
//
// Pure apart from reading the given stream; thread-safety: plain values.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_error.h"
#include "rules/engine_gauges.h"

namespace corvel::report {

// One scrape as the timeline draws it, seconds from its point's clock.
struct GaugeScrape {
  double t_s = 0;
  std::optional<double> running, waiting, kv_usage;
};

struct GaugePoint {
  uint32_t ordinal = 0;
  std::string phase;
  rules::EngineFigures figures;
  std::vector<GaugeScrape> scrapes;  // in file order
};

struct ServerMetricsLog {
  std::string source;
  std::vector<GaugePoint> points;  // in order of first appearance
  uint64_t lines = 0;
  uint64_t unmeasured = 0;  // warm-up and probe scrapes
  bool last_line_cut = false;
  std::map<uint32_t, size_t> by_ordinal;  // ordinal -> position in points

  const GaugePoint* point(uint32_t ordinal) const {
    auto it = by_ordinal.find(ordinal);
    return it == by_ordinal.end() ? nullptr : &points[it->second];
  }
};

Outcome<ServerMetricsLog> read_server_metrics(std::istream& in, const std::string& source);
Outcome<ServerMetricsLog> parse_server_metrics(std::string_view text, const std::string& source);

struct Run;
struct Row;

// Which bounds a row broke, as its SLO verdict judged them: the TTFT (the
// response TTFT of a rate point), or another (TPOT, failed requests).
rules::BrokenBounds row_broken_bounds(const Row& row);

// Keeps `log` with `run` and puts each point's engine figures and the
// explanations of its broken bounds on its row (Row::engine, Row::engine_why).
void attach_server_metrics(Run& run, ServerMetricsLog log);

}  // namespace corvel::report
