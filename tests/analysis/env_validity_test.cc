/*
 * Checks how measured evidence about a machine becomes a list of warnings, and how evidence and
 * warnings together become one JSON summary. Evidence goes through the decision first, and its
 * result is handed to the summary along with the same evidence. Fields left out of the
 * initializers count as not measured and raise no warning. The summary is compared as text, so its
 * key order and number forms are fixed here too.
 */
#include "env_validity/env_validity.h"

#include <gtest/gtest.h>

#include "jsonval/write.h"

namespace corvel {
namespace {

// Reason bits for the first field of a throttle reading; the second field is the clock in MHz. In
// the table below the first bit raises a throttle warning and the second does not.
constexpr uint64_t kHwSlowdown = 0x8;
constexpr uint64_t kSwPowerCap = 0x4;

using Warnings = std::vector<std::string_view>;

TEST(DecideEnvWarnings, Table) {
  struct Case {
    const char* label;
    EnvEvidence evidence;
    // Vectors compare element by element, so the order of warnings is part of the expectation. The
    // last row fixes it for five of them.
    Warnings want;
  };
  // The clock rows fit a floor at 95 percent of the locked clock: 1980 gives 1881, and a reading
  // of exactly 1881 is not below it. Two slowdown readings under the floor give the bucket warning
  // in place of the throttle one; a single one gives only the throttle warning. Zero means "not
  // measured" for clocks, PCIe figures and cores, but is a real count for errors and short stops,
  // where 1 is enough to warn.
  const Case cases[] = {
      {"nothing measured", {}, {}},
      {"power cap is not a slowdown", {.throttle = {{kSwPowerCap, 1500.0}, {kSwPowerCap, 1500.0}}}, {}},
      {"two slow readings below the bucket",
       {.locked_clock_mhz = 1980.0, .throttle = {{kHwSlowdown, 1500.0}, {kHwSlowdown, 1700.0}}},
       {kClockBelowBucket}},
      {"second reading at the bucket",
       {.locked_clock_mhz = 1980.0, .throttle = {{kHwSlowdown, 1500.0}, {kHwSlowdown, 1881.0}}},
       {kThermalThrottle}},
      {"unreadable clocks never count",
       {.locked_clock_mhz = 1980.0, .throttle = {{0x20, 0.0}, {0x40, 0.0}, {0x80, 1000.0}}},
       {kThermalThrottle}},
      {"slow but not slowdown readings do not count",
       {.locked_clock_mhz = 1980.0, .throttle = {{kHwSlowdown, 1000.0}, {kSwPowerCap, 1000.0}}},
       {kThermalThrottle}},
      {"locked clock 0", {.locked_clock_mhz = 0.0, .throttle = {{kHwSlowdown, 1.0}, {kHwSlowdown, 1.0}}},
       {kThermalThrottle}},
      {"gen 3 x16 at 4.9 GB/s", {.pcie_bandwidth_gbps = 4.9, .pcie_min_gen = 3u, .pcie_min_width = 16u},
       {kPcieBandwidthLow}},
      {"gen 3 x8", {.pcie_min_gen = 3u, .pcie_min_width = 8u}, {}},
      {"width 4 alone", {.pcie_min_width = 4u}, {kPcieBandwidthLow}},
      {"gen 2 with good bandwidth", {.pcie_bandwidth_gbps = 20.0, .pcie_min_gen = 2u}, {kPcieBandwidthLow}},
      {"zero gen, width and bandwidth are not measured",
       {.pcie_bandwidth_gbps = 0.0, .pcie_min_gen = 0u, .pcie_min_width = 0u},
       {}},
      {"4 cores", {.cpu_physical_cores = 4u}, {}},
      {"3 cores", {.cpu_physical_cores = 3u}, {kCpuBelowFloor}},
      {"0 cores", {.cpu_physical_cores = 0u}, {}},
      {"no new PCIe errors", {.pcie_new_errors = 0u}, {}},
      {"a new PCIe error", {.pcie_new_errors = 1u}, {kPcieErrors}},
      {"no short stops", {.short_stops = 0u}, {}},
      {"short stops", {.short_stops = 1u}, {kOutputLengthNotImposed}},
      {"everything at once",
       {.locked_clock_mhz = 1000.0,
        .pcie_bandwidth_gbps = 1.0,
        .short_stops = 7u,
        .throttle = {{kHwSlowdown, 900.0}},
        .cpu_physical_cores = 2u,
        .pcie_new_errors = 3u},
       {kThermalThrottle, kPcieErrors, kPcieBandwidthLow, kCpuBelowFloor, kOutputLengthNotImposed}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_env_warnings(c.evidence), c.want) << c.label;
}

TEST(SummarizeEnvWarnings, NothingMeasured) {
  // Unmeasured values appear as null instead of being dropped, while the sample count, the CPU
  // floor and the throttle flag always have a value in this empty case.
  EXPECT_EQ(to_json(summarize_env_warnings({}, {})),
            R"({"clock_floor_mhz":null,"cpu_floor":4,"cpu_physical_cores":null,"min_sm_clock_mhz":null,)"
            R"("pcie_bandwidth_gbps":null,"pcie_min_gen":null,"pcie_min_width":null,"pcie_new_errors":null,)"
            R"("samples":0,"short_stop_requests":null,"thermal_throttled":false,"warnings":[]})");
}

TEST(SummarizeEnvWarnings, EverythingMeasured) {
  // The floor is 1890 * 0.95 = 1795.5, reported as 1796.0. The minimum clock skips the unreadable
  // 0.0 but does include the power cap reading, hence 1600 and not 1700. The zero bandwidth is
  // shown yet raises no warning.
  EnvEvidence e{.locked_clock_mhz = 1890.0,
                .pcie_bandwidth_gbps = 0.0,  // reported unfiltered
                .short_stops = 12u,
                .throttle = {{kSwPowerCap, 0.0}, {kSwPowerCap, 1600.0}, {kHwSlowdown, 1700.0}},
                .cpu_physical_cores = 32u,
                .pcie_new_errors = 0u,
                .pcie_min_gen = 4u,
                .pcie_min_width = 16u};
  EXPECT_EQ(to_json(summarize_env_warnings(e, decide_env_warnings(e))),
            R"({"clock_floor_mhz":1796.0,"cpu_floor":4,"cpu_physical_cores":32,"min_sm_clock_mhz":1600.0,)"
            R"("pcie_bandwidth_gbps":0.0,"pcie_min_gen":4,"pcie_min_width":16,"pcie_new_errors":0,)"
            R"("samples":3,"short_stop_requests":12,"thermal_throttled":true,)"
            R"("warnings":["thermal_throttle","output_length_not_imposed"]})");
}

}  // namespace
}  // namespace corvel
