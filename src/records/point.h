// Records of one measured point that the adapters produce and the analysis
// reads: the power the GPUs drew over it, and what the engine said of its
// cache. They sit below both so neither layer includes the other.
//
// Plain values; safe to copy between threads.
#pragma once

#include <optional>

namespace corvel {

// Average and maximum total GPU power over a point's window, rounded to 0.1 W.
struct PointPower {
  std::optional<double> avg_w;
  std::optional<double> max_w;
};

// The engine's cache configuration and longest sequence; each absent when the
// engine did not say.
struct CapacityInputs {
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
  std::optional<double> max_model_len;
};

}  // namespace corvel
