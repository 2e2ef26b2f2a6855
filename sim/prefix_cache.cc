#include "prefix_cache.h"

namespace corvel::sim {

size_t PrefixCache::match(std::span<const uint64_t> blocks) const {
  size_t n = 0;
  while (n < blocks.size() && table_.contains(blocks[n])) ++n;
  return n;
}

uint64_t PrefixCache::cost(std::span<const uint64_t> blocks) const {
  uint64_t n = 0;
  for (uint64_t h : blocks) {
    auto it = table_.find(h);
    n += it == table_.end() || it->second.refs == 0;
  }
  return n;
}

void PrefixCache::acquire(std::span<const uint64_t> blocks) {
  for (uint64_t h : blocks) {
    Entry& e = table_[h];
    if (e.refs++ == 0 && e.listed) {
      lru_.erase(e.lru);
      e.listed = false;
    }
  }
}

uint64_t PrefixCache::release(std::span<const uint64_t> blocks) {
  uint64_t freed = 0;
  // From the last block to the first: the end of a prompt is the least likely
  // to be shared, so it is queued for eviction ahead of its beginning.
  for (auto h = blocks.rbegin(); h != blocks.rend(); ++h) {
    Entry& e = table_.at(*h);
    if (--e.refs > 0) continue;
    e.lru = lru_.insert(lru_.end(), *h);
    e.listed = true;
    ++freed;
  }
  return freed;
}

void PrefixCache::offer(std::span<const uint64_t> blocks) {
  for (auto h = blocks.rbegin(); h != blocks.rend(); ++h) {
    auto [it, added] = table_.try_emplace(*h);
    if (added) {
      it->second.lru = lru_.insert(lru_.end(), *h);
      it->second.listed = true;
    } else if (it->second.refs == 0) {
      lru_.splice(lru_.end(), lru_, it->second.lru);
    }
  }
}

void PrefixCache::trim(uint64_t room) {
  while (lru_.size() > room) {
    table_.erase(lru_.front());
    lru_.pop_front();
  }
}

}  // namespace corvel::sim
