// The prompt of each replayed trace line: its hash blocks in order, each a
// fixed text chosen by the block's id, then text of its own up to the line's
// input length. Sizes are in the engine's tokens: exact where the engine
// counts for us (plan() and the cuts below), else through the characters per
// token the caller learned from the engine (sizing/ratio.h).
//
// A block's text depends only on the seed, the id, the block size and the
// corpus text, so two lines that share an id carry byte-identical text for
// that block and a prefix cache sees the reuse the recorded traffic had.
// Blocks that reach past the input length are cut there (traces number the
// last, partial block of a prompt too). Every block and every line's own text
// opens with its number, so distinct ids never read alike by chance.
//
// Sizing (plan() and the take_* calls, or a PromptSizing over them) happens
// on one thread before any prompt is read; after it prompt() may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "trace/trace.h"
#include "sizing/sizing.h"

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

  // Exact sizing, counted by the engine (sizing/sizing.h). Every block that
  // fits whole in a line is cut once, by id, to block_tokens of its own (its
  // count alone minus `overhead`, the tokens the engine adds to any prompt);
  // then each line's tail (the part of the next block that fits, or the
  // line's own text) is cut so the whole prompt counts input_length.
  //
  // Usage, counting with the engine in between, in chunks [from, from + n)
  // so that a long trace never holds a search per block at once:
  //   blocks = plan(overhead);
  //   per chunk: cuts = block_cuts(from, n); <drive, text block_cut_text(from + k, ...)>;
  //              take_block_cuts(from, cuts);
  //   per chunk of size(): cuts = tail_cuts(from, n); <drive, text line_text(from + i, ...)>;
  //              take_tail_cuts(from, cuts);
  // `overhead`: the tokens the engine adds to any prompt; guesses start
  // from the ratio given at construction.
  //
  // Finds which blocks sit whole in each line; returns how many distinct
  // blocks do (one cut each).
  size_t plan(uint64_t overhead);
  std::vector<Cut> block_cuts(size_t from, size_t count) const;
  // The text of block cut k at `bytes` bytes.
  std::string block_cut_text(size_t k, size_t bytes) const { return block_text(cut_ids_[k], bytes); }
  void take_block_cuts(size_t from, std::span<const Cut> cuts);
  // One cut per line: its tail, so the whole prompt counts input_length.
  std::vector<Cut> tail_cuts(size_t from, size_t count) const;
  // Line i with its whole blocks as cut and `tail` bytes of its tail (the
  // next block's start, or the line's own text).
  std::string line_text(size_t i, size_t tail) const;
  // prompt(i) of each line taken is line_text(i, its cut's length) from now on.
  void take_tail_cuts(size_t from, std::span<const Cut> cuts);

  // The first `bytes` bytes of block `id`'s text (any length: the text goes
  // on through the corpus), on a whole character.
  std::string block_text(int64_t id, size_t bytes) const;

 private:
  size_t room_for(uint64_t tokens) const;
  // Appends up to n bytes of the pool from `offset` on (wrapping), ending on
  // a whole character.
  void append_pool(std::string& out, uint64_t offset, size_t n) const;
  void append_part(std::string& out, std::string_view label, int64_t number, uint64_t offset, size_t n) const;

  const Trace& trace_;
  uint32_t block_tokens_;
  std::vector<uint32_t> whole_;                  // per line: blocks sent whole
  std::vector<int64_t> cut_ids_;                 // the block of each block cut
  std::unordered_map<int64_t, uint32_t> sized_;  // block id → bytes, once exact
  std::vector<uint32_t> tails_;                  // per line: tail bytes, once exact
  uint64_t overhead_ = 0;
  std::string pool_;
  uint32_t seed_;
  double chars_per_token_;
  size_t block_bytes_;
};

// The exact sizing of every prompt of a replay as batches of cuts, in the
// order TracePrompts asks for: each distinct whole block once, then each
// line's tail, `chunk` at a time so that a long trace holds one batch's
// searches at once. What a batch learns of the engine's bytes per token
// seeds the next batch of its kind. The caller counts each batch's texts
// with the engine:
//   PromptSizing sizing(prompts, overhead);
//   while (sizing.next()) { <count sizing.cuts(), texts sizing.text(k, bytes)>; sizing.take(); }
//   cut_error_line(sizing.error(), "trace prompts");
class PromptSizing {
 public:
  PromptSizing(TracePrompts& prompts, uint64_t overhead, size_t chunk = size_t{1} << 16);

  // Readies the next batch; false once every prompt is sized.
  bool next();
  std::span<Cut> cuts() { return cuts_; }
  // The text of cut k of the batch at `bytes` bytes.
  std::string text(size_t k, size_t bytes) const;
  // Hands the counted batch to the prompts.
  void take();
  // The lines' figures, with the counts the blocks took as well.
  CutError error() const;

 private:
  TracePrompts& prompts_;
  size_t chunk_;
  size_t distinct_;        // block cuts, from plan()
  bool tails_ = false;     // past the blocks
  size_t from_ = 0;        // the batch's first cut
  size_t next_from_ = 0;
  std::vector<Cut> cuts_;
  std::optional<double> seed_;  // bytes per token the last batch of this kind found
  CutError blocks_, lines_;
};

}  // namespace corvel
