// How the gaps between the arrivals of an open-loop rate point are drawn: the
// enumeration the job names and the schedule generator keys on. A leaf.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvel {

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
