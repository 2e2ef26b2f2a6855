// The constants of the suite version "bench-v2" and their JSON document, plus the
// ladder plan. Everything that makes runs comparable is fixed here; the other
// modules read these values rather than repeating them.
//
// Pure constants and functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/profile.h"

namespace corvel::suite::v2 {

inline constexpr std::string_view kSuite = "bench-v2";
inline constexpr int kMetricsBlobVersion = 6;
inline constexpr std::string_view kSloVersion = "ttft1000-itl50-p99";
inline constexpr double kPruningMargin = 0.1;
inline constexpr uint32_t kSuiteSeed = 20260711;
inline constexpr uint32_t kCorpusConversations = 1000;
inline constexpr uint32_t kMinOutputTokens = 16;
inline constexpr double kOutputLenSigma = 0.6;
inline constexpr uint32_t kSharegptMaxTotalTokens = 2048;
inline constexpr double kLadderPointTargetSeconds = 75.0;
inline constexpr uint32_t kMinPromptsC1 = 15;
inline constexpr uint32_t kMinPromptsGoodputPoint = 100;
inline constexpr uint32_t kMaxPromptsPerPoint = 2000;
inline constexpr double kLadderPlateauGain = 0.05;
inline constexpr uint32_t kSloBisectionMaxSteps = 3;
inline constexpr uint32_t kBenchRepeats = 3;
inline constexpr std::string_view kCapacityMetricCacheInfo = "vllm:cache_config_info";
// Output budget of each warm-up request and of the probe request.
inline constexpr uint32_t kProbeOutputTokens = 32;
// The assumed duration of one request while no probe timing is known; it sizes
// the prompt count of a ladder point.
inline constexpr double kUnknownRequestSeconds = 10.0;

// The service-level objective. The per-token bound is judged on each request's
// time per output token (TPOT), not on the gaps between pieces; the documents
// keep calling it "itl_ms" (and the SLO's name "itl50") because consumers read
// those keys.
inline constexpr double kSloTtftMs = 1000.0;
inline constexpr double kSloTpotMs = 50.0;
inline constexpr double kSloGoodFraction = 0.99;

struct DisqualificationCaps {
  double ttft_ms;  // also the probe's time budget
  double itl_ms;
};

// Per-profile tables, indexed by LoadProfile.
inline constexpr std::array<DisqualificationCaps, kProfileCount> kDisqualificationCaps = {{
    {10000.0, 500.0}, {30000.0, 500.0}, {10000.0, 500.0}, {60000.0, 500.0}, {30000.0, 500.0}}};
// Output budget of every request under the fixed output-length policy.
inline constexpr std::array<uint32_t, kProfileCount> kFixedOutputLen = {256, 128, 1024, 128, 128};
// Prompt tokens of one request of the profile, for sizing the KV cache.
inline constexpr std::array<uint32_t, kProfileCount> kPromptTokens = {256, 2048, 128, 8192, 256};
// Log-normal output-length distribution: median and largest budget.
inline constexpr std::array<double, kProfileCount> kOutputLenMedian = {256, 128, 1024, 128, 128};
inline constexpr std::array<double, kProfileCount> kOutputLenCap = {1024, 16, 1856, 16, 512};

inline const DisqualificationCaps& caps(LoadProfile p) { return kDisqualificationCaps[static_cast<int>(p)]; }
inline uint32_t fixed_output_len(LoadProfile p) { return kFixedOutputLen[static_cast<int>(p)]; }

// Per-objective tables, indexed by Objective.
struct ObjectivePrimary {
  std::string_view point;  // "c1", "goodput" or "saturation"
  std::string_view field;  // key of the point metrics object
  bool per_watt;
};
inline constexpr std::array<ObjectivePrimary, kObjectiveCount> kObjectivePrimary = {{
    {"c1", "median_itl_ms", false},
    {"c1", "median_e2el_ms", false},
    {"goodput", "request_goodput", false},
    {"saturation", "output_throughput", false},
    {"saturation", "output_throughput", true}}};
inline constexpr std::array<std::string_view, kObjectiveCount> kBarMetric = {
    "itl_p50_ms", "e2e_p50_ms", "goodput_rps", "tokens_per_sec_multi", "tps_per_watt"};

inline const ObjectivePrimary& objective_primary(Objective o) { return kObjectivePrimary[static_cast<int>(o)]; }
inline bool higher_is_better(Objective o) { return static_cast<int>(o) >= 2; }
// True when the objective's output budgets are sampled rather than fixed.
inline bool output_len_sampled(std::optional<Objective> o) { return o == Objective::serving; }

// The environment-warning vocabulary; kEnvWarnings is the order of the
// constants document.
inline constexpr std::string_view kThermalThrottle = "thermal_throttle";
inline constexpr std::string_view kClockBelowBucket = "clock_below_bucket";
inline constexpr std::string_view kPcieErrors = "pcie_errors";
inline constexpr std::string_view kPcieBandwidthLow = "pcie_bandwidth_low";
inline constexpr std::string_view kCpuBelowFloor = "cpu_below_floor";
inline constexpr std::string_view kOutputLengthNotImposed = "output_length_not_imposed";
inline constexpr std::array<std::string_view, 6> kEnvWarnings = {
    kThermalThrottle, kClockBelowBucket, kCpuBelowFloor, kPcieErrors, kPcieBandwidthLow, kOutputLengthNotImposed};

// The constants document printed by --constants: pretty JSON, sorted keys, no
// trailing newline. Always the same string.
std::string constants_json();

// Concurrencies the ladder may use: the powers of two below the ceiling, then
// the ceiling itself (max_parallel 0 counts as 1). Ascending, no duplicates.
std::vector<uint32_t> ladder_concurrencies(uint32_t max_parallel);
// The same concurrencies in visiting order: 1, the ceiling, then the rest ascending.
std::vector<uint32_t> progressive_order(uint32_t max_parallel);

}  // namespace corvel::suite::v2
