// What a streamed answer says: scan_lines reads the server-sent events as they
// arrive and stamps every content piece, sample_from_stream decides whether the
// answer counts. The reactor reads every timed stream with them; it is the only
// place where latencies are measured. stream_completion sends one request on a
// reactor session of its own (the probe's). Nothing here fails as an
// operation: every problem becomes a failure reason inside the RequestSample.
//
// Thread-safety: scan_lines, verdict and sample_from_stream are pure apart from
// reading the monotonic clock (and scan_lines telling the lag ticks of a piece
// without a kernel stamp: an atomic flag). The stream functions may be awaited from any
// executor, concurrently; each call owns its state and shares only the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generator/http_client.h"
#include "records/sample.h"

namespace corvel {

// The request time limit: to the first content piece, and between pieces.
inline constexpr Clock::duration kRequestLimit = std::chrono::seconds(180);
// At most this much of an HTTP error body is kept.
inline constexpr size_t kErrorBodyLimit = 4096;
// An unfinished line longer than this is dropped.
inline constexpr size_t kLineBufferLimit = 65536;

// What the reader has learned from the body.
struct StreamTally {
  std::optional<std::string> finish_reason;  // first non-empty one seen
  std::optional<uint32_t> usage_tokens;      // latest usage.completion_tokens, capped
  uint32_t content_chunks = 0;  // every piece of output: answer, reasoning or tool call
  // The stream is over: "[DONE]" seen, or an error event (then `engine_error`
  // is set). Nothing after it is looked at.
  bool done = false;
  std::optional<uint32_t> prompt_tokens;  // latest usage.prompt_tokens, capped
  // When given, every counted piece's answer text is appended, decoded: the
  // answer exactly as it streamed (a conversation's next turn carries it;
  // reasoning is not sent back, as engines expect).
  std::string* answer = nullptr;
  std::optional<uint32_t> cached_tokens;  // latest usage.prompt_tokens_details.cached_tokens
  uint32_t reasoning_pieces = 0;          // pieces that carried reasoning
  // Reasoning pieces came before the first answer piece (set when that arrives).
  bool reasoning_before_answer = false;
  // The words of the error event that ended the stream, at most kErrorBodyLimit bytes.
  std::optional<std::string> engine_error;
};

// The instants of one request, all from the monotonic clock.
struct StreamTiming {
  Clock::time_point start{};
  std::optional<Clock::time_point> first_token_at;
  std::optional<Clock::time_point> last_token_at;
  std::optional<Clock::time_point> first_answer_at;  // the first piece that was not only reasoning
  std::optional<Clock::time_point> ended_at;  // first finish reason or "[DONE]"
  Clock::time_point last_activity_at{};       // starts at `start`
  std::vector<double> itl_ms;
  // For each piece timed by a kernel receive stamp, how much later its line
  // was parsed: the harness's own lateness.
  Lateness lateness;
};

enum class Verdict : uint8_t { complete, short_stop, invalid };

// Appends `chunk` to `line_buffer` and feeds every completed line into the tally
// and the timing. Each line's instant is `arrived` when given (the kernel's
// receive stamp of the read that brought the chunk, so of the read that
// completed the line), never earlier than the request's last activity; its
// parse instant then goes beside it, into timing.lateness. Without `arrived`,
// a line is timed when it is parsed. Stops at "[DONE]" or an error event:
// nothing after it is looked at. Keeps only the unfinished last line, and
// drops it once the buffer exceeds kLineBufferLimit.
void scan_lines(std::string& line_buffer, std::string_view chunk, StreamTally& tally, StreamTiming& timing,
                std::optional<Clock::time_point> arrived = std::nullopt);

Verdict verdict(const StreamTally& tally, uint32_t tokens, uint32_t max_tokens);

// The sample of a 2xx answer whose body reading stopped; `timed_out` when a
// deadline passed, `stream_error` when a body read failed. An error event ends
// the request as connection_interrupted, with or without pieces before it: the
// engine broke the stream off, in its own words (`engine_error`).
RequestSample sample_from_stream(const StreamTally& tally, StreamTiming timing, uint32_t max_tokens,
                                 bool timed_out, bool stream_error);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Sends one request and reads its answer. The first-token deadline is start +
// limit, or start + budget + 0.5 s when a budget is given and that is earlier;
// once content has started, the deadline is the last activity + limit.
// `url` and `body` (serialised JSON) must stay alive until the call completes.
awaitable<RequestSample> stream_completion_with_timeout(HttpClient& client, std::string_view url,
                                                        std::string_view body, uint32_t max_tokens,
                                                        Clock::duration limit,
                                                        std::optional<Clock::duration> budget);

// The same with the 180-second limit.
awaitable<RequestSample> stream_completion(HttpClient& client, std::string_view url, std::string_view body,
                                           uint32_t max_tokens, std::optional<Clock::duration> budget);

// Sees every decoded body piece of a 2xx answer just before the reader scans it.
// For instruments that watch the reader from outside (a benchmark pairing its
// requests with the engine's records by response id); the program passes none.
struct StreamTap {
  void (*on_piece)(void* context, std::string_view bytes) = nullptr;
  void* context = nullptr;
};

}  // namespace corvel
