/*
 * Draws one run's scraped engine gauges as SVG line charts on a shared time axis. Each point's
 * scrapes carry times on that point's own clock, so the code first gives every scraped point a
 * span on one running axis, then shifts its samples by the span's start. The same spans place the
 * boundary lines, whose tooltips join the point to its report row by ordinal. A chart without
 * samples is left out, and a run with nothing to draw gives an empty string.
 */
#include "report/engine_plot.h"

#include <algorithm>

#include "report/explain.h"
#include "report/plots.h"
#include "report/svg.h"

namespace corvel::report {
namespace {

constexpr const char* kWaitingColour = "#d95f02";
constexpr const char* kBoundaryColour = "#999999";
// More boundaries than this are told in their tooltips only: their labels would overlap.
constexpr size_t kLabelledPoints = 12;

// Closed-loop and open-loop rows are searched as one set, since a gauge point is matched by
// ordinal alone. Null means no row has that ordinal, and the callers then do without the row's
// figures.
const Row* row_of(const Run& run, uint32_t ordinal) {
  for (const std::vector<Row>* rows : {&run.rows, &run.rate_rows})
    for (const Row& r : *rows)
      if (r.ordinal == ordinal) return &r;
  return nullptr;
}

std::string point_words(const GaugePoint& p, const Row* row) {
  std::string s = "point " + std::to_string(p.ordinal) + " (" + p.phase;
  if (row && row->concurrency) s += ", c=" + std::to_string(*row->concurrency);
  if (row && row->rate) s += ", " + fmt(*row->rate) + "/s";
  return s + ")";
}

// A point's p99 TTFT as its verdict judged it.
std::optional<double> judged_ttft(const Row* row) {
  if (row == nullptr) return std::nullopt;
  return row->open_loop ? row->response_ttft_p99 : row->ttft_p99;
}

}  // namespace

std::string engine_timeline_chart(const Run& run, size_t index, std::string& caption) {
  if (!run.server_metrics) return {};
  const ServerMetricsLog& log = *run.server_metrics;
  struct Span {
    const GaugePoint* point;
    double start, end;
  };
  std::vector<Span> spans;
  double at = 0;
  for (const GaugePoint& p : log.points) {
    if (p.scrapes.empty()) continue;
    // The span is the last scrape time plus one mean scrape interval, so the next point's samples
    // do not start on top of this one's last. Scrapes at 0, 1, 2 and 3 s give a step of 3 / 3 = 1
    // and a span of 4 s. A lone scrape keeps the 1 s default, and the 1e-3 floor keeps the step
    // positive when all times are equal.
    double last = 0, step = 1.0;
    for (const GaugeScrape& s : p.scrapes) last = std::max(last, s.t_s);
    if (p.scrapes.size() > 1) step = std::max(1e-3, (last - p.scrapes.front().t_s) / (p.scrapes.size() - 1));
    spans.push_back({&p, at, at + last + step});
    at += last + step;
  }
  if (spans.empty()) return {};

  std::vector<std::pair<double, double>> running, waiting, kv;
  // Starting with zero and the full length makes the x axis cover the trailing step after the last
  // scrape, and the zero count is there for the y axis to start from.
  std::vector<double> xs = {0.0, at}, counts = {0.0};
  for (const Span& sp : spans) {
    for (const GaugeScrape& s : sp.point->scrapes) {
      const double x = sp.start + s.t_s;
      if (s.running) running.push_back({x, *s.running}), counts.push_back(*s.running);
      if (s.waiting) waiting.push_back({x, *s.waiting}), counts.push_back(*s.waiting);
      if (s.kv_usage) kv.push_back({x, *s.kv_usage * 100});
    }
  }
  const std::string colour = run_colour(index);
  const std::string id = "plot-engine-" + std::to_string(index + 1);
  const Axis x = fit_time_axis("seconds of scraped points, laid end to end", xs);
  auto boundaries = [&](Chart& chart, double top, bool labelled) {
    for (const Span& sp : spans) {
      const Row* row = row_of(run, sp.point->ordinal);
      const std::optional<double> ttft = judged_ttft(row);
      std::string tip = point_words(*sp.point, row) + ": p99 TTFT " + (ttft ? fmt(*ttft) + " ms" : "unknown");
      if (row && !row->engine.empty()) tip += "; " + row->engine;
      if (row && !row->engine_why.empty()) tip += "; " + row->engine_why;
      chart.line({{sp.start, 0}, {sp.start, top}}, kBoundaryColour, 1, true, tip);
      if (labelled && spans.size() <= kLabelledPoints && ttft)
        chart.label(sp.start + (sp.end - sp.start) * 0.05, top, fmt(*ttft) + " ms", kBoundaryColour);
    }
  };

  std::string svg;
  if (!running.empty() || !waiting.empty()) {
    const Axis y = fit_axis("requests", counts, true, false);
    Chart chart(id + "-requests", "Requests running and waiting in the engine against time", x, y);
    boundaries(chart, y.hi, true);
    if (!running.empty()) chart.line(running, colour, 1.5, false, "running");
    if (!waiting.empty()) chart.line(waiting, kWaitingColour, 1.5, true, "waiting");
    chart.legend({{"running", colour, colour, Shape::circle, true},
                  {"waiting", kWaitingColour, kWaitingColour, Shape::circle, true, true},
                  {"point boundary, labelled with its p99 TTFT", kBoundaryColour, kBoundaryColour, Shape::circle, true,
                   true}});
    svg += chart.render();
  }
  if (!kv.empty()) {
    Chart chart(id + "-kv", "KV cache usage against time", x, Axis{"KV cache usage, %", Axis::Kind::linear, 0, 100});
    boundaries(chart, 100, false);
    chart.line(kv, colour, 1.5, false, "KV cache usage");
    svg += chart.render();
  }
  if (svg.empty()) return {};
  // The caption is written only once a chart exists; on the empty returns above, the caller's
  // string keeps what it held.
  caption = run.label + ": the engine's gauges at each scrape, the points one after another (each from its own "
            "clock); dashed grey lines mark where a point begins, labelled with its p99 TTFT (hover for its engine "
            "figures).";
  return svg;
}

}  // namespace corvel::report
