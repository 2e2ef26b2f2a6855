// The run's headline figures (the result columns): single-stream latency and
// speed at concurrency 1, peak throughput, goodput, power, capacity,
// repeatability and reliability, each rounded to the precision it is reported
// with. Adds nothing to the ladder; computes only.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "ladder/results.h"

namespace corvel {

// Reads only the measures' failed_points, capacity and repeat_values. Every
// figure whose inputs are not available is absent; vram_peak_gb is passed
// through unchanged.
LadderSummary summarize_ladder(const std::vector<LadderPoint>& ladder, const SearchMeasures& measures,
                               std::optional<double> vram_peak_gb);

// The FailedPoint record of a point that completed nothing.
FailedPoint failed_point(const LadderPoint& point);

// Coefficient of variation |sd / mean| (sample standard deviation) of the
// finite values, rounded to 4 decimals; absent with fewer than two finite
// values or a mean of 0.
std::optional<double> coefficient_of_variation(const std::vector<double>& values);

}  // namespace corvel
