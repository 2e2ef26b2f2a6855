// Reads one server-sent event payload (a JSON text) into the few facts the
// streaming reader acts on, with a full, validating JSON parse (a line that is
// not JSON must not count). A hand-written scanner for the common event shapes
// was tried and measured: byte by byte it cost more instructions than the SIMD
// parser it was meant to spare, so it is not used.
//
// Output is whatever a model generates, not only the answer's text: reasoning
// models stream their thinking as delta.reasoning_content (vLLM's and SGLang's
// reasoning parsers, llama.cpp's server) or delta.reasoning (later vLLM,
// OpenRouter), and an agent's answer may be tool-call deltas with no content at
// all. Each of those is a piece that times the stream and counts as a token.
//
// Thread-safety: pure; keeps one reusable parser per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

struct EventFacts {
  // usage.completion_tokens when it is a non-negative integer, capped at 2^32-1.
  std::optional<uint32_t> usage_tokens;
  // usage.prompt_tokens, read by the same rule.
  std::optional<uint32_t> prompt_tokens;
  // usage.prompt_tokens_details.cached_tokens, read by the same rule: the
  // prompt tokens the engine found in its prefix cache.
  std::optional<uint32_t> cached_tokens;
  // choices[0] is an object and carries output: its "text" member if it has
  // one is a non-empty string; or, without "text", its delta has a non-empty
  // "content", "reasoning_content" or "reasoning" string, or a tool call whose
  // function name or arguments is a non-empty string.
  bool piece = false;
  // The piece carried reasoning (either reasoning member).
  bool reasoning = false;
  // The piece carried part of the answer: text, content or a tool call.
  bool answer = false;
  // The answer's text (the "text" or "content" string), decoded; empty when
  // the piece was reasoning or a tool call only. Views the parser's memory
  // like finish_reason.
  std::string_view piece_text;
  // choices[0].finish_reason when it is a non-empty string (decoded). Views the
  // payload or the parser's memory: valid until the next read on this thread.
  std::string_view finish_reason;
  // The event is an error report: a non-null "error" member (vLLM and SGLang
  // send {"error":{"message":...}} when a request dies mid-generation), or
  // "object":"error" at the top (earlier vLLM).
  bool error = false;
  // The error's message in the engine's words: the message string when there
  // is one, else the error member as compact JSON. Valid like finish_reason.
  std::string_view error_message;
  bool operator==(const EventFacts&) const = default;
};

// The facts of `payload`, or nothing when it is not JSON or not an object. A
// repeated member counts by its last occurrence. `capacity`: bytes readable
// from payload.data(), at least payload.size() + 64 (the full parser reads
// ahead).
std::optional<EventFacts> read_event(std::string_view payload, size_t capacity);

}  // namespace corvel
