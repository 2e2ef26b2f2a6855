#include "tokens.h"

#include <algorithm>
#include <cstring>

namespace corvel::sim {
namespace {

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Folds bytes into `h` eight at a time.
uint64_t fold(uint64_t h, std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = mix(h ^ w) + 0x9e3779b97f4a7c15ull;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = mix(h ^ w ^ (uint64_t{s.size() - i} << 56)) + 0x9e3779b97f4a7c15ull;
  }
  return h;
}

}  // namespace

void BlockHasher::mark(std::string_view role) {
  marks_ = mix(marks_ ^ fold(open_.size() + 1, role));
}

void BlockHasher::feed(std::string_view text) {
  // The open block's bytes are kept and hashed whole when it fills, so the
  // hashes do not depend on how the text was cut into pieces.
  while (!text.empty()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(text.size(), block_bytes_ - open_.size()));
    open_.append(text.substr(0, n));
    text.remove_prefix(n);
    if (open_.size() == block_bytes_) close_block();
  }
}

void BlockHasher::close_block() {
  chain_ = mix(fold(chain_, open_) ^ mix(marks_ + 0x632be59bd9b4e019ull));
  blocks_.push_back(chain_);
  open_.clear();
  marks_ = 0;
}

}  // namespace corvel::sim
