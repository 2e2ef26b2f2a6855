// Sizing and placement decisions of the ladder walk: how long one request is
// expected to take, how many prompts a point gets, which concurrency the SLO
// bisection measures next, and where the objective's score is repeated.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records/sample.h"
#include "records/profile.h"
#include "ladder/results.h"

namespace corvel {

// Expected seconds per request, from the probe's first-token time plus the
// profile's fixed output length at the probe's mean gap (30 ms without one),
// clamped to 1..600 s. 10 s when there is no probe or it saw no first token.
double estimate_request_seconds(LoadProfile profile, const ProbeResult* probe);

// Requests that keep `concurrency` workers busy for about target_seconds:
// ceil(concurrency / max(request_seconds, 0.1) * target_seconds), raised to 15
// at concurrency 1 and to 100 otherwise, then lowered to min(cap, 2000). The
// upper bound wins over the floor; the result is at least 1.
uint32_t prompts_for_point(uint32_t concurrency, std::optional<uint32_t> cap, double request_seconds,
                           double target_seconds);

// The midpoint (rounded down) between the highest passing concurrency and the
// lowest failing one above it; nothing when there is no such gap wider than
// one, or when a point at the midpoint already exists.
std::optional<uint32_t> next_bisection_concurrency(const std::vector<SloPoint>& points);

// Where the objective's score is repeated: concurrency 1 for the latency
// objectives, the goodput concurrency for serving (falling back to the
// saturation point), the point with the largest output_throughput otherwise.
std::optional<uint32_t> repeat_concurrency(Objective objective, const std::vector<LadderPoint>& ladder,
                                           std::optional<uint32_t> goodput_concurrency);

}  // namespace corvel
