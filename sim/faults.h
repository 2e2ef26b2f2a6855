// Deciding which faults hit one request, and the seeded randomness the whole
// simulator draws from. A request's faults depend only on the seed, the fault
// list and the request's number, never on timing, so a rerun with the same
// options picks the same requests. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "options.h"

namespace corvel::sim {

// The faults that apply to one request; unset members mean "behave normally".
// When several specifications of one kind match, the first one given wins.
struct RequestFaults {
  std::optional<uint32_t> http_status;
  uint64_t http_body_bytes = 0;
  std::optional<uint64_t> stall_head_ms;
  std::optional<uint64_t> stall_after_pieces;
  uint64_t stall_after_ms = 0;
  std::optional<uint64_t> cut_after;
  std::optional<uint64_t> early_stop;
  std::optional<uint64_t> long_line_bytes;
  std::optional<uint64_t> error_event;  // pieces before an in-stream error event
  uint64_t batch_pieces = 1;
  bool no_done = false;
  bool no_usage = false;
  bool usage_float = false;
  bool empty_stream = false;
  bool non_utf8 = false;
  bool bad_chunked = false;
  bool endless_line = false;
  bool reset_head = false;
};

// Returns the faults selected for request number `req`.
RequestFaults resolve_faults(const std::vector<FaultSpec>& specs, uint64_t seed, uint64_t req);

// A uniform double in [0, 1) that is a pure function of its three inputs.
double seeded_uniform(uint64_t seed, uint64_t stream, uint64_t index);

// Small fast generator for sequential draws (step jitter).
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t next();
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Draw streams, so different uses of one seed stay independent.
inline constexpr uint64_t kStreamFault = 1;      // + fault index
inline constexpr uint64_t kStreamLength = 1000;  // natural stop length
inline constexpr uint64_t kStreamJitter = 1001;

}  // namespace corvel::sim
