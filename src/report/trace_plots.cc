/*
 * Reduces replayed traces from the request logs to figures per time window and draws them, with a
 * solid and a dashed line per replay. Requests are gathered as pointers into the caller's runs,
 * then reduced to windows, and the list of traces and the list of windows stay matched by index up
 * to the drawing. A chart without a measured point comes out as an empty string, which makes the
 * figure carry its reason instead of its caption.
 */
#include "report/trace_plots.h"

#include <algorithm>
#include <cmath>

#include "report/explain.h"
#include "report/svg.h"

namespace corvel::report {
namespace {

std::optional<double> percentile_of(std::vector<double> v, double q) {
  // An empty set has no percentile, and without this return the size minus one below would wrap
  // around to a huge rank.
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  // Linear between the closest ranks, as the harness computes its percentiles.
  const double rank = q / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  // For 10, 20, 30, 40 and q 99 the rank is 2.97, so the result is 30 + 10 * 0.97 = 39.7. The cap
  // on `hi` matters at the top rank, as with a single value, where both ends are the same element.
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// A request's end on the point's clock: its last token, else its first, else
// its send (a request that failed before answering occupies no time).
double end_of(const LoggedRequest& q) {
  if (q.e2e_ms) return q.sent_s + *q.e2e_ms / 1000.0;
  if (q.ttft_ms) return q.sent_s + *q.ttft_ms / 1000.0;
  return q.sent_s;
}

struct TraceOfRun {
  size_t run;
  uint32_t point;
  std::vector<const LoggedRequest*> requests;
};

// One entry per trace point, so a run with two of them gives two. The entries point into the logs
// of `runs`, which must stay alive and unchanged while they are used.
std::vector<TraceOfRun> traces_of(const std::vector<Run>& runs) {
  std::vector<TraceOfRun> out;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].log) continue;
    for (const LogPoint& p : runs[i].log->points) {
      if (p.phase != "trace") continue;
      TraceOfRun t{i, p.ordinal, {}};
      for (const LoggedRequest& q : runs[i].log->requests)
        if (q.point == p.ordinal) t.requests.push_back(&q);
      if (!t.requests.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

using XY = std::pair<double, double>;

// The middle of each window against one of its figures, where it has one.
std::vector<XY> mids(const TraceWindows& w, const std::vector<std::optional<double>>& ys) {
  std::vector<XY> out;
  // A window without a figure gives no point rather than a zero, which would read as a latency of
  // 0 ms.
  for (size_t k = 0; k < ys.size(); ++k)
    if (ys[k]) out.emplace_back(w.start_s[k] + w.width_s / 2, *ys[k]);
  return out;
}
std::vector<XY> mids(const TraceWindows& w, const std::vector<double>& ys) {
  std::vector<std::optional<double>> o(ys.begin(), ys.end());
  return mids(w, o);
}

std::string label_of(const std::vector<Run>& runs, const TraceOfRun& t) {
  return runs.size() > 1 ? runs[t.run].label : std::string("point ") + std::to_string(t.point);
}

// One chart of two figures per run over time: `solid` and `dashed`.
template <typename Solid, typename Dashed>
std::string over_time(const std::vector<Run>& runs, const std::vector<TraceOfRun>& traces,
                      const std::vector<TraceWindows>& windows, const std::string& id, const std::string& title,
                      const std::string& y_label, Solid solid, const std::string& solid_name, Dashed dashed,
                      const std::string& dashed_name) {
  // Both lists start with a zero, which puts the origin among the values the axes are fitted to; a
  // `ys` that still has one element after the loop means that no window had a figure.
  std::vector<double> xs = {0.0}, ys = {0.0};
  std::vector<std::vector<XY>> a, b;
  for (const TraceWindows& w : windows) {
    a.push_back(solid(w));
    b.push_back(dashed(w));
    for (const auto* line : {&a.back(), &b.back()}) {
      for (const XY& p : *line) {
        xs.push_back(p.first);
        ys.push_back(p.second);
      }
    }
  }
  if (ys.size() == 1) return {};
  Chart chart(id, title, fit_time_axis("seconds from the start of the replay", xs),
              fit_axis(y_label, ys, true, false));
  std::vector<LegendEntry> legend;
  for (size_t k = 0; k < traces.size(); ++k) {
    const std::string colour = run_colour(traces[k].run);
    const std::string who = label_of(runs, traces[k]);
    chart.line(a[k], colour, 1.8, false, who + ": " + solid_name);
    chart.line(b[k], colour, 1.2, true, who + ": " + dashed_name);
    legend.push_back({who + ": " + solid_name, colour, colour, Shape::circle, true, false});
    legend.push_back({who + ": " + dashed_name, colour, colour, Shape::circle, true, true});
  }
  chart.legend(legend);
  return chart.render();
}

}  // namespace

// Works in two passes: the span of the replay fixes the number and width of the windows, then the
// requests are counted into them. 245 requests make 24 windows, 9 make one and 5000 reach the
// default cap of 60.
TraceWindows trace_windows(const std::vector<const LoggedRequest*>& requests, size_t max_windows) {
  TraceWindows w;
  if (requests.empty()) return w;
  // Sends and due instants stretch the span, but the ends of requests do not, so time in flight
  // after the last window is not counted.
  double span = 0;
  for (const LoggedRequest* q : requests) span = std::max({span, q->sent_s, q->intended_s.value_or(0)});
  // The inner max keeps the upper bound at 1 or more, since a clamp with its bounds crossed is
  // undefined.
  const size_t n = std::clamp<size_t>(requests.size() / 10, 1, std::max<size_t>(max_windows, 1));
  // The last send falls inside the last window, not on its far edge.
  w.width_s = std::max(span, 1e-3) * (1.0 + 1e-9) / static_cast<double>(n);
  std::vector<std::vector<double>> ttft(n), tpot(n);
  w.intended_rps.assign(n, 0);
  w.sent_rps.assign(n, 0);
  w.in_flight.assign(n, 0);
  // Negative times go to the first window, because converting a negative double to an unsigned
  // integer is undefined, and the cap guards the upper end. With windows of 2 s, t = 5 gives 2.5
  // and so window 2.
  auto window_of = [&](double t) { return std::min(n - 1, static_cast<size_t>(std::max(t, 0.0) / w.width_s)); };
  for (const LoggedRequest* q : requests) {
    if (q->intended_s) w.intended_rps[window_of(*q->intended_s)] += 1;
    const size_t k = window_of(q->sent_s);
    w.sent_rps[k] += 1;
    // A failed request still counts as sent and as in flight, but its latencies stay out of the
    // percentiles.
    if (q->failure.empty()) {
      if (q->ttft_ms) ttft[k].push_back(*q->ttft_ms);
      if (q->tpot_ms) tpot[k].push_back(*q->tpot_ms);
    }
    // Its time in flight, shared out over the windows it overlaps.
    const double from = q->sent_s, to = end_of(*q);
    // With 2 s windows, a request in flight from 1 s to 5 s adds 0.5, 1 and 0.5 to the first three
    // windows.
    for (size_t j = k; j < n && static_cast<double>(j) * w.width_s < to; ++j) {
      const double lo = std::max(from, static_cast<double>(j) * w.width_s);
      const double hi = std::min(to, static_cast<double>(j + 1) * w.width_s);
      if (hi > lo) w.in_flight[j] += (hi - lo) / w.width_s;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    w.start_s.push_back(static_cast<double>(k) * w.width_s);
    w.intended_rps[k] /= w.width_s;
    w.sent_rps[k] /= w.width_s;
    w.ttft_p50.push_back(percentile_of(ttft[k], 50));
    w.ttft_p99.push_back(percentile_of(ttft[k], 99));
    w.tpot_p50.push_back(percentile_of(tpot[k], 50));
    w.tpot_p99.push_back(percentile_of(tpot[k], 99));
  }
  return w;
}

std::vector<Figure> trace_figures(const std::vector<Run>& runs) {
  const std::vector<TraceOfRun> traces = traces_of(runs);
  if (traces.empty()) return {};
  std::vector<TraceWindows> windows;
  for (const TraceOfRun& t : traces) windows.push_back(trace_windows(t.requests));
  std::vector<Figure> out;
  auto add = [&](std::string number, std::string title, std::string svg, std::string caption, std::string why) {
    out.push_back({number, number, std::move(title), svg, svg.empty() ? std::move(why) : std::move(caption)});
  };
  const std::string width = fmt(windows.front().width_s);
  add("T1", "Requests per second over the replay",
      over_time(
          runs, traces, windows, "plot-trace-rate", "Requests per second over the replay", "requests/s",
          [](const TraceWindows& w) { return mids(w, w.sent_rps); }, "sent",
          [](const TraceWindows& w) { return mids(w, w.intended_rps); }, "due (the trace)"),
      "Requests per second in windows of " + width +
          " s: as the trace asked for them (dashed, by their intended instants) and as they went out (solid). "
          "Where the lines part, the client fell behind the trace (a concurrency cap or a busy host).",
      "Not drawn: the replay's log holds no request.");
  add("T2", "Requests in flight over the replay",
      over_time(
          runs, traces, windows, "plot-trace-flight", "Requests in flight over the replay", "requests in flight",
          [](const TraceWindows& w) { return mids(w, w.in_flight); }, "in flight (mean over the window)",
          [](const TraceWindows& w) { return mids(w, w.sent_rps); }, "sent per second"),
      "The time-weighted mean of requests between their send and their last token in each window, beside the "
      "send rate: a queue building up in the engine shows as the first rising while the second does not.",
      "Not drawn: the replay's log holds no request.");
  // The two charts are joined as text and a missing one adds nothing, so the reason is shown only
  // when neither TTFT nor TPOT has a point.
  std::string svg =
      over_time(
          runs, traces, windows, "plot-trace-ttft", "TTFT over the replay", "TTFT, ms",
          [](const TraceWindows& w) { return mids(w, w.ttft_p99); }, "p99",
          [](const TraceWindows& w) { return mids(w, w.ttft_p50); }, "p50") +
      over_time(
          runs, traces, windows, "plot-trace-tpot", "TPOT over the replay", "TPOT, ms",
          [](const TraceWindows& w) { return mids(w, w.tpot_p99); }, "p99",
          [](const TraceWindows& w) { return mids(w, w.tpot_p50); }, "p50");
  add("T3", "TTFT and TPOT over the replay", svg,
      "p50 (dashed) and p99 (solid) of the completed requests sent in each window of " + width +
          " s; service times, from each request's actual send.",
      "Not drawn: no request of the replay completed.");
  return out;
}

}  // namespace corvel::report
