// The saturation point of a ladder: the point with the largest output
// throughput. Bounds, the next concurrency and the summary all read it here so
// they agree on ties and on points without a figure.
//
// Pure; safe from any thread.
#pragma once

#include <vector>

#include "ladder/results.h"

namespace corvel {

// The first point whose metrics hold the largest finite output_throughput;
// null when no point has one. Ties keep the earliest point.
const LadderPoint* peak_throughput_point(const std::vector<LadderPoint>& ladder);

}  // namespace corvel
