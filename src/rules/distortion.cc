#include "rules/distortion.h"

namespace corvel::rules {

bool bursty(uint64_t gaps, uint64_t burst_gaps) {
  return gaps >= kBurstMinGaps && static_cast<double>(burst_gaps) / static_cast<double>(gaps) > kBurstyShare;
}

}  // namespace corvel::rules
