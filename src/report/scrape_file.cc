/*
 * Groups the scrape lines of a server-metrics stream by measured point, then puts each point's
 * figures and explanations on the rows of a run. read_server_metrics adds every measured scrape to
 * a sum for its point and turns the sums into figures once, after the last line.
 * attach_server_metrics looks up each row's point by ordinal. It needs rows whose verdicts,
 * percentiles and bursty flags are already filled in, because the explanation of a broken bound
 * depends on them.
 */
#include "report/scrape_file.h"

#include <sstream>

#include "gauges/line.h"
#include "gauges/window.h"
#include "report/lines.h"
#include "report/run.h"

namespace corvel::report {

Outcome<ServerMetricsLog> read_server_metrics(std::istream& in, const std::string& source) {
  ServerMetricsLog log;
  log.source = source;
  LineReader lines(in, source);
  // by_ordinal holds one index for both lists, so a new point must be appended to both at once.
  std::vector<gauges::FigureSum> sums;  // parallel to log.points
  for (;;) {
    Outcome<std::optional<Line>> next = lines.next();
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    const Line& line = *next.value();
    // Set before the tests below, so blank lines and a cut last line count too.
    log.lines = line.number;
    if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
    const Json j = Json::parse(line.text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) {
      if (!line.terminated) {
        log.last_line_cut = true;
        break;
      }
      return ReportError::input(source + ":" + std::to_string(line.number) + ": not a server-metrics line (" +
                                (j.is_discarded() ? "not JSON" : "not a JSON object") + "): " + excerpt(line.text));
    }
    const std::optional<uint64_t> ordinal = unsigned_member(j, "point");
    // The bound is checked before the cast: 4294967296 would otherwise wrap to 0 and be added to
    // point 0.
    if (!ordinal || *ordinal > UINT32_MAX) {
      ++log.unmeasured;
      continue;
    }
    const auto k = static_cast<uint32_t>(*ordinal);
    // The size before the push is the new point's position. A point's scrapes need not be
    // adjacent, and its phase comes from its first line.
    auto [at, added] = log.by_ordinal.try_emplace(k, log.points.size());
    if (added) {
      GaugePoint p;
      p.ordinal = k;
      auto phase = j.find("phase");
      if (phase != j.end() && phase->is_string()) p.phase = phase->get<std::string>();
      log.points.push_back(std::move(p));
      sums.emplace_back();
    }
    auto derived = j.find("derived");
    const gauges::Derived d = gauges::derived_from_json(derived == j.end() ? Json() : *derived);
    sums[at->second].add(d);
    // A scrape without a time still counts in the figures above, but the timeline cannot place it.
    if (std::optional<double> t = num(j, "t_s"))
      log.points[at->second].scrapes.push_back({*t, d.running, d.waiting, d.kv_usage});
  }
  for (size_t i = 0; i < log.points.size(); ++i) log.points[i].figures = sums[i].figures();
  return log;
}

rules::BrokenBounds row_broken_bounds(const Row& row) {
  const std::optional<double> ttft = row.open_loop ? row.response_ttft_p99 : row.ttft_p99;
  const bool ttft_over = ttft && *ttft > rules::kSloTtftMs, tpot_over = row.tpot_p99 && *row.tpot_p99 > rules::kSloTpotMs;
  // A broken verdict with both latencies within bounds gives other = true, as with failed
  // requests; with only the TTFT over, other stays false.
  return {.ttft = ttft_over, .other = tpot_over || (row.verdict == Verdict::broken && !ttft_over)};
}

// Whether the run has a warning that its figures are distorted: a bursty
// point or an environment warning.
bool distortion_warned(const Run& run) {
  for (const std::vector<Row>* rows : {&run.rows, &run.rate_rows})
    for (const Row& r : *rows)
      if (r.bursty) return true;
  const Json& r = run.events.result;
  if (!r.is_object() || !r.contains("metrics")) return false;
  const Json& m = r["metrics"];
  return m.is_object() && m.contains("env_warnings") && m["env_warnings"].is_array() && !m["env_warnings"].empty();
}

void attach_server_metrics(Run& run, ServerMetricsLog log) {
  const bool warned = distortion_warned(run);
  for (std::vector<Row>* rows : {&run.rows, &run.rate_rows}) {
    for (Row& row : *rows) {
      const GaugePoint* p = log.point(row.ordinal);
      if (p == nullptr) continue;
      if (std::optional<std::string> text = rules::engine_figures_text(p->figures)) row.engine = std::move(*text);
      row.prefix_hit_rate = p->figures.prefix_hit_rate;
      row.engine_why = rules::engine_explanation_text(p->figures, row_broken_bounds(row), warned);
    }
  }
  // Moved last, because p above points into log.points.
  run.server_metrics = std::move(log);
}

Outcome<ServerMetricsLog> parse_server_metrics(std::string_view text, const std::string& source) {
  std::istringstream in{std::string(text)};
  return read_server_metrics(in, source);
}

}  // namespace corvel::report
