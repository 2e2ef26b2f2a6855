// The latency model: a continuous-batching scheduler that steps every running
// sequence together, one token per sequence per step. It decides admission
// (running-sequence limit and KV blocks), preemption when growing sequences
// overflow the KV blocks (with kv_growth), which prompt blocks the prefix cache
// spares from prefill (with prefix_cache), and the duration of each step; it
// does no I/O and keeps no clock, so the server drives it with one timer and
// tests drive it by hand.
//
// Thread-safety: one thread (the server's engine strand) calls submit,
// begin_step and end_step. Sequence::produced/cancelled and the Stats
// counters are atomics that any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "faults.h"
#include "prefix_cache.h"

namespace corvel::sim {

// One generation request as the scheduler sees it. The connection that streams
// it reads `produced`; the scheduler calls notify() after every step that
// added a piece.
class Sequence {
 public:
  Sequence(uint32_t prompt_tokens, uint32_t target) : prompt_tokens_(prompt_tokens), target_(target) {}
  virtual ~Sequence() = default;

  uint32_t prompt_tokens() const { return prompt_tokens_; }
  uint32_t target() const { return target_; }
  uint32_t produced() const { return produced_.load(std::memory_order_acquire); }
  // Any thread: the scheduler drops the sequence at its next step.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Prompt tokens found in the prefix cache when the sequence was last admitted.
  uint32_t cached_tokens() const { return cached_tokens_.load(std::memory_order_acquire); }

  // Called on the scheduler's thread after a step produced a piece.
  virtual void notify() {}

  // The hashes of the prompt's full blocks (tokens.h), set before submit; the
  // prefix cache looks them up and keeps them.
  std::vector<uint64_t> prompt_blocks;
  // The hashes of the full blocks of prompt and answer together after
  // prompt_blocks, called once when the sequence has produced all its pieces:
  // the prefix cache keeps the answer too, as the next turn of a conversation
  // starts with it.
  virtual std::vector<uint64_t> answer_blocks() const { return {}; }

 private:
  friend class Scheduler;
  const uint32_t prompt_tokens_;
  const uint32_t target_;
  std::atomic<uint32_t> produced_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint32_t> cached_tokens_{0};
  uint64_t blocks_ = 0;  // KV blocks held while running, prompt_blocks included
  uint64_t shared_ = 0;  // leading prompt_blocks held in the prefix cache
};

class Scheduler {
 public:
  struct Stats {
    std::atomic<uint64_t> running{0}, waiting{0}, used_blocks{0};
    std::atomic<uint64_t> prompt_tokens_total{0}, generation_tokens_total{0}, steps_total{0};
    std::atomic<uint64_t> preemptions_total{0};
    // In tokens: every admitted sequence's context, and the part of it found cached.
    std::atomic<uint64_t> prefix_queries_total{0}, prefix_hits_total{0};
  };

  explicit Scheduler(const ModelParams& params);

  // Queues a sequence (REQUIRES: target() > 0). It is admitted at a step start.
  void submit(std::shared_ptr<Sequence> seq);

  // Drops cancelled sequences; with kv_growth, gives each running sequence
  // the blocks its next token needs and, when they do not fit, preempts the
  // latest admitted back to the head of the queue (it frees its blocks and
  // is prefilled again, prompt and pieces so far, when readmitted), admitting
  // nobody in that step. Then admits waiting sequences in order while the
  // running limit and the KV blocks allow (a sequence larger than the whole
  // cache runs alone rather than never), and returns the model duration in
  // milliseconds of the step about to run; nullopt when nothing runs.
  // Step time = (base + per_seq * running + prefill * tokens prefilled for the
  // sequences admitted now) * (1 + jitter * u), u uniform in [-1, 1); a
  // sequence prefills its context less the blocks found in the prefix cache.
  std::optional<double> begin_step();

  // Ends the step begun last: each running sequence gains one piece and is
  // notified; finished ones leave and free their blocks (which the prefix
  // cache keeps while there is room).
  void end_step();

  const Stats& stats() const { return stats_; }
  size_t running() const { return running_.size(); }
  size_t waiting() const { return waiting_.size(); }
  // Blocks held by running sequences (shared prompt blocks counted once).
  uint64_t used_blocks() const { return used_blocks_; }
  const PrefixCache& prefix_cache() const { return cache_; }

 private:
  uint64_t reservation(const Sequence& seq) const;
  bool admit(Sequence& seq, uint64_t& prefill_tokens);
  bool grow();
  void release(Sequence& seq, bool finished);
  void trim_cache();
  void publish();

  ModelParams params_;
  SplitMix rng_;
  std::deque<std::shared_ptr<Sequence>> waiting_;
  std::vector<std::shared_ptr<Sequence>> running_;
  uint64_t used_blocks_ = 0;
  PrefixCache cache_;
  Stats stats_;
};

}  // namespace corvel::sim
