/*
 * Does the arithmetic that places and sizes measurement points and keeps no state between calls.
 * The prompt count takes a request time in seconds, the unit the estimate returns. The bisection
 * step works only from verdicts already recorded, and the repeat step can fall back to the
 * ladder's peak. A decision that cannot be made comes back as nullopt, so callers have to test the
 * optional results.
 */
#include "ladder/search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jsonval/jsonval.h"
#include "ladder/peak.h"
#include "suite/v2.h"

namespace corvel {

namespace v2 = suite::v2;

namespace {

constexpr double kDefaultItlMs = 30.0;
constexpr double kMinRequestSeconds = 1.0;
constexpr double kMaxRequestSeconds = 600.0;
constexpr double kRequestSecondsFloor = 0.1;

// Saturating conversion to i64; NaN gives 0.
int64_t saturate_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double while the largest int64_t is not, so the bound is tested with >=.
  // Casting a value outside the range would be undefined behaviour.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

std::optional<uint32_t> saturation_concurrency(const std::vector<LadderPoint>& ladder) {
  const LadderPoint* peak = peak_throughput_point(ladder);
  return peak ? std::optional(peak->concurrency) : std::nullopt;
}

}  // namespace

double estimate_request_seconds(LoadProfile profile, const ProbeResult* probe) {
  if (probe == nullptr || !probe->ttft_ms) return v2::kUnknownRequestSeconds;
  double itl = probe->itl_ms.value_or(kDefaultItlMs);
  double ms = *probe->ttft_ms + static_cast<double>(v2::fixed_output_len(profile)) * itl;
  double s = ms / 1000.0;
  // A NaN timing says nothing about the engine; treat it like no timing.
  if (std::isnan(s)) return v2::kUnknownRequestSeconds;
  // An infinite time ends up at the upper limit here, since only NaN was turned away above.
  return std::clamp(s, kMinRequestSeconds, kMaxRequestSeconds);
}

uint32_t prompts_for_point(uint32_t concurrency, std::optional<uint32_t> cap, double request_seconds,
                           double target_seconds) {
  int64_t floor = concurrency == 1 ? v2::kMinPromptsC1 : v2::kMinPromptsGoodputPoint;
  // fmax ignores a NaN request time, so it counts as the 0.1 s floor.
  double per_request = std::fmax(request_seconds, kRequestSecondsFloor);
  // With concurrency 8, 4 s per request and a 60 s target this is 8 / 4 * 60 = 120 prompts. At 40
  // s per request it is 12, which the floor then raises.
  int64_t n = saturate_i64(std::ceil(static_cast<double>(concurrency) / per_request * target_seconds));
  int64_t upper = v2::kMaxPromptsPerPoint;
  if (cap) upper = std::min<int64_t>(*cap, upper);
  n = std::max(n, floor);
  // Has to follow the floor so that a cap wins: a cap of 50 at concurrency 8 gives 50, not 100. A
  // cap of 0 gives 0, which the return turns into 1.
  n = std::min(n, upper);
  return n == 0 ? 1 : static_cast<uint32_t>(n);
}

std::optional<uint32_t> next_bisection_concurrency(const std::vector<SloPoint>& points) {
  std::optional<uint32_t> c_pass;
  for (const auto& p : points)
    if (p.holds == true && (!c_pass || p.concurrency > *c_pass)) c_pass = p.concurrency;
  // Failures below the highest pass are ignored: passes at 8 and 32 with failures at 16 and 64
  // leave the gap 32 to 64, so 48 comes next. A point without a verdict counts as neither.
  if (!c_pass) return std::nullopt;
  std::optional<uint32_t> c_fail;
  for (const auto& p : points)
    if (p.holds == false && p.concurrency > *c_pass && (!c_fail || p.concurrency < *c_fail)) c_fail = p.concurrency;
  if (!c_fail || *c_fail - *c_pass <= 1) return std::nullopt;
  // The sum is widened to 64 bits so that it cannot wrap. The gap is at least 2 here, so the
  // midpoint lies strictly between both ends.
  auto mid = static_cast<uint32_t>((uint64_t{*c_pass} + *c_fail) / 2);
  // A point already measured here without a verdict moves neither end, so without this check the
  // same midpoint would be proposed again.
  for (const auto& p : points)
    if (p.concurrency == mid) return std::nullopt;
  return mid;
}

std::optional<uint32_t> repeat_concurrency(Objective objective, const std::vector<LadderPoint>& ladder,
                                           std::optional<uint32_t> goodput_concurrency) {
  if (ladder.empty()) return std::nullopt;
  std::string_view point = v2::objective_primary(objective).point;
  if (point == "c1") {
    for (const auto& p : ladder)
      if (p.concurrency == 1) return 1u;
    return std::nullopt;
  }
  if (point == "goodput" && goodput_concurrency) return goodput_concurrency;
  return saturation_concurrency(ladder);
}

}  // namespace corvel
