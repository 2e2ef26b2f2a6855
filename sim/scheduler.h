// The latency model: a continuous-batching scheduler that steps every running
// sequence together, one token per sequence per step. It decides admission
// (running-sequence limit and KV blocks) and the duration of each step; it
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

  // Called on the scheduler's thread after a step produced a piece.
  virtual void notify() {}

 private:
  friend class Scheduler;
  const uint32_t prompt_tokens_;
  const uint32_t target_;
  std::atomic<uint32_t> produced_{0};
  std::atomic<bool> cancelled_{false};
  uint64_t blocks_ = 0;  // KV blocks reserved while running
};

class Scheduler {
 public:
  struct Stats {
    std::atomic<uint64_t> running{0}, waiting{0}, used_blocks{0};
    std::atomic<uint64_t> prompt_tokens_total{0}, generation_tokens_total{0}, steps_total{0};
  };

  explicit Scheduler(const ModelParams& params);

  // Queues a sequence (REQUIRES: target() > 0). It is admitted at a step start.
  void submit(std::shared_ptr<Sequence> seq);

  // Drops cancelled sequences, admits waiting ones in arrival order while the
  // running limit and the KV blocks allow (a sequence larger than the whole
  // cache runs alone rather than never), and returns the model duration in
  // milliseconds of the step about to run; nullopt when nothing runs.
  // Step time = (base + per_seq * running + prefill * prompt tokens of the
  // sequences admitted now) * (1 + jitter * u), u uniform in [-1, 1).
  std::optional<double> begin_step();

  // Ends the step begun last: each running sequence gains one piece and is
  // notified; finished ones leave and free their blocks.
  void end_step();

  const Stats& stats() const { return stats_; }
  size_t running() const { return running_.size(); }
  size_t waiting() const { return waiting_.size(); }

 private:
  void release(Sequence& seq);
  void publish();

  ModelParams params_;
  SplitMix rng_;
  std::deque<std::shared_ptr<Sequence>> waiting_;
  std::vector<std::shared_ptr<Sequence>> running_;
  uint64_t used_blocks_ = 0;
  Stats stats_;
};

}  // namespace corvel::sim
