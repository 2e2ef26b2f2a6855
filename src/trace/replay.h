// A loaded trace made ready to replay: each line's instant after the clock
// starts, the span and rate those instants make, the tokens of each prompt a
// perfect prefix cache could serve, all checked first against the engine's
// model length; and the identity that names everything a replay sent.
//
// Pure; a TraceReplay borrows the trace member's lines and is read-only once planned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "trace/member.h"
#include "trace/trace.h"

namespace corvel {

// A trace to replay: line i of `trace` sent offsets_s[i] seconds after the
// clock starts (ascending), its hash blocks `block_tokens` tokens each.
struct TraceReplay {
  const Trace& trace;
  uint32_t block_tokens = 512;
  std::vector<double> offsets_s;
  double speedup = 1.0;  // what offsets_s were divided by; part of the replay's identity
  double span_s = 0.0;   // from the first instant to the last
  // Intervals over the span, as the achieved rate is measured, so that a
  // replay sent on time reads as exactly its target; NaN when every line
  // shares one instant (there is no rate to aim at, not a rate of 0).
  double rate = 0.0;
  std::vector<uint32_t> reusable;  // per line, as trace_reusable_tokens
};

// The replay of spec.lines at spec.speedup, after check_model_length against
// `max_model_len` (an error is the job error naming the line).
// REQUIRES: spec.lines holds at least one line.
Result<TraceReplay> plan_replay(const TraceSpec& spec, std::optional<double> max_model_len);

// The identity of a replay: the run's name with "+trace" appended, then "@"
// and 16 hex digits over `base_id`, the speedup, the block size, every
// replayed line and every prompt hash as built.
std::string trace_replay_id(std::string_view base_id, const TraceReplay& replay,
                            std::span<const std::string> prompt_hashes);

}  // namespace corvel
