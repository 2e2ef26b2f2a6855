/*
 * Turns loaded trace lines into send offsets, a span, a rate and reusable token counts, then
 * derives an identity from them. plan_replay checks the model length first, so a line that is too
 * long ends in an error before any timing is computed. trace_replay_id hashes the planned lines
 * and settings together with the caller's prompt hashes.
 */
#include "trace/replay.h"

#include <limits>

#include "corpus/hash.h"
#include "jsonval/write.h"
#include "trace/reader.h"

namespace corvel {

Result<TraceReplay> plan_replay(const TraceSpec& spec, std::optional<double> max_model_len) {
  const Trace& trace = *spec.lines;
  if (Result<void> fits = check_model_length(trace, max_model_len); !fits.ok()) return fits.error();
  TraceReplay replay{trace, spec.block_tokens, {}, spec.speedup};
  const size_t n = trace.lines.size();
  const double first_ms = trace.lines.front().timestamp_ms;
  replay.offsets_s.reserve(n);
  // Lines at 1000, 1500 and 3000 ms with speedup 2 give offsets 0, 0.25 and 1 s, hence a rate of 2
  // / 1 s = 2.
  for (const TraceLine& l : trace.lines) replay.offsets_s.push_back((l.timestamp_ms - first_ms) / 1000.0 / spec.speedup);
  replay.span_s = replay_span_s(trace, spec.speedup);
  replay.rate = replay.span_s > 0 ? static_cast<double>(n - 1) / replay.span_s
                                  : std::numeric_limits<double>::quiet_NaN();
  replay.reusable = trace_reusable_tokens(trace, spec.block_tokens);
  return replay;
}

std::string trace_replay_id(std::string_view base_id, const TraceReplay& replay,
                            std::span<const std::string> prompt_hashes) {
  std::string choices = "speedup=";
  append_float(choices, replay.speedup);
  choices += ";blockTokens=" + std::to_string(replay.block_tokens);
  std::string lines;
  lines.reserve(replay.trace.lines.size() * 32);
  for (const TraceLine& l : replay.trace.lines) {
    lines += std::to_string(l.line) + ' ';
    append_float(lines, l.timestamp_ms);
    lines += ' ' + std::to_string(l.input_length) + ' ' + std::to_string(l.output_length);
    for (int64_t id : replay.trace.blocks_of(l)) lines += ' ' + std::to_string(id);
    lines += '\n';
  }
  std::vector<std::string_view> texts = {base_id, choices, lines};
  for (const std::string& h : prompt_hashes) texts.push_back(h);
  // Cuts base_id at its last '@'; with none, rfind gives npos and the whole name stays. The cut
  // part still counts, since texts holds base_id whole.
  return std::string(base_id.substr(0, base_id.rfind('@'))) + "+trace@" + hash16_of_texts(texts);
}

}  // namespace corvel
