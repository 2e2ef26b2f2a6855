// The records of the ladder analysis: measured points, failed points, SLO
// verdicts, everything beyond the ladder a result needs, and the summary and
// pruning decision computed from them. The phase driver owns them and lends
// them by reference to the pure functions of the ladder, reduce and phases
// modules.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/profile.h"
#include "jsonval/jsonval.h"
#include "records/point.h"
#include "suite/v2.h"

namespace corvel {

struct LadderPoint {
  PointPower power;
  Json metrics;  // the point metrics object
  uint32_t concurrency = 0;
  uint32_t num_prompts = 0;
  bool bisection = false;
};

// A point that completed no request.
struct FailedPoint {
  Json failure_counts;      // copy, or null when the metrics had none
  Json http_status_counts;  // copy, or null when the metrics had none
  uint32_t concurrency = 0;
  uint32_t num_prompts = 0;
  bool bisection = false;
};

struct SloPoint {
  uint32_t concurrency = 0;
  std::optional<bool> holds;
};

struct KvCapacity {
  std::optional<double> kv_capacity;
  std::optional<double> kv_tokens;
  std::optional<double> seats_at_profile;
  CapacityInputs inputs;
  std::optional<std::string> basis;  // "kv_blocks" when estimated
};

// What the search measured besides the ladder's points: the points that
// failed, the repeats, the engine's KV capacity and the objective they serve.
struct SearchMeasures {
  std::optional<KvCapacity> capacity;
  std::vector<FailedPoint> failed_points;
  std::vector<LadderPoint> repeat_points;
  std::optional<std::vector<double>> repeat_values;  // present only with >= 2 values
  std::optional<Objective> objective;
};

struct Solidity {
  std::optional<double> max_error_rate;
  std::optional<double> completion_integrity;
  std::vector<std::pair<uint32_t, double>> error_rate_by_concurrency;
};

struct LadderSummary {
  std::optional<double> ttft_ms;
  std::optional<double> tokens_per_sec_single;
  std::optional<double> tokens_per_sec_multi;
  std::optional<double> ttft_p50_ms;
  std::optional<double> ttft_p99_ms;
  std::optional<double> itl_p50_ms;
  std::optional<double> itl_p99_ms;
  std::optional<double> e2e_p50_ms;
  std::optional<double> e2e_p99_ms;
  std::optional<double> goodput_rps;
  std::optional<double> avg_power_w;
  std::optional<double> max_power_w;
  std::optional<double> kv_capacity;
  std::optional<double> cv_primary;
  std::optional<double> error_rate_max;
  std::optional<double> completion_integrity;
  std::optional<double> vram_peak_gb;
  std::optional<uint32_t> goodput_concurrency;
  std::optional<uint32_t> c_slo_max;
  std::string slo_version{suite::v2::kSloVersion};
};

struct PruneDecision {
  std::optional<int64_t> incumbent_benchmark_id;
  std::string bar_metric;
  double bar = 0;
  double bound = 0;
  uint32_t concurrency = 0;
};

enum class RunOutcome { ok = 0, disqualified = 1, dominated = 2 };

// Why the ladder measured no further rung.
enum class LadderStop : uint8_t {
  end_of_plan,    // every rung the objective measures was measured
  plateau,        // a rung's throughput reached the highest concurrency's within the plateau gain
  engine_failed,  // a rung completed no request
  dominated,      // the run cannot beat the incumbent's figure and ends here
};

struct LadderStopInfo {
  LadderStop reason = LadderStop::end_of_plan;
  uint32_t concurrency = 0;          // the last rung measured
  std::optional<double> throughput;  // its output tokens/s
  uint32_t ceiling = 0;              // the highest concurrency of the plan
  std::optional<double> ceiling_throughput;  // its output tokens/s, when measured
};

// What the run's last line says, for those who tell it in words.
struct RunSummary {
  // A closed-loop run: its headline figures and how many points completed
  // no request.
  std::optional<LadderSummary> ladder;
  size_t failed_points = 0;
  // An open-loop run: the highest rate that held the SLO, and the highest
  // output throughput of a rate point and that point's target rate.
  std::optional<double> max_rate_slo;
  std::optional<double> peak_tokens_per_s;
  double peak_at_rate = 0;
  // The machine's warnings, as the line names them.
  std::vector<std::string> env_warnings;
};

}  // namespace corvel
