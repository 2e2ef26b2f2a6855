// When a point's figures describe something other than the engine: pieces
// that arrived in bursts (something between the engine and the harness held
// them back and let them go together), or a harness too busy or too late to
// time pieces as they came. The harness warns after each point and the report
// marks the point; both judge with these rules and say it with these words.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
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

// How late the harness read a point's pieces, measured piece by piece: for a
// piece the kernel stamped on arrival, from that stamp to the parse of its
// line. Such a piece is timed by its arrival, so the lateness is not in its
// figures; a piece without a stamp is timed when parsed, and its lateness is
// in them, unmeasured.
struct MeasuredLateness {
  uint64_t stamped = 0;    // pieces timed by the kernel's receive stamp
  uint64_t unstamped = 0;  // pieces timed when their line was parsed
  std::optional<double> p50_ms, p99_ms;  // over the stamped pieces
};
// The lateness counts as measured for a point when no more than this share of
// its pieces came without a stamp (the kernel starts stamping a moment after
// the first socket asks: a first point may have a few).
inline constexpr double kUnstampedShare = 0.01;

// Returns true iff the point had stamped pieces and at most a kUnstampedShare
// share of its pieces without a stamp.
bool lateness_measured(const MeasuredLateness& m);

// The harness's own load over a point: the share of its cores it used, how
// late a periodic check of the loop that reads the streams came (event-loop
// lag: the reading of a piece timed when parsed is late by as much), and the
// lateness measured per piece.
struct HarnessLoad {
  double cpu_share = 0;  // 0..1
  uint64_t ticks = 0;    // timer ticks the lag figure rests on
  std::optional<double> lag_p99_ms;
  MeasuredLateness lateness;
};
// The point's own figures that a late read distorts; absent when no request
// completed (or none had two pieces).
struct PointLatencies {
  std::optional<double> ttft_p50_ms;
  std::optional<double> itl_p50_ms;
  // A closed-loop point's: a worker sends its next request once it has read
  // the end of the last, so a late read delays the next request.
  std::optional<double> e2el_p50_ms;
};

// At or above this share of all cores the harness is close to saturating them.
inline constexpr double kBusyCpuShare = 0.85;
// A lag p99 at or below this never matters: it is the timer's own jitter on a
// loaded host, and below the precision any figure is shown at.
inline constexpr double kLagFloorMs = 1.0;
// A measured lateness matters when it is a noticeable part of a request's
// whole time, by which it delays the worker's next request.
inline constexpr double kLateShareOfE2el = 0.1;
// A lag matters when it is a noticeable part of the TTFT it adds to ...
inline constexpr double kLagShareOfTtft = 0.1;
// ... or longer than the median gap between pieces, which it could merge.
// A lag p99 of fewer ticks than this is one unlucky tick, not a figure.
inline constexpr uint64_t kBusyMinTicks = 10;

enum class LoadVerdict {
  fine,
  busy,     // the harness used nearly all its cores
  delayed,  // its timers fired late enough to distort the point's figures
  // Measured: it read pieces late, but timed them by their arrival, so the
  // latencies stand; its workers' next requests left late.
  late,
};

// The verdict on the harness's load at one point: busy at a CPU share of at
// least kBusyCpuShare. Else, where the lateness was measured
// (lateness_measured), late when its p99 is above kLagFloorMs and above a
// kLateShareOfE2el share of the point's E2E latency p50 (the next request of
// each worker waited that long), fine otherwise: the event-loop lag is not
// looked at. Else delayed when, over at least kBusyMinTicks ticks, the lag
// p99 is above kLagFloorMs and above a kLagShareOfTtft share of the point's
// TTFT p50 or above its ITL p50 (with neither figure known, above the floor is
// enough); else fine.
LoadVerdict judge_harness_load(const HarnessLoad& load, const PointLatencies& point);

// What a busy or delayed harness does to a point's figures.
inline constexpr std::string_view kBusyMeaning =
    "its latencies include the harness's own queueing and overstate the engine's";
// What a measured late reading does.
inline constexpr std::string_view kLateMeaning =
    "pieces are timed by their arrival, so its latencies stand, but each worker's next request left as late: "
    "the engine saw less load than the concurrency asks";

}  // namespace corvel::rules
