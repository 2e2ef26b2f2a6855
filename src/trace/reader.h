// The trace reader: a JSON-lines file of timed requests (`timestamp` in ms
// from the trace's start, `input_length` and `output_length` in tokens,
// optional `hash_ids`; other members ignored) read into the lines the job
// replays, after its window and limit.
//
// Every line of the file is checked, replayed or not, so a file that is wrong
// anywhere is refused before anything is sent; only the replayed lines are
// kept, and the file is read in slices, so memory follows the lines replayed,
// not the file. Every error is a job error naming the line (or the file).
//
// Pure but for read_trace_file, which reads the file; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "trace/member.h"
#include "trace/trace.h"

namespace corvel {

// At most this many request lines in a trace file: each replayed line is
// prepared before the clock starts, so the count bounds what a replay holds.
inline constexpr uint64_t kMaxTraceLines = 1000000;
// A line longer than this is not a request of the trace format.
inline constexpr size_t kMaxTraceLineBytes = 16u << 20;

// Reads `text` as a whole trace file. Errors are JobInvalid: "trace line N:
// <what is wrong>", or about the whole trace (no line, an empty window, too
// many lines, more prompt tokens than kMaxTraceReplayTokens, a replay longer
// than a rate point may send).
Result<Trace> parse_trace(std::string_view text, const TraceSpec& member);

// The same on the file at member.path, read in slices. An unreadable file is a
// JobInvalid naming the path and the system's reason.
Result<Trace> read_trace_file(const TraceSpec& member);

// Resolves a relative member.path against the folder of `job_file_path` and
// reads the file into member.lines.
Result<void> load_trace(TraceSpec& member, std::string_view job_file_path);

// Per line, the prompt tokens a perfect prefix cache could serve: its leading
// blocks that an earlier line sent whole (each block_tokens, the last cut at
// input_length), up to the first block not seen before.
std::vector<uint32_t> trace_reusable_tokens(const Trace& trace, uint32_t block_tokens);

// Refuses the first line whose prompt, or prompt plus output budget, is
// longer than the engine's model length, when the engine told it, or whose
// prompt is above kMaxTracePromptTokens when it did not. Errors are JobInvalid
// naming the line.
Result<void> check_model_length(const Trace& trace, std::optional<double> max_model_len);

// The span of the replayed lines in seconds of replay: from the first to the
// last timestamp, divided by the speedup.
double replay_span_s(const Trace& trace, double speedup);

}  // namespace corvel
