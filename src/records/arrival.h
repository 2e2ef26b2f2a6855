// How the gaps between the arrivals of an open-loop rate point are drawn (the
// enumeration the job names and the schedule generator keys on), and the
// longest a rate point or a trace replay may send for, which the arrival and
// the trace readers both refuse beyond. A leaf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvel {

// A rate point, or a replay, sends for at most a day: a slower schedule is a
// mistyped rate, speedup or window, not a benchmark, and the bound keeps every
// instant far inside the pacer's clock arithmetic.
inline constexpr double kMaxArrivalWindowSeconds = 86400.0;

// The bound as messages give it: "86400 s (24 h)".
inline std::string arrival_window_text() {
  return std::to_string(static_cast<long>(kMaxArrivalWindowSeconds)) + " s (" +
         std::to_string(static_cast<long>(kMaxArrivalWindowSeconds / 3600)) + " h)";
}

enum class ArrivalDistribution : uint8_t { poisson, constant, gamma };

// The name the job file uses.
inline std::string_view distribution_name(ArrivalDistribution d) {
  switch (d) {
    case ArrivalDistribution::constant: return "constant";
    case ArrivalDistribution::gamma: return "gamma";
    case ArrivalDistribution::poisson: break;
  }
  return "poisson";
}

}  // namespace corvel
