// Reads one server-sent event payload (a JSON text) into the few facts the
// streaming reader acts on, with a full, validating JSON parse (a line that is
// not JSON must not count). A hand-written scanner for the common event shapes
// was tried and measured: byte by byte it cost more instructions than the SIMD
// parser it was meant to spare, so it is not used.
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
  // choices[0] is an object and its piece (its "text" member if it has one,
  // else its delta's "content") is a non-empty string.
  bool piece = false;
  // The piece's text, decoded, when `piece`; views the parser's memory like
  // finish_reason.
  std::string_view piece_text;
  // choices[0].finish_reason when it is a non-empty string (decoded). Views the
  // payload or the parser's memory: valid until the next read on this thread.
  std::string_view finish_reason;
  bool operator==(const EventFacts&) const = default;
};

// The facts of `payload`, or nothing when it is not JSON or not an object. A
// repeated member counts by its last occurrence. `capacity`: bytes readable
// from payload.data(), at least payload.size() + 64 (the full parser reads
// ahead).
std::optional<EventFacts> read_event(std::string_view payload, size_t capacity);

}  // namespace corvel
