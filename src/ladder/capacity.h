// The two judgments that frame a run: whether the probe disqualifies the engine
// for the job's profile, and how many requests the engine's KV cache holds,
// estimated from its cache-configuration metric line. The HTTP requests that
// fetch the inputs are made by the phase driver, not here.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/sample.h"
#include "records/profile.h"
#include "ladder/results.h"

namespace corvel {

// The two labels read from the engine's cache-configuration metric line.
struct CacheConfigInfo {
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
};

// Reads num_gpu_blocks and block_size from the first line of a Prometheus text
// page that begins with "vllm:cache_config_info". A label counts when its quoted
// value is a finite decimal number greater than 0; a label that does not count
// is absent, and does not stop the other label from being read.
CacheConfigInfo parse_cache_config_info(std::string_view text);

// kv_tokens = blocks x block size; kv_capacity and seats_at_profile are the
// whole number of max-length sequences and of profile-sized requests it holds.
// Without positive blocks and block size nothing is estimated (basis absent).
KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request);

// The reason the probe disqualifies the engine for `profile`, or nothing. A
// null probe (no probe result) never disqualifies.
std::optional<std::string> check_disqualification(LoadProfile profile, const ProbeResult* probe);

}  // namespace corvel
