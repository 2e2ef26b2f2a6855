/*
 * Scans the ladder once for the highest throughput and returns a pointer into the caller's vector,
 * valid only until that vector changes or dies.
 */
#include "ladder/peak.h"

#include "jsonval/jsonval.h"

namespace corvel {

const LadderPoint* peak_throughput_point(const std::vector<LadderPoint>& ladder) {
  const LadderPoint* peak = nullptr;
  double peak_tps = 0;
  for (const auto& p : ladder) {
    auto t = num(p.metrics, "output_throughput");
    if (t && (!peak || *t > peak_tps)) {
      peak = &p;
      peak_tps = *t;
    }
  }
  return peak;
}

}  // namespace corvel
