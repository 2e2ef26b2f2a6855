// What the engine's own gauges say about a point: its queue, its batch, its
// KV cache, its prefix cache and its preemptions, in figures and in words, and
// the rules that turn them into an explanation of a broken bound. The live
// view's end line and the report both explain a point with these rules and
// say it with these sentences.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::rules {

// One point's engine figures, over the scrapes of its /metrics page taken
// while it ran. A figure is absent when the engine does not publish it (or no
// scrape answered while the point ran).
struct EngineFigures {
  uint32_t scrapes = 0;  // scrapes that answered with a page
  std::optional<double> max_waiting;
  std::optional<double> mean_running, max_running;
  std::optional<double> max_kv_usage;     // 0..1
  std::optional<double> prefix_hit_rate;  // 0..1, hits over queries across the point
  std::optional<double> preemptions;      // over the point
  // The share of the scrapes publishing the queue that found requests in it.
  std::optional<double> waiting_share;
  // Engines behind one gateway whose gauges were summed (1: a single engine).
  uint32_t replicas = 1;
};

// Requests waited in the engine's queue for most of a point when more than
// this share of its scrapes found one waiting.
inline constexpr double kQueuedShare = 0.5;
// A KV cache at or above this usage is full: the scheduler has no room for
// the next request's blocks and evicts a running one to make it.
inline constexpr double kKvFullUsage = 0.95;

inline constexpr std::string_view kEngineSaturated = "the engine was saturated: requests waited in its queue";
inline constexpr std::string_view kKvCacheFull = "the KV cache was full: requests were evicted and recomputed";
inline constexpr std::string_view kQueueEmpty =
    "the engine's queue stayed empty: look at prefill cost, the network or the client";
// Said after kQueueEmpty only when the run has warned that figures were
// distorted (a bursty stream, a busy harness, a machine's warning): a
// pointer to warnings that are not there sends the reader looking for nothing.
inline constexpr std::string_view kSeeDistortionWarnings = " (see the distortion warnings)";

// Which of a point's bounds broke.
struct BrokenBounds {
  bool ttft = false;
  bool other = false;  // TPOT, or too many failed requests
  bool any() const { return ttft || other; }
};

// The sentences that explain a point whose bounds broke, most telling first:
// the engine saturated (requests waited for most of the point), its KV cache
// full (usage at or above kKvFullUsage with preemptions), or, when neither
// holds and the TTFT bound broke while the queue stayed empty throughout, the
// pointer away from the engine. Nothing when no bound broke or the engine
// published too little to tell.
std::vector<std::string_view> engine_explanations(const EngineFigures& figures, const BrokenBounds& broken);

// The explanations as one text, "; " between them, kQueueEmpty followed by
// kSeeDistortionWarnings when `distortion_warned`; empty when there are none.
std::string engine_explanation_text(const EngineFigures& figures, const BrokenBounds& broken, bool distortion_warned);

// "engine: up to 96 waiting, 64 running (58 on average), KV 100 %, 62 % prefix
// hits, 41 preemptions", naming only the figures the engine published, and
// "engine (2 replicas summed): …" behind a gateway. Nothing when it published
// none.
std::optional<std::string> engine_figures_text(const EngineFigures& figures);

// A share 0..1 in whole percent, but never "100 %" or "0 %" for a share that
// is not all or none: "100 %", "99.6 %", "41 %".
std::string percent_text(double share);

}  // namespace corvel::rules
