/*
 * Turns the JSON object that selects a replay into a checked TraceSpec, in two steps that must run
 * in this order. read_raw_trace settles types and presence and leaves absent members as empty
 * optionals. validate_trace then judges the values and copies over what was given, so the defaults
 * of TraceSpec fill the rest.
 */
#include "trace/member.h"

#include "jsonval/reader.h"

namespace corvel {

// The key list and the chain of tests below must agree: the last return has no test of its own, so
// a key added to the list alone would be parsed into limit.
bool read_raw_trace(JsonReader& r, RawTrace& out) {
  static constexpr std::string_view kKeys[] = {"path", "speedup", "blockTokens", "startMs", "endMs", "limit"};
  const auto f64 = [&](double& v) { return r.read_f64(v); };
  const auto u32 = [&](uint32_t& v) { return r.read_u32(v); };
  if (!read_closed_object(r, "struct RawTrace", kKeys, UnlistedKey::at_value, [&](const std::string& key) {
        if (key == "path") return r.read_string(out.path.emplace());
        if (key == "speedup") return r.read_f64(out.speedup.emplace());
        if (key == "blockTokens") return r.read_u32(out.block_tokens.emplace());
        if (key == "startMs") return read_nullable(r, out.start_ms, f64);
        if (key == "endMs") return read_nullable(r, out.end_ms, f64);
        return read_nullable(r, out.limit, u32);
      }))
    return false;
  if (!out.path) return r.fail("missing field `path`");
  return true;
}

Result<TraceSpec> validate_trace(RawTrace raw) {
  TraceSpec t;
  // The dereference relies on read_raw_trace having refused an absent path.
  if (raw.path->empty()) return BenchError::job_invalid("arrival.trace.path is empty");
  // The system would read the path only up to the NUL: another file.
  if (raw.path->find('\0') != std::string::npos)
    return BenchError::job_invalid("arrival.trace.path contains a NUL character (\\u0000)");
  t.path = std::move(*raw.path);
  if (raw.speedup) {
    // Negated so that NaN fails along with zero and negatives.
    if (!(*raw.speedup > 0))
      return BenchError::job_invalid("arrival.trace.speedup must be above 0, not " + number_text(*raw.speedup));
    t.speedup = *raw.speedup;
  }
  if (raw.block_tokens) {
    if (*raw.block_tokens < 1) return BenchError::job_invalid("arrival.trace.blockTokens must be at least 1");
    if (*raw.block_tokens > kMaxTracePromptTokens)
      return BenchError::job_invalid("arrival.trace.blockTokens must be at most " +
                                     std::to_string(kMaxTracePromptTokens) + ", not " +
                                     std::to_string(*raw.block_tokens));
    t.block_tokens = *raw.block_tokens;
  }
  // Equal bounds are refused too: the window is half-open, so 5000 to 5000 would hold no line.
  if (raw.start_ms && raw.end_ms && !(*raw.end_ms > *raw.start_ms)) {
    return BenchError::job_invalid("arrival.trace.endMs must be above startMs: " + number_text(*raw.end_ms) +
                                   " is not above " + number_text(*raw.start_ms));
  }
  t.start_ms = raw.start_ms;
  t.end_ms = raw.end_ms;
  if (raw.limit) {
    if (*raw.limit < 1) return BenchError::job_invalid("arrival.trace.limit must be at least 1");
    t.limit = raw.limit;
  }
  return t;
}

}  // namespace corvel
