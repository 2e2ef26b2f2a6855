// The prompt of each replayed trace line: its hash blocks in order, each a
// fixed text chosen by the block's id, then text of its own up to the line's
// input length. Sizes are in the engine's tokens, through the characters per
// token the caller learned from the engine (tokens/tokens.h).
//
// A block's text depends only on the seed, the id, the block size and the
// corpus text, so two lines that share an id carry byte-identical text for
// that block and a prefix cache sees the reuse the recorded traffic had.
// Blocks that reach past the input length are cut there (traces number the
// last, partial block of a prompt too). Every block and every line's own text
// opens with its number, so distinct ids never read alike by chance.
//
// Immutable after construction; prompt() may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "records/trace.h"

namespace corvel {

class TracePrompts {
 public:
  // `texts`: the corpus's texts, the material every prompt is cut from (at
  // least one, not all empty). REQUIRES: chars_per_token > 0, block_tokens >= 1.
  TracePrompts(const Trace& trace, std::span<const std::string> texts, uint32_t seed, uint32_t block_tokens,
               double chars_per_token);

  size_t size() const { return trace_.lines.size(); }
  // The prompt of replayed line i: about input_length × chars_per_token bytes
  // (exactly, unless the corpus text is not ASCII, when a cut character makes
  // a part a few bytes shorter).
  std::string prompt(size_t i) const;
  // The text of block `id` alone, whole.
  std::string block_text(int64_t id) const;

 private:
  // Appends up to n bytes of the pool from `offset` on (wrapping), ending on
  // a whole character.
  void append_pool(std::string& out, uint64_t offset, size_t n) const;
  void append_part(std::string& out, std::string_view label, int64_t number, uint64_t offset, size_t n) const;

  const Trace& trace_;
  std::string pool_;
  uint32_t seed_;
  double chars_per_token_;
  size_t block_bytes_;
};

}  // namespace corvel
