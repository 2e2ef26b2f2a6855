// The prefix cache's block table: KV blocks known by the hash of everything
// up to their end (see tokens.h), shared by every running sequence whose
// prompt starts the same way, and kept after the last user leaves until the
// space is needed, least recently used first. It counts blocks and never
// decides admission; the scheduler does, with the figures it returns.
//
// Thread-safety: none; the scheduler's thread owns it.
#pragma once

#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>

namespace corvel::sim {

class PrefixCache {
 public:
  // How many leading hashes of `blocks` are cached (a chain breaks at its first miss).
  size_t match(std::span<const uint64_t> blocks) const;

  // Free blocks that acquire(blocks) would take: those not cached and those
  // cached but unused (they stop being evictable).
  uint64_t cost(std::span<const uint64_t> blocks) const;

  // Takes a reference on every block, adding the missing ones.
  void acquire(std::span<const uint64_t> blocks);

  // Drops a reference on every block (REQUIRES: acquired before). Returns how
  // many blocks are no longer used by anyone; they stay cached, and the last
  // ones are evicted first.
  uint64_t release(std::span<const uint64_t> blocks);

  // Caches blocks that nobody uses (a finished answer), unless already cached.
  void offer(std::span<const uint64_t> blocks);

  // Evicts unused blocks, least recently used first, until at most `room` remain.
  void trim(uint64_t room);

  uint64_t evictable() const { return lru_.size(); }
  uint64_t cached() const { return table_.size(); }

 private:
  struct Entry {
    uint64_t refs = 0;
    bool listed = false;                // in lru_ (exactly when refs == 0)
    std::list<uint64_t>::iterator lru;
  };
  std::unordered_map<uint64_t, Entry> table_;
  std::list<uint64_t> lru_;  // unused blocks, least recently used first
};

}  // namespace corvel::sim
