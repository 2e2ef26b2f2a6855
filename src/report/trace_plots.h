// The figures of a replayed trace, drawn from its request log: requests per
// second over time (as the trace asked and as they went out), requests in
// flight over time, and TTFT and TPOT (p50 and p99) in windows over time. A
// trace changes its load as it goes, so one figure per point would hide what
// a rate point's does not have: when in the replay the latencies moved.
//
// Pure; thread-safety: plain values.
#pragma once

#include <optional>
#include <vector>

#include "report/plots.h"
#include "report/requests.h"
#include "report/run.h"

namespace corvel::report {

// One replay's figures in equal windows of its span, by send time.
struct TraceWindows {
  double width_s = 0;               // of each window; the first starts at 0
  std::vector<double> start_s;      // each window's start
  std::vector<double> intended_rps;  // requests due in the window, per second
  std::vector<double> sent_rps;      // requests sent in it, per second
  std::vector<double> in_flight;     // time-weighted mean of requests in flight
  // Of the completed requests sent in the window; absent in a window with none.
  std::vector<std::optional<double>> ttft_p50, ttft_p99, tpot_p50, tpot_p99;
};

// The windows of `requests` (one point's), about ten requests a window on
// average and at most `max_windows`; empty without requests.
TraceWindows trace_windows(const std::vector<const LoggedRequest*>& requests, size_t max_windows = 60);

// The trace figures (T1 to T3) for the runs whose request log holds a trace
// point; nothing when none does.
std::vector<Figure> trace_figures(const std::vector<Run>& runs);

}  // namespace corvel::report
