/*
 * Picks and words the explanation of a broken bound, and puts the engine's figures in one line.
 * engine_explanations applies the rules and returns views of the header's constants, which
 * engine_explanation_text joins. The figures line is built separately, from whichever optionals
 * are set, so an unpublished gauge is left out instead of shown as zero.
 */
#include "rules/engine_gauges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvel::rules {
namespace {

// Text longer than 63 characters is cut to fit the buffer.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Requests as people count them: whole from 10 up, one decimal below (an
// average of 1.4 running is not 1).
std::string requests_text(double n) { return n >= 10 || n == std::floor(n) ? fixed(n, 0) : fixed(n, 1); }

}  // namespace

// Rounds first, then steps in where a partial share would read as all or none: 0.996 rounds to 100
// and prints "99.6 %", 0.9999 is capped to "99.9 %", 0.0002 is raised to "0.1 %".
std::string percent_text(double share) {
  const double p = share * 100;
  if (std::round(p) >= 100 && share < 1) return fixed(std::min(p, 99.9), 1) + " %";
  if (std::round(p) <= 0 && share > 0) return fixed(std::max(p, 0.1), 1) + " %";
  return fixed(std::round(p), 0) + " %";
}

std::vector<std::string_view> engine_explanations(const EngineFigures& f, const BrokenBounds& broken) {
  std::vector<std::string_view> out;
  if (!broken.any()) return out;
  // Strictly above: a share of exactly 0.5 does not count as saturated, while a KV usage of
  // exactly 0.95 below does count as full.
  if (f.waiting_share && *f.waiting_share > kQueuedShare) out.push_back(kEngineSaturated);
  if (f.max_kv_usage && *f.max_kv_usage >= kKvFullUsage && f.preemptions && *f.preemptions > 0)
    out.push_back(kKvCacheFull);
  // An engine can evict with nobody queued, so an explanation already found rules out this pointer
  // away from it.
  if (out.empty() && broken.ttft && f.max_waiting && *f.max_waiting == 0) out.push_back(kQueueEmpty);
  return out;
}

std::string engine_explanation_text(const EngineFigures& f, const BrokenBounds& broken, bool distortion_warned) {
  std::string out;
  for (std::string_view why : engine_explanations(f, broken)) {
    if (!out.empty()) out += "; ";
    out += why;
    if (why == kQueueEmpty && distortion_warned) out += kSeeDistortionWarnings;
  }
  return out;
}

std::optional<std::string> engine_figures_text(const EngineFigures& f) {
  std::vector<std::string> parts;
  if (f.max_waiting) parts.push_back("up to " + requests_text(*f.max_waiting) + " waiting");
  // The average appears only beside the peak; without max_running it is dropped.
  if (f.max_running) {
    std::string running = requests_text(*f.max_running) + " running";
    if (f.mean_running) running += " (" + requests_text(*f.mean_running) + " on average)";
    parts.push_back(std::move(running));
  }
  if (f.max_kv_usage) parts.push_back("KV " + percent_text(*f.max_kv_usage));
  if (f.prefix_hit_rate) parts.push_back(percent_text(*f.prefix_hit_rate) + " prefix hits");
  if (f.preemptions) {
    // Rounded before the comparison so that number and noun agree: 1.2 gives "1 preemption".
    const double n = std::round(*f.preemptions);
    parts.push_back(fixed(n, 0) + (n == 1 ? " preemption" : " preemptions"));
  }
  if (parts.empty()) return std::nullopt;
  std::string text = "engine";
  if (f.replicas > 1) text += " (" + std::to_string(f.replicas) + " replicas summed)";
  text += ": ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

}  // namespace corvel::rules
