/*
 * Puts the latency bounds into words, with %g dropping trailing zeros so that 50.0 reads "50 ms".
 */
#include "rules/slo.h"

#include <cstdio>

namespace corvel::rules {

std::string bound_ms_text(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g ms", ms);
  return buf;
}

std::string slo_bounds_text(std::string_view ttft) {
  return std::string(ttft) + " <= " + bound_ms_text(kSloTtftMs) + " and p99 TPOT <= " + bound_ms_text(kSloTpotMs);
}

}  // namespace corvel::rules
