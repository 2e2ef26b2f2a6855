// The metrics page is whatever the engine (or a proxy in front of it) serves at
// /metrics, HTML error pages included; reading it must never crash and must
// only ever yield usable, positive values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "ladder/capacity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvel::CacheConfigInfo info = corvel::parse_cache_config_info(text);
  for (const auto& v : {info.num_gpu_blocks, info.block_size}) {
    if (v) FUZZ_CHECK(std::isfinite(*v) && *v > 0);
  }
  // Whatever was read must be usable by the estimate without surprises.
  corvel::CapacityInputs inputs;
  inputs.num_gpu_blocks = info.num_gpu_blocks;
  inputs.block_size = info.block_size;
  inputs.max_model_len = 4096;
  corvel::KvCapacity cap = corvel::compute_kv_capacity(inputs, 512.0);
  FUZZ_CHECK(cap.basis.has_value() == (info.num_gpu_blocks && info.block_size));
  return 0;
}
