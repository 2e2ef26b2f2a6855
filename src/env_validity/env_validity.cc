/*
 * Judges the evidence about the machine against fixed thresholds, then reports evidence and
 * verdict as JSON. decide_env_warnings() returns warning names in a fixed order; the caller passes
 * them to summarize_env_warnings(), which writes them as given and does not decide again. Absent
 * evidence raises no warning and appears as null in the summary.
 */
#include "env_validity/env_validity.h"

#include <string>

namespace corvel {

namespace {

// One matching bit is enough, whatever else is set: 0x24 & 0xE8 is 0x20, a slowdown, while 0x04
// alone gives 0.
bool is_slowdown(const ThrottleReading& r) { return (r.reasons & kSlowdownMask) != 0; }

// An absent value is in no range. Callers pass 1 as the low end so that an unmeasured 0 falls
// outside too.
bool in_range(std::optional<uint32_t> v, uint32_t lo, uint32_t hi) { return v && *v >= lo && *v <= hi; }

Json int_or_null(std::optional<uint64_t> v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::vector<std::string_view> decide_env_warnings(const EnvEvidence& e) {
  std::vector<std::string_view> out;

  size_t slow = 0;
  size_t slow_below_bucket = 0;
  // Without a positive locked clock there is nothing to compare with, so slowdown readings can
  // then only give kThermalThrottle.
  const bool locked = e.locked_clock_mhz && *e.locked_clock_mhz > 0;
  for (const auto& r : e.throttle) {
    if (!is_slowdown(r)) continue;
    ++slow;
    // A reading of 0 MHz is an unreadable clock, not a slow one.
    if (locked && r.sm_clock_mhz > 0 && r.sm_clock_mhz < kClockBucketFactor * *e.locked_clock_mhz)
      ++slow_below_bucket;
  }
  // One low reading among the slowdowns still gives kThermalThrottle; from the second on,
  // kClockBelowBucket takes its place.
  if (slow > 0) out.push_back(slow_below_bucket >= 2 ? kClockBelowBucket : kThermalThrottle);

  if (e.pcie_new_errors && *e.pcie_new_errors != 0) out.push_back(kPcieErrors);

  // The upper bounds stop one short of the minimum, so a link exactly at the required generation
  // or width does not warn.
  bool low_link = in_range(e.pcie_min_gen, 1, kPcieMinGen - 1) || in_range(e.pcie_min_width, 1, kPcieMinWidth - 1);
  bool low_bandwidth = e.pcie_bandwidth_gbps && *e.pcie_bandwidth_gbps > 0 &&
                       *e.pcie_bandwidth_gbps < kPcieBandwidthFloorGbps;
  if (low_link || low_bandwidth) out.push_back(kPcieBandwidthLow);

  if (in_range(e.cpu_physical_cores, 1, kCpuFloorCores - 1)) out.push_back(kCpuBelowFloor);
  if (e.short_stops && *e.short_stops > 0) out.push_back(kOutputLengthNotImposed);
  return out;
}

Json summarize_env_warnings(const EnvEvidence& e, const std::vector<std::string_view>& warnings) {
  Json s = Json::object();
  std::optional<double> floor;
  // Rounded for the report only; the decision compares readings with the unrounded product.
  if (e.locked_clock_mhz && *e.locked_clock_mhz > 0)
    floor = round_half_away(kClockBucketFactor * *e.locked_clock_mhz);
  s["clock_floor_mhz"] = float_or_null(floor);
  s["cpu_floor"] = kCpuFloorCores;
  s["cpu_physical_cores"] = int_or_null(e.cpu_physical_cores);

  std::optional<double> min_clock;
  bool throttled = false;
  for (const auto& r : e.throttle) {
    // Covers every readable clock, not just slowdown readings, so this minimum can lie under the
    // floor without a clock warning.
    if (r.sm_clock_mhz > 0 && (!min_clock || r.sm_clock_mhz < *min_clock)) min_clock = r.sm_clock_mhz;
    throttled = throttled || is_slowdown(r);
  }
  s["min_sm_clock_mhz"] = float_or_null(min_clock);
  s["pcie_bandwidth_gbps"] = float_or_null(e.pcie_bandwidth_gbps);
  s["pcie_min_gen"] = int_or_null(e.pcie_min_gen);
  s["pcie_min_width"] = int_or_null(e.pcie_min_width);
  s["pcie_new_errors"] = int_or_null(e.pcie_new_errors);
  s["samples"] = static_cast<uint64_t>(e.throttle.size());
  s["short_stop_requests"] = int_or_null(e.short_stops);
  s["thermal_throttled"] = throttled;
  Json names = Json::array();
  for (auto w : warnings) names.push_back(std::string(w));
  s["warnings"] = std::move(names);
  return s;
}

}  // namespace corvel
