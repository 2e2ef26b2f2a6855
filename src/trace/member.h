// The `trace` member of the job's `arrival`: which trace file to replay and
// how (its speedup, the tokens of a hash block, a window of file timestamps, a
// limit on lines). The file itself is read by trace/reader.h.
//
// Read in the job's two stages: read_raw_trace takes the member literally
// (JSON types; an unknown member is an error, since a misspelt window bound
// would silently replay another part of the file), validate_trace checks the
// values and applies the defaults (errors are JobInvalid).
//
// Pure; a TraceSpec is a read-only part of the Job once its lines are loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/error.h"
#include "trace/trace.h"

namespace corvel {

class JsonReader;

// The most tokens one prompt of a trace may ask for when the engine names no
// model length, and the most a hash block may hold: no served model reads
// more, and a mistyped size must fail as a job error, not as an allocation
// after the warm-up.
inline constexpr uint32_t kMaxTracePromptTokens = 4u << 20;
// The most tokens all replayed prompts may hold together: every prompt is
// built before the clock starts (about 5 bytes a token once in its request),
// so this bounds the memory a replay takes to about 1.3 GB.
inline constexpr uint64_t kMaxTraceReplayTokens = 1ull << 28;

// A replay, or a rate point of the arrival member, sends for at most a day: a
// slower schedule is a mistyped rate, speedup or window, not a benchmark, and
// the bound keeps every instant far inside the pacer's clock arithmetic. Both
// readers refuse beyond it.
inline constexpr double kMaxArrivalWindowSeconds = 86400.0;

// The bound as messages give it: "86400 s (24 h)".
inline std::string arrival_window_text() {
  return std::to_string(static_cast<long>(kMaxArrivalWindowSeconds)) + " s (" +
         std::to_string(static_cast<long>(kMaxArrivalWindowSeconds / 3600)) + " h)";
}

// The member read literally; null window bounds and limit count as absent.
struct RawTrace {
  std::optional<std::string> path;
  std::optional<double> speedup;
  std::optional<uint32_t> block_tokens;
  std::optional<double> start_ms, end_ms;
  std::optional<uint32_t> limit;
};

// The trace to replay and how. `lines` is empty after validation; the
// program's start-up fills it from the file (load_trace) before anything is sent.
struct TraceSpec {
  std::string path;       // not empty; relative to the job file's folder until resolved
  double speedup = 1.0;   // > 0, finite: line t is sent at t / speedup
  uint32_t block_tokens = 512;  // tokens per hash block, at least 1
  std::optional<double> start_ms, end_ms;  // the window [start_ms, end_ms) of file timestamps
  std::optional<uint32_t> limit;           // at most this many lines, at least 1
  std::shared_ptr<const Trace> lines;
};

// Reads the `trace` object at the reader's cursor; `path` is required.
bool read_raw_trace(JsonReader& r, RawTrace& out);

// Checks the values and applies the defaults.
Result<TraceSpec> validate_trace(RawTrace raw);

}  // namespace corvel
