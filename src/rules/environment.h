// The environment warnings' thresholds and what each warning means to a
// person: what the machine did, what it does to the figures and what to
// check, with the evidence's own figures. The harness decides the warnings
// against these thresholds; its end-of-run lines and the report program both
// explain them with the same sentence.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"

namespace corvel::rules {

// A GPU slowed down below this share of the clock it was locked to is a
// slower GPU, not the one under test.
inline constexpr double kClockBucketFactor = 0.95;
// A PCIe link below any of these moves data slower than a healthy host's.
inline constexpr uint32_t kPcieMinGen = 3;
inline constexpr uint32_t kPcieMinWidth = 8;
inline constexpr double kPcieBandwidthFloorGbps = 5.0;
// Fewer physical cores than this leave the engine and the harness competing.
inline constexpr uint32_t kCpuFloorCores = 4;

// The explanation of the warning `name` (no trailing period), with the
// figures the environment summary `environment` carries; a generic pointer to
// the summary for a name it does not know.
std::string explain_env_warning(std::string_view name, const Json& environment);

}  // namespace corvel::rules
