/*
 * Words the caveats that stand beside a point's latency verdict. Both builders return nullopt when
 * their caveat does not apply, so a result is always a sentence ready to show.
 */
#include "rules/failed_share.h"

#include <cmath>
#include <cstdio>

namespace corvel::rules {

std::string share_text(double share) {
  const double pct = share * 100.0;
  char buf[32];
  // Whole percents from 10 on; one decimal below, where 1.5 and 2 differ.
  if (pct >= 10 || pct == std::floor(pct)) std::snprintf(buf, sizeof buf, "%.0f %%", pct);
  else std::snprintf(buf, sizeof buf, "%.1f %%", pct);
  return buf;
}

std::optional<std::string> failed_beside_verdict(uint64_t failed, uint64_t requests) {
  // Also keeps the division below from a zero divisor.
  if (requests == 0 || failed == 0) return std::nullopt;
  const double share = static_cast<double>(failed) / static_cast<double>(requests);
  // Strictly above the limit: 10 failures in 1000 say nothing, 11 give "1.1 %".
  if (!(share > kFailedShareBesideVerdict)) return std::nullopt;
  return "latency within the SLO's bounds, but " + share_text(share) + " of requests failed";
}

std::optional<std::string> bounded_by_prompts(uint64_t concurrency, uint64_t prompts) {
  // Equality passes, since all the prompts can then be in flight at once.
  if (prompts == 0 || concurrency <= prompts) return std::nullopt;
  return "c=" + std::to_string(concurrency) + " is bounded by the prompts: a point sends " + std::to_string(prompts) +
         " requests, so no more than " + std::to_string(prompts) + " were ever in flight";
}

}  // namespace corvel::rules
