// Builders for ladder points in the analysis tests: metrics are written as JSON
// text so that integer and float forms are exactly what a test says.
#pragma once

#include <optional>
#include <string>

#include "ladder/results.h"

namespace corvel::testing {

inline LadderPoint point(uint32_t concurrency, uint32_t num_prompts, const std::string& metrics,
                         std::optional<double> avg_w = std::nullopt, std::optional<double> max_w = std::nullopt,
                         bool bisection = false) {
  LadderPoint p;
  p.power = {avg_w, max_w};
  p.metrics = Json::parse(metrics);
  p.concurrency = concurrency;
  p.num_prompts = num_prompts;
  p.bisection = bisection;
  return p;
}

inline FailedPoint failed(uint32_t concurrency, uint32_t num_prompts, bool bisection = false) {
  FailedPoint f;
  f.failure_counts = Json::parse(R"({"connection_failed": 3})");
  f.http_status_counts = Json::object();
  f.concurrency = concurrency;
  f.num_prompts = num_prompts;
  f.bisection = bisection;
  return f;
}

}  // namespace corvel::testing
