// The comparison of runs: each run after the first against the first, figure
// by figure, at the points both measured (the same concurrency, or the same
// rate) and at each run's own SLO point, with the ratio, its 95 % interval
// and a verdict word.
//
// Intervals come from each run's request log (intervals.h); a run without
// one still shows its ratios, but without intervals no verdict can be
// earned. The noise between runs is kRunNoise, widened to twice the spread
// of a run's repeats where that is larger.
//
// Pure; thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/intervals.h"
#include "report/run.h"

namespace corvel::report {

struct ComparedFigure {
  std::string where;   // "c=4", "2 req/s", "c_slo_max (c=8 / c=6)", "run"
  std::string figure;  // "TTFT p99", "tok/s", ...
  std::string unit;    // "ms", "tok/s", ...
  double first = 0, other = 0;
  std::optional<Estimate> ratio;  // other / first, with its interval; nothing when a value is 0
  bool interval = false;          // both runs' figures had an interval
  bool lower_is_better = false;
  Change change = Change::none;
};

struct Comparison {
  std::string first, other;  // run labels
  double noise = kRunNoise;  // the threshold used
  std::string noise_source;  // how it was set, in words
  std::vector<ComparedFigure> figures;
};

// Each of runs[1..] against runs[0]; empty for fewer than two runs.
std::vector<Comparison> compare_runs(const std::vector<Run>& runs);

// How the figures and their intervals were found, in one line.
std::string comparison_method();

// "0.98 to 1.05", "0.98 to open", "-"
std::string ratio_interval_text(const ComparedFigure& f);

// A figure's interval relative to it, for a table cell: "-12/+31 %",
// "-8 %/open".
std::string relative_interval_text(const Estimate& e);

// The early-stopping question answered for a run: how many requests its
// widest p99 would need to lie within +-5 %; empty without intervals.
std::string precision_line(const Run& run);

}  // namespace corvel::report
