/*
 * Builds the sentence for one environment warning by matching its name against the suite's
 * constants and weaving in figures read from the JSON evidence. Each figure is optional: when one
 * is absent the sentence drops that clause or uses a vaguer wording, so it still reads as a whole.
 * The first matching branch returns, and a name that matches none falls through to the generic
 * pointer at the end.
 */
#include "rules/environment.h"

#include <cstdio>
#include <optional>

#include "suite/v2.h"

namespace corvel::rules {
namespace {

namespace v2 = suite::v2;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The singular is for exactly 1, so 0 takes the plural.
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string mhz(double v) { return fixed(v, 0) + " MHz"; }

}  // namespace

std::string explain_env_warning(std::string_view name, const Json& e) {
  const std::optional<double> min_clock = num(e, "min_sm_clock_mhz"), floor = num(e, "clock_floor_mhz");
  if (name == v2::kThermalThrottle) {
    // The parenthesis opened here is closed by the text of the return, so the optional clock
    // clause must stay between the two.
    std::string line = "the GPU slowed itself down during the run (thermal slowdown or power brake";
    if (min_clock) line += "; its lowest SM clock was " + mhz(*min_clock);
    return line + "), so the figures measured while it was slow understate what it does when cool; check its cooling "
                  "and power limits, then run again";
  }
  if (name == v2::kClockBelowBucket) {
    std::string line = "the GPU slowed down well under the clock it was locked to";
    // The floor is named only beside a measured clock; a floor without a measurement would tell
    // the reader nothing about this run, so then the sentence has no figures.
    if (min_clock && floor) line += " (lowest SM clock " + mhz(*min_clock) + ", floor " + mhz(*floor) + ")";
    else if (min_clock) line += " (lowest SM clock " + mhz(*min_clock) + ")";
    return line + ", so the figures are those of a slower GPU and do not compare with runs at the locked clock; "
                  "check its cooling and power, then run again";
  }
  if (name == v2::kPcieErrors) {
    std::string line = "the GPU's PCIe link counted ";
    if (std::optional<double> n = num(e, "pcie_new_errors"))
      line += plural(static_cast<uint64_t>(*n), "new error", "new errors");
    else
      line += "new errors";
    return line + " during the run; retried transfers slow it down and a failing link gets worse, so reseat or "
                  "replace the card, riser or cable before trusting the figures";
  }
  if (name == v2::kPcieBandwidthLow) {
    // Collects what was measured, to stand before what is expected: gen 3, width 4 and 2.1 GB/s
    // give "gen 3 x4, 2.1 GB/s measured; " ahead of "at least gen 3, x8 and 5 GB/s expected".
    std::string link;
    const std::optional<double> gen = num(e, "pcie_min_gen"), width = num(e, "pcie_min_width"),
                                gbps = num(e, "pcie_bandwidth_gbps");
    // Generation and width are shown as a pair or not at all; the bandwidth can stand alone, and
    // the comma appears only when the pair came first.
    if (gen && width) link = "gen " + fixed(*gen, 0) + " x" + fixed(*width, 0);
    if (gbps) link += (link.empty() ? "" : ", ") + fixed(*gbps, 1) + " GB/s measured";
    return "the GPU's PCIe link is narrower or slower than it should be (" + (link.empty() ? "" : link + "; ") +
           "at least gen " + std::to_string(kPcieMinGen) + ", x" + std::to_string(kPcieMinWidth) + " and " +
           fixed(kPcieBandwidthFloorGbps, 0) +
           " GB/s expected), so moving data to and from the GPU takes longer and the figures may trail those of a "
           "machine with a full link; check the slot, riser and the firmware's link settings";
  }
  if (name == v2::kCpuBelowFloor) {
    // The floor recorded in the evidence wins over this program's constant, so the sentence quotes
    // the figure that came with the warning; kCpuFloorCores only fills in when there is none.
    const std::string least = fixed(num(e, "cpu_floor").value_or(kCpuFloorCores), 0);
    std::string cores = "fewer than " + least + " physical CPU cores";
    if (std::optional<double> n = num(e, "cpu_physical_cores"))
      cores = "only " + plural(static_cast<uint64_t>(*n), "physical CPU core", "physical CPU cores") +
              ", fewer than " + least;
    return "the machine has " + cores + "; the engine's scheduler, its tokenizer and this harness compete for them, "
           "so the latencies may include waiting for a CPU";
  }
  if (name == v2::kOutputLengthNotImposed) {
    std::string who = "requests stopped before their";
    // Replaces the whole opening, because "its" or "their" must agree with the count: 1 gives "1
    // request stopped before its output budget".
    if (std::optional<double> n = num(e, "short_stop_requests"))
      who = *n == 1 ? "1 request stopped before its" : fixed(*n, 0) + " requests stopped before their";
    return who + " output budget: the engine ignores min_tokens/ignore_eos, so its answers are "
                 "shorter than asked and its throughput does not compare with other engines'";
  }
  return "see the result event's environment summary";
}

}  // namespace corvel::rules
