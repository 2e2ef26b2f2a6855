/*
 * Turns the bytes of a server-sent-event answer into one RequestSample. scan_lines cuts the body
 * into lines, scan_line picks out the data payloads, and scan_payload moves what each one says
 * into the StreamTally and its instants into the StreamTiming. When reading stops,
 * sample_from_stream settles a token count, has verdict judge it, and derives the latencies. The
 * line buffer, tally and timing carry over from chunk to chunk, so one request must use the same
 * three throughout and feed its chunks in arrival order.
 */
#include "generator/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <simdjson.h>

#include "generator/event.h"
#include "generator/reactor.h"
#include "jsonval/jsonval.h"
#include "records/lag_ticks.h"
#include "util/space.h"
#include "util/utf8.h"

namespace corvel {

namespace {

// The first at most `limit` bytes of valid UTF-8 text, never cut inside a sequence.
std::string utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[n] is the first byte left out. If it is a continuation byte the cut would split a
  // character, so n backs up to that character's lead byte: with limit 4096 and a three-byte
  // character starting at 4095, 4095 bytes are kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// The instant a line is timed by: its arrival when the kernel stamped it, its
// parse otherwise. A piece with a kernel stamp counts its lateness.
struct LineClock {
  // Shared by all lines a chunk completes, so pieces that came in one receive get the same
  // instant.
  std::optional<Clock::time_point> arrived;

