// GpuSampler: the narrow interface through which the run monitor reads GPU power,
// memory and throttle state. NullSampler reports nothing; the NVML sampler lives
// in power/nvml.h.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records/gpu.h"

namespace corvel {

class GpuSampler {
 public:
  virtual ~GpuSampler() = default;
  // Summed power draw of all sampled GPUs in watts.
  virtual std::optional<double> total_watts() = 0;
  // One reading per GPU that could be read.
  virtual std::optional<std::vector<ThrottleReading>> throttle() = 0;
  // Summed memory in use of all sampled GPUs, in units of 2^30 bytes.
  virtual std::optional<double> vram_used_gb() = 0;
};

class NullSampler final : public GpuSampler {
 public:
  std::optional<double> total_watts() override { return std::nullopt; }
  std::optional<std::vector<ThrottleReading>> throttle() override { return std::nullopt; }
  std::optional<double> vram_used_gb() override { return std::nullopt; }
};

}  // namespace corvel
