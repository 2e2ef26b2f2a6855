// How the simulated engine counts tokens, and the block hashes its prefix
// cache keys on. There is no vocabulary: a token is every 4 bytes of text,
// counted from the start of the prompt, so two prompts that share their first
// N bytes share their first N / 4 tokens and every KV block those cover.
// Pure; safe from any thread (a BlockHasher is one caller's value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::sim {

inline constexpr uint64_t kBytesPerToken = 4;

// The tokens of `bytes` bytes of text: the one rule behind usage.prompt_tokens
// and the prefix cache's block boundaries.
constexpr uint64_t text_tokens(uint64_t bytes) { return (bytes + kBytesPerToken - 1) / kBytesPerToken; }

// Hashes a token stream in blocks of `block_size` tokens. Each full block's
// hash covers every byte before it and every boundary mark fed so far, so equal
// hashes mean equal prefixes. Marks let the same bytes split into different
// messages hash differently (a chat turn's role and where its content starts).
class BlockHasher {
 public:
  explicit BlockHasher(uint32_t block_size) : block_bytes_(uint64_t{block_size} * kBytesPerToken) {}

  // Marks a boundary (a message of `role` starts here).
  void mark(std::string_view role);
  // Appends text; every block it completes adds one hash to blocks().
  void feed(std::string_view text);

  // The hashes of the full blocks fed so far, in order.
  const std::vector<uint64_t>& blocks() const { return blocks_; }
  std::vector<uint64_t> take_blocks() {
    std::vector<uint64_t> out;
    out.swap(blocks_);
    return out;
  }

 private:
  void close_block();

  uint64_t block_bytes_;
  uint64_t chain_ = 0x243f6a8885a308d3ull;  // hash of everything before the open block
  std::string open_;                        // bytes of the block not yet full
  uint64_t marks_ = 0;                      // the open block's marks, with their offsets
  std::vector<uint64_t> blocks_;
};

}  // namespace corvel::sim
