// The engine's own gauges and its energy on a point's end line, and the
// run's most efficient point.
#include "live/wording.h"

#include "live/wording_text.h"
#include "suite/v2.h"

namespace corvel::live {

namespace v2 = suite::v2;

rules::BrokenBounds broken_bounds(const LadderPoint& point) {
  const std::optional<double> ttft = num(point.metrics, "p99_ttft_ms"), tpot = num(point.metrics, "p99_tpot_ms");
  return {.ttft = ttft && *ttft > v2::kSloTtftMs, .other = tpot && *tpot > v2::kSloTpotMs};
}

rules::BrokenBounds broken_bounds(const RatePoint& r) {
  const std::optional<double> ttft = r.response_ttft_ms.p99, tpot = r.tpot_ms.p99;
  const bool ttft_over = ttft && *ttft > v2::kSloTtftMs, tpot_over = tpot && *tpot > v2::kSloTpotMs;
  // Fast enough yet not holding: too many of its requests failed.
  const bool failures = !ttft_over && !tpot_over && ttft && tpot && !r.slo_holds;
  return {.ttft = ttft_over, .other = tpot_over || failures};
}

std::string engine_end_text(const std::optional<rules::EngineFigures>& figures, const rules::BrokenBounds& broken,
                            bool distortion_warned) {
  if (!figures) return {};
  std::optional<std::string> gauges = rules::engine_figures_text(*figures);
  if (!gauges) return {};
  std::string out = std::string(text::kSep) + *gauges;
  if (std::string why = rules::engine_explanation_text(*figures, broken, distortion_warned); !why.empty())
    out += std::string(text::kSep) + why;
  return out;
}

namespace {

// Tokens per joule at three significant figures or so: 0.412, 8.93, 41.2, 412.
std::string per_joule(double v) { return text::fixed(v, v < 1 ? 3 : v < 10 ? 2 : v < 100 ? 1 : 0); }

}  // namespace

std::string energy_text(std::optional<double> tokens_per_s, std::optional<double> watts) {
  if (!tokens_per_s || !watts || !(*watts > 0) || !(*tokens_per_s > 0)) return {};
  return std::string(text::kSep) + per_joule(*tokens_per_s / *watts) + " tok/J";
}

std::string efficient_point_line(const EfficientPoint& p) {
  return "[bench] most efficient point within the SLO: " + p.where + ", " + per_joule(p.tokens_per_joule) +
         " output tok/J (" + text::fixed(p.tokens_per_s, 0) + " tok/s at " + text::fixed(p.watts, 0) + " W)";
}

}  // namespace corvel::live
