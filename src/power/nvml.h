// NvmlSampler: GPU power, memory and throttle readings from NVIDIA's management
// library, loaded at run time so that the program builds and runs on hosts
// without it. Also choose_sampler, which falls back to a NullSampler when the
// library cannot be used.
//
// Every failed read becomes an absent value; nothing here reports an error or
// throws. The sampler does not check that its GPU indices exist: a bad index
// only makes later reads fail.
//
// Thread-safety: an NvmlSampler holds no mutable state after construction, and
// NVML's own calls are thread-safe, so its reads may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "power/sampler.h"

namespace corvel {

class NvmlSampler final : public GpuSampler {
 public:
  // Loads "libnvidia-ml.so.1" through the library search path and initialises
  // it. Returns nullptr when the library cannot be loaded, does not export
  // nvmlInit_v2, or fails to initialise. gpu_ids are NVML device indices, read
  // in the order given.
  static std::unique_ptr<NvmlSampler> try_new(std::vector<uint32_t> gpu_ids);

  // Shuts NVML down and unloads the library.
  ~NvmlSampler() override;
  NvmlSampler(const NvmlSampler&) = delete;
  NvmlSampler& operator=(const NvmlSampler&) = delete;

  // Sum over all GPUs; absent when there are none, when any GPU cannot be read,
  // or when the sum is not above 0 W (an idle reading of 0 mW is not a figure).
  std::optional<double> total_watts() override;
  // One reading per GPU whose handle could be obtained, in index order; a
  // failed mask reads as 0 and a failed clock as 0.0. Absent when none.
  std::optional<std::vector<ThrottleReading>> throttle() override;
  // Sum over all GPUs, 0.0 included; absent when there are none or any GPU
  // cannot be read.
  std::optional<double> vram_used_gb() override;

 private:
  struct Api;  // the library's entry points; a missing one is null

  NvmlSampler(void* library, std::unique_ptr<const Api> api, std::vector<uint32_t> gpu_ids);

  void* library_;  // dlopen handle
  std::unique_ptr<const Api> api_;
  std::vector<uint32_t> gpu_ids_;
};

// The run's sampler: an NvmlSampler over gpu_ids when NVML can be used, else a
// NullSampler after writing the one "NVML unavailable" line to err.
std::shared_ptr<GpuSampler> choose_sampler(const std::vector<uint32_t>& gpu_ids, std::ostream& err);

}  // namespace corvel
