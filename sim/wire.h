// The bytes the simulator sends: HTTP heads, chunk framing, the server-sent
// events of a streamed completion, and the small JSON and text documents of
// the other endpoints. Appending into a caller's buffer keeps the streaming
// path free of allocations once the buffer has grown. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "scheduler.h"

namespace corvel::sim {

// The text of piece `index` of request `req`: a short word, never empty, never
// needing a JSON escape.
std::string_view piece_text(uint64_t req, uint32_t index);

// Writes the events of one streamed completion.
class EventWriter {
 public:
  EventWriter(bool chat, uint64_t req);

  // One content piece (a reasoning_content piece with `reasoning`, in chat
  // answers only); finish_reason nullptr writes null.
  void append_piece(std::string& out, uint32_t index, const char* finish_reason, bool reasoning = false) const;
  // The usage event; as_float writes completion_tokens as "N.0"; `cached`
  // adds prompt_tokens_details.cached_tokens.
  void append_usage(std::string& out, uint32_t prompt_tokens, uint32_t completion_tokens, bool as_float,
                    std::optional<uint32_t> cached = std::nullopt) const;
  static void append_done(std::string& out);
  // The error event vLLM sends when a request dies mid-generation.
  static void append_error(std::string& out, std::string_view message);

 private:
  std::string prefix_;  // everything up to the piece text
  std::string reasoning_prefix_;
  bool chat_;
  uint64_t req_;
};

// "<hex size>\r\n" of a chunk holding n bytes (n > 0).
void append_chunk_size(std::string& out, size_t n);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Head of a 200 event stream with chunked transfer encoding.
std::string stream_head(bool keep_alive);
// The head of a response whose body of `length` bytes follows.
std::string response_head(unsigned status, std::string_view content_type, uint64_t length, bool keep_alive);
// A whole response with Content-Length.
std::string full_response(unsigned status, std::string_view content_type, std::string_view body,
                          bool keep_alive);
// {"error":{"message":...}}
std::string error_json(std::string_view message);
// An error document of exactly `bytes` bytes (cut short when that is below its
// shortest form) is `head`, then `bytes` minus both lengths of padding, then
// `tail`: the server streams the padding instead of building the document.
struct PaddedError {
  std::string_view head, tail;
};
PaddedError padded_error(uint64_t bytes);

std::string metrics_text(const Options& o, const Scheduler::Stats& stats);
std::string models_json(const Options& o);
// The answer to /tokenize: {"count":N,"max_model_len":M,"tokens":[...],"token_strs":null},
// one made-up id per 4 bytes of `text` (equal bytes, equal id), then one image
// placeholder id per image token.
std::string tokenize_json(std::string_view text, uint32_t images, uint64_t max_model_len);
// The same with `count` given (another token rule): `count` made-up ids.
std::string tokenize_json_count(uint64_t count, uint64_t max_model_len);
// The answer to a request with "stream": false.
std::string completion_json(bool chat, uint64_t req, const std::string& model, uint32_t pieces,
                            const char* finish_reason, uint32_t prompt_tokens);
// One line of the ground-truth log, newline included.
void append_ground_truth(std::string& out, uint64_t req, int64_t arrival_ns, const std::vector<int64_t>& piece_ns);

// One line of the request log, newline included: the request's number, its
// endpoint, `prompt_json` under "messages" (chat) or "prompt", the prompt
// tokens, and the tokens found in the prefix cache when it is on.
void append_request_log(std::string& out, uint64_t req, bool chat, std::string_view prompt_json,
                        uint32_t prompt_tokens, std::optional<uint32_t> cached_tokens);

void append_json_string(std::string& out, std::string_view s);

}  // namespace corvel::sim
