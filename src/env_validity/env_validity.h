// Environment validity: whether the machine behaved well enough for the run's
// figures to be comparable with other runs. The controller measures part of
// the evidence before the run (locked clock, CPU cores, PCIe link) and the run
// adds the monitor's throttle readings and the requests that stopped short.
// Warnings never change a run's status or figures; they are only reported.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "jsonval/jsonval.h"
#include "records/gpu.h"
#include "suite/v2.h"
#include "rules/environment.h"

namespace corvel {

struct EnvEvidence {
  std::optional<double> locked_clock_mhz;     // SM clock the GPUs were locked to
  std::optional<double> pcie_bandwidth_gbps;  // measured PCIe bandwidth, GB/s
  std::optional<uint64_t> short_stops;        // absent when no point was measured
  std::vector<ThrottleReading> throttle;      // every reading of the run monitor
  std::optional<uint32_t> cpu_physical_cores;
  std::optional<uint32_t> pcie_new_errors;
  std::optional<uint32_t> pcie_min_gen;
  std::optional<uint32_t> pcie_min_width;
};

// The warning vocabulary is the suite's; warnings are decided in this order:
// thermal_throttle or clock_below_bucket, pcie_errors, pcie_bandwidth_low,
// cpu_below_floor, output_length_not_imposed.
using suite::v2::kClockBelowBucket;
using suite::v2::kCpuBelowFloor;
using suite::v2::kOutputLengthNotImposed;
using suite::v2::kPcieBandwidthLow;
using suite::v2::kPcieErrors;
using suite::v2::kThermalThrottle;

// Throttle reasons that mean the GPU slowed down: hardware slowdown, software
// and hardware thermal slowdown, hardware power brake. Idle, clock-setting and
// power-cap reasons do not count.
inline constexpr uint64_t kSlowdownMask = 0xE8;
// The thresholds are written once, beside the words that explain them.
using rules::kClockBucketFactor;
using rules::kCpuFloorCores;
using rules::kPcieBandwidthFloorGbps;
using rules::kPcieMinGen;
using rules::kPcieMinWidth;

// The warnings the evidence supports, each at most once, in vocabulary order.
// "clock_below_bucket" (two or more slowdown readings clearly below the locked
// clock) replaces "thermal_throttle". A zero core count, PCIe generation or
// width means "not measured" and never warns.
std::vector<std::string_view> decide_env_warnings(const EnvEvidence& evidence);

// The evidence and the warnings as one JSON object (the environment summary).
Json summarize_env_warnings(const EnvEvidence& evidence, const std::vector<std::string_view>& warnings);

}  // namespace corvel
