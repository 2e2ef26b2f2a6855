// The service-level objective as a rule: when one request is good, when a
// point holds, and the bounds in words. The bounds themselves are the suite's
// constants (they are part of what makes runs comparable); every program that
// judges or names them goes through here.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "suite/v2.h"

namespace corvel::rules {

using suite::v2::kSloGoodFraction;
using suite::v2::kSloTpotMs;
using suite::v2::kSloTtftMs;

// Returns true iff a completed request's TTFT and TPOT are both within their
// bounds (inclusive). A missing or NaN figure is never good.
inline bool request_good(std::optional<double> ttft_ms, std::optional<double> tpot_ms) {
  return ttft_ms && tpot_ms && *ttft_ms <= kSloTtftMs && *tpot_ms <= kSloTpotMs;
}

// The verdict on a point's p99 figures: holds iff both are within their bounds
// (inclusive); absent when either is missing.
inline std::optional<bool> slo_holds(std::optional<double> p99_ttft_ms, std::optional<double> p99_tpot_ms) {
  if (!p99_ttft_ms || !p99_tpot_ms) return std::nullopt;
  return *p99_ttft_ms <= kSloTtftMs && *p99_tpot_ms <= kSloTpotMs;
}

// "p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms", with `ttft` naming the TTFT
// judged (e.g. "p99 TTFT from the intended send").
std::string slo_bounds_text(std::string_view ttft = "p99 TTFT");

// A bound in milliseconds as people write it: "1000 ms", "50 ms".
std::string bound_ms_text(double ms);

}  // namespace corvel::rules
