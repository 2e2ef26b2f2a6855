// When a point's figures describe something other than the engine: pieces
// that arrived in bursts (something between the engine and the harness held
// them back and let them go together). The harness warns after each point and
// the report marks the point; both judge with this rule and say it with these
// words.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvel::rules {

// A gap below this is one read's worth of pieces (parsing the next line of
// the same read takes microseconds; a real engine step takes milliseconds).
inline constexpr double kBurstGapMs = 0.05;
// A point is bursty when more than this share of its gaps are below kBurstGapMs.
// Measured: engines writing piece by piece every millisecond or slower stayed
// at 0.03 (5 ms steps) to 0.17 (1 ms), 0.15 at 256 streams; an engine writing
// two pieces at a time reached 0.57, a buffering nginx 0.996 (BENCHMARKS.md,
// "Distorted measurements"; the runs in bench/distortion/NOTES.md).
inline constexpr double kBurstyShare = 0.5;
// Fewer gaps than this say nothing either way.
inline constexpr uint64_t kBurstMinGaps = 20;

// Returns true iff a gap between two pieces is short enough to be a burst.
inline bool burst_gap(double gap_ms) { return gap_ms < kBurstGapMs; }

// Returns true iff most of a point's pieces arrived in bursts: at least
// kBurstMinGaps gaps (those of every request, failed ones included, since a
// buffer holds back a failing stream too) and a share of burst gaps above
// kBurstyShare.
bool bursty(uint64_t gaps, uint64_t burst_gaps);

// What a bursty point's figures mean, and where the buffer usually is.
inline constexpr std::string_view kBurstMeaning =
    "TTFT and ITL then describe a buffer between the engine and the harness, not the engine";
inline constexpr std::string_view kBurstCauses =
    "a reverse proxy that buffers responses (nginx: proxy_buffering off), or an engine or gateway that batches its "
    "writes";

}  // namespace corvel::rules
