// The arrival schedule of an open-loop rate point: the instants, counted from
// the point's start, at which its requests are due.
//
// The schedule is a pure function of the distribution, the rate, the request
// count and a seed, and the seed is derived from the suite seed and the rate
// point's position, so the same job gives the same schedule on every run and
// two engines see identical traffic. Every floating-point step is written out
// so that the result does not depend on the compiler's regrouping.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "records/arrival_distribution.h"

namespace corvel::suite::v2 {

// The seed of rate point `index` (list points first, then bisection points).
uint32_t arrival_seed(uint32_t index);

// `count` ascending offsets in seconds, the first at 0. The gaps are drawn
// from the distribution with mean 1 / rate (exponential for poisson, fixed for
// constant, gamma of shape `burstiness` for gamma; coefficient of variation 1,
// 0 and 1/sqrt(burstiness)), then scaled together so that the last offset is
// exactly (count - 1) / rate: the point always asks for exactly its target
// rate, and for poisson the result is a Poisson process conditioned on that
// many arrivals in that window. REQUIRES: rate > 0, burstiness > 0.
std::vector<double> arrival_offsets(ArrivalDistribution distribution, double rate, double burstiness,
                                    uint32_t count, uint32_t seed);

}  // namespace corvel::suite::v2