  Clock::time_point now(StreamTiming& timing, bool piece) const {
    // Also the upper bound of the clamp below, which needs last_activity_at to be no later than
    // this.
    const Clock::time_point parsed = Clock::now();
    if (!arrived) {
      if (piece) note_unstamped_piece();  // its lateness is the loop's lag: that is watched
      return parsed;
    }
    // The stamps are moved from the wall clock when read: one read just after
    // a step of the wall clock must not time a piece before the last.
    const Clock::time_point at = std::clamp(*arrived, timing.last_activity_at, parsed);
    if (piece) timing.lateness.add(std::chrono::duration_cast<std::chrono::nanoseconds>(parsed - at).count());
    return at;
  }
};

void scan_payload(std::string_view payload, size_t capacity, StreamTally& tally, StreamTiming& timing,
                  const LineClock& clock) {
  std::optional<EventFacts> facts = read_event(payload, capacity);
  if (!facts) return;
  // Usage is taken before any of the returns below, so an event that follows the finish reason, or
  // carries no piece, still updates the counts.
  if (facts->usage_tokens) tally.usage_tokens = facts->usage_tokens;
  if (facts->prompt_tokens) tally.prompt_tokens = facts->prompt_tokens;
  if (facts->cached_tokens) tally.cached_tokens = facts->cached_tokens;
  if (facts->error) {
    // Even after a finish reason: the engine says the request went wrong.
    tally.engine_error = utf8_prefix(facts->error_message, kErrorBodyLimit);
    tally.done = true;
    if (!timing.ended_at) timing.ended_at = clock.now(timing, false);
    return;
  }
  // From the finish reason on, a late piece adds no gap, no chunk and no answer text.
  if (tally.finish_reason) return;
  if (!facts->piece && facts->finish_reason.empty()) return;
  // One instant per line: the piece and the finish it carries arrive together.
  const Clock::time_point now = clock.now(timing, facts->piece);
  if (facts->piece) {
    // Must run before last_token_at moves. Pieces at 100, 130 and 130 ms give gaps of 30 and 0:
    // one gap fewer than pieces.
    if (timing.last_token_at) timing.itl_ms.push_back(duration_ms(now - *timing.last_token_at));
    if (!timing.first_token_at) timing.first_token_at = now;
    timing.last_token_at = now;
    timing.last_activity_at = now;
    // Stops at the maximum instead of wrapping to 0.
    if (tally.content_chunks != std::numeric_limits<uint32_t>::max()) ++tally.content_chunks;
    if (facts->answer && !timing.first_answer_at) {
      timing.first_answer_at = now;
      // Read before this piece is counted below, so a piece carrying both reasoning and answer
      // does not count as reasoning that came before itself.
      tally.reasoning_before_answer = tally.reasoning_pieces > 0;
    }
    if (facts->reasoning && tally.reasoning_pieces != std::numeric_limits<uint32_t>::max()) ++tally.reasoning_pieces;
    if (tally.answer != nullptr) tally.answer->append(facts->piece_text);
  }
  if (!facts->finish_reason.empty()) {
    tally.finish_reason = std::string(facts->finish_reason);
    // The first end stands: a "[DONE]" after the finish reason does not lengthen the request.
    if (!timing.ended_at) timing.ended_at = now;
    timing.last_activity_at = now;
  }
}

void scan_line(std::string_view line, const char* buffer_end, StreamTally& tally, StreamTiming& timing,
               const LineClock& clock) {
  if (!util::is_valid_utf8(line)) return;
  line = util::trim_unicode_space(line);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  std::string_view payload = util::trim_unicode_space(line.substr(5));
  if (payload == "[DONE]") {
    tally.done = true;
    if (!timing.ended_at) timing.ended_at = clock.now(timing, false);
    return;
  }
  // The capacity runs from the payload to the end of the allocation, not of the line, which tells
  // the parser how far it may read.
  scan_payload(payload, static_cast<size_t>(buffer_end - payload.data()), tally, timing, clock);
}

}  // namespace

void scan_lines(std::string& line_buffer, std::string_view chunk, StreamTally& tally, StreamTiming& timing,
                std::optional<Clock::time_point> arrived) {
  const LineClock clock{arrived};
  // Only the new chunk can hold a line end: the buffer keeps no complete line.
  const void* nl = chunk.empty() ? nullptr : memrchr(chunk.data(), '\n', chunk.size());
  line_buffer.append(chunk);
  if (nl != nullptr) {
    // Index of the last line end in the joined buffer. With 7 bytes kept and a 6-byte chunk whose
    // last newline is at offset 2, it is 13 - 6 + 2 = 9.
    size_t end = line_buffer.size() - chunk.size() + (static_cast<const char*>(nl) - chunk.data());
    // The JSON parser reads a little past each payload.
    if (line_buffer.capacity() < line_buffer.size() + simdjson::SIMDJSON_PADDING) {
      line_buffer.reserve(line_buffer.size() + simdjson::SIMDJSON_PADDING);
    }
    // Taken only after the append and the reserve, since either may move the storage.
    const char* base = line_buffer.data();
    const char* buffer_end = base + line_buffer.capacity();
    size_t pos = 0;
    while (pos <= end && !tally.done) {
      // Always finds a newline, because the byte at `end` is one and pos has not passed it.
      const char* line_end = static_cast<const char*>(memchr(base + pos, '\n', end + 1 - pos));
      size_t len = static_cast<size_t>(line_end - (base + pos));
      scan_line(std::string_view(base + pos, len), buffer_end, tally, timing, clock);
      pos += len + 1;
    }
    line_buffer.erase(0, end + 1);
  }
  // Checked after the scan, so a longer line that this chunk completed has still been read.
  if (line_buffer.size() > kLineBufferLimit) line_buffer.clear();
}

// With max_tokens 128, "stop" at 128 tokens is complete, at 40 a short stop, at 0 or 130 invalid;
// "length" must reach exactly 128. Without a finish reason, only "[DONE]" with the exact count
// passes.
Verdict verdict(const StreamTally& tally, uint32_t tokens, uint32_t max_tokens) {
  if (!tally.finish_reason) {
    return tally.done && tokens == max_tokens ? Verdict::complete : Verdict::invalid;
  }
  const std::string& r = *tally.finish_reason;
  if (r == "stop" || r == "eos_token" || r == "stop_sequence") {
    if (tokens == max_tokens) return Verdict::complete;
    if (tokens > 0 && tokens < max_tokens) return Verdict::short_stop;
    return Verdict::invalid;
  }
  if (r == "length") return tokens == max_tokens ? Verdict::complete : Verdict::invalid;
  return Verdict::invalid;
}

RequestSample sample_from_stream(const StreamTally& tally, StreamTiming timing, uint32_t max_tokens,
                                 bool timed_out, bool stream_error) {
  RequestSample s;
  s.finish_reason = tally.finish_reason;
  s.prompt_tokens = tally.prompt_tokens;
  s.cached_tokens = tally.cached_tokens;
  s.engine_error = tally.engine_error;
  s.max_tokens = max_tokens;
  const bool broken = stream_error || tally.engine_error;
  if (!timing.first_token_at) {
    s.failure_reason = timed_out ? RequestFailureReason::first_token_timeout
                       : broken  ? RequestFailureReason::connection_interrupted
                                 : RequestFailureReason::empty_response;
    s.no_first_token = true;
    s.timed_out = timed_out;
    return s;
  }
  // The engine's own count wins. Without one, "length" means the maximum was reached, even if 128
  // tokens came in 90 pieces; otherwise each piece counts as one token.
  uint32_t tokens = tally.usage_tokens                ? *tally.usage_tokens
                    : tally.finish_reason == "length" ? max_tokens
                                                      : tally.content_chunks;
  Verdict v = tally.engine_error ? Verdict::invalid : verdict(tally, tokens, max_tokens);
  if (tally.engine_error) {
    s.failure_reason = RequestFailureReason::connection_interrupted;
  } else if (v == Verdict::invalid) {
    // Reached only for an invalid verdict: a valid answer stays valid even if the deadline passed
    // or a read failed after it. A stream that did finish is blamed on its completion, not on the
    // timeout.
    s.failure_reason = (tally.done || tally.finish_reason) ? RequestFailureReason::invalid_completion
                       : timed_out                         ? RequestFailureReason::decode_timeout
                                                           : RequestFailureReason::connection_interrupted;
  }
  if (tally.reasoning_pieces > 0) s.reasoning_tokens = tally.reasoning_pieces;
  if (tally.reasoning_before_answer && timing.first_answer_at)
    s.answer_ttft_ms = duration_ms(*timing.first_answer_at - timing.start);
  double ttft = duration_ms(*timing.first_token_at - timing.start);
  double e2el = duration_ms(timing.ended_at.value_or(*timing.last_token_at) - timing.start);
  s.ttft_ms = ttft;
  s.e2el_ms = e2el;
  // The first token is ttft's, so the rest is shared by tokens - 1: ttft 200 ms, e2el 1200 ms and
  // 101 tokens give 10 ms.
  if (tokens >= 2) s.tpot_ms = (e2el - ttft) / static_cast<double>(tokens - 1);
  s.itl_ms = std::move(timing.itl_ms);
  s.lateness = timing.lateness;
  s.output_tokens = tokens;
  s.ok = v != Verdict::invalid;
  s.short_stop = v == Verdict::short_stop;
  return s;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    // Bounds of the next continuation byte. Some lead bytes narrow them for the second byte only,
    // to refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c == 0xe0) {
      need = 2, lo = 0xa0;
    } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
      need = 2;
    } else if (c == 0xed) {
      need = 2, hi = 0x9f;
    } else if (c == 0xf0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      need = 3;
    } else if (c == 0xf4) {
      need = 3, hi = 0x8f;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < need; ++k, ++j) {
      auto d = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
      if (j >= s.size() || d < lo || d > hi) {
        valid = false;
        break;
      }
      lo = 0x80, hi = 0xbf;
    }
    if (valid) {
      out.append(s.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // After a failure j is at the byte that did not fit, which is then read afresh: E2 82 41 gives
    // one replacement and "A".
    i = j;
  }
  return out;
}

awaitable<RequestSample> stream_completion_with_timeout(HttpClient& client, std::string_view url,
                                                        std::string_view body, uint32_t max_tokens,
                                                        Clock::duration limit,
                                                        std::optional<Clock::duration> budget) {
  co_return co_await reactor::stream_one(client, url, body, max_tokens, limit, budget);
}

awaitable<RequestSample> stream_completion(HttpClient& client, std::string_view url, std::string_view body,
                                           uint32_t max_tokens, std::optional<Clock::duration> budget) {
  return stream_completion_with_timeout(client, url, body, max_tokens, kRequestLimit, budget);
}

}  // namespace corvel
