// The page's plots, drawn from the runs' rows and request logs as inline SVG:
//  1 output tokens/s against concurrency (SLO verdict, c_slo_max, search path)
//  2 p99 TTFT and 3 p99 TPOT against concurrency, with the SLO bounds
//  4 tokens/s per user against total tokens/s
//  5 average power and tokens per joule against concurrency (when measured)
//  6 ITL distribution per point, 7 TTFT against prompt size, 8 a request
//    timeline of one point per run (c_slo_max's where it has one; these three
//    need a request log)
//  and for open-loop runs latency and queue time against the request rate.
// Several runs overlay with one colour each; a figure that cannot be drawn says
// why instead.
//
// Pure; thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "report/run.h"

namespace corvel::report {

struct Figure {
  std::string number;   // "1", "2", ...: in page order, without gaps
  std::string key;      // the figure's kind, for its element id: "1" .. "9", "R1", "T1", ...
  std::string title;
  std::string svg;      // one or more <svg> elements; empty when not drawn
  std::string caption;  // what it shows, or why it is not drawn
};

std::vector<Figure> build_figures(const std::vector<Run>& runs);

// The colour of run i in every plot and legend.
std::string run_colour(size_t i);

}  // namespace corvel::report
