#include "scheduler.h"

#include <algorithm>
#include <span>

namespace corvel::sim {

Scheduler::Scheduler(const ModelParams& params)
    : params_(params), rng_(params.seed ^ (kStreamJitter * 0x9e3779b97f4a7c15ull)) {}

void Scheduler::submit(std::shared_ptr<Sequence> seq) {
  waiting_.push_back(std::move(seq));
  publish();
}

// The blocks a running sequence holds: by default room for its whole answer
// from admission on (so the running set never overflows); with kv_growth only
// what its context needs for the token of the coming step.
uint64_t Scheduler::reservation(const Sequence& seq) const {
  const uint64_t tokens = params_.kv_growth ? uint64_t{seq.prompt_tokens()} + seq.produced() + 1
                                            : uint64_t{seq.prompt_tokens()} + seq.target();
  return (tokens + params_.block_size - 1) / params_.block_size;
}

// Admits `seq` if its blocks fit (or nothing runs) and adds the tokens it
// prefills; false when it must wait.
bool Scheduler::admit(Sequence& seq, uint64_t& prefill_tokens) {
  const uint64_t held = reservation(seq);
  std::span<const uint64_t> shared;
  if (params_.prefix_cache)
    shared = std::span<const uint64_t>(seq.prompt_blocks).first(std::min<size_t>(seq.prompt_blocks.size(), held));
  // Cached blocks nobody uses are free space that admission reclaims.
  const uint64_t cost = held - shared.size() + cache_.cost(shared);
  if (!running_.empty() && used_blocks_ + cost > params_.kv_blocks) return false;

  const uint64_t context = uint64_t{seq.prompt_tokens()} + seq.produced();
  uint64_t hit = 0;
  if (params_.prefix_cache) {
    // The last token is always computed: its logits choose the next one.
    const uint64_t usable = context > 0 ? (context - 1) / params_.block_size : 0;
    hit = std::min<uint64_t>(cache_.match(shared), usable) * params_.block_size;
    stats_.prefix_queries_total.fetch_add(context, std::memory_order_relaxed);
    stats_.prefix_hits_total.fetch_add(hit, std::memory_order_relaxed);
  }
  cache_.acquire(shared);
  seq.blocks_ = held;
  seq.shared_ = shared.size();
  seq.cached_tokens_.store(static_cast<uint32_t>(std::min<uint64_t>(hit, UINT32_MAX)), std::memory_order_release);
  used_blocks_ += cost;
  trim_cache();
  prefill_tokens += context - hit;
  return true;
}

void Scheduler::release(Sequence& seq, bool finished) {
  if (seq.blocks_ == 0) return;
  std::span<const uint64_t> shared(seq.prompt_blocks.data(), seq.shared_);
  // The answer's blocks go first, so that they are evicted before the prompt's.
  if (finished && params_.prefix_cache) {
    const std::vector<uint64_t> answer = seq.answer_blocks();
    cache_.offer(answer);
  }
  used_blocks_ -= seq.blocks_ - seq.shared_ + cache_.release(shared);
  seq.blocks_ = 0;
  seq.shared_ = 0;
  trim_cache();
}

void Scheduler::trim_cache() {
  cache_.trim(params_.kv_blocks > used_blocks_ ? params_.kv_blocks - used_blocks_ : 0);
}

bool Scheduler::grow() {
  uint64_t extra = 0;
  for (const auto& s : running_) extra += reservation(*s) - s->blocks_;
  bool preempted = false;
  // The last one left runs however large it grows, as at admission.
  while (running_.size() > 1 && used_blocks_ + extra > params_.kv_blocks) {
    Sequence& victim = *running_.back();
    extra -= reservation(victim) - victim.blocks_;
    release(victim, false);
    waiting_.push_front(std::move(running_.back()));
    running_.pop_back();
    stats_.preemptions_total.fetch_add(1, std::memory_order_relaxed);
    preempted = true;
  }
  for (const auto& s : running_) {
    const uint64_t need = reservation(*s);
    used_blocks_ += need - s->blocks_;
    s->blocks_ = need;
  }
  trim_cache();
  return preempted;
}

std::optional<double> Scheduler::begin_step() {
  std::erase_if(running_, [this](const std::shared_ptr<Sequence>& s) {
    if (!s->cancelled()) return false;
    release(*s, false);
    return true;
  });
  std::erase_if(waiting_, [](const std::shared_ptr<Sequence>& s) { return s->cancelled(); });

  // A step that had to preempt admits nobody: the freed blocks would be
  // taken straight back and the same sequence preempted again.
  const bool preempted = params_.kv_growth && grow();
  uint64_t prefill_tokens = 0;
  while (!preempted && !waiting_.empty() && running_.size() < params_.max_running) {
    if (!admit(*waiting_.front(), prefill_tokens)) break;
    running_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  publish();
  if (running_.empty()) return std::nullopt;
  stats_.prompt_tokens_total.fetch_add(prefill_tokens, std::memory_order_relaxed);

  double ms = params_.step_base_ms + params_.step_per_seq_ms * static_cast<double>(running_.size()) +
              params_.prefill_ms_per_token * static_cast<double>(prefill_tokens);
  if (params_.jitter > 0) ms *= 1 + params_.jitter * (2 * rng_.uniform() - 1);
  return ms;
}

void Scheduler::end_step() {
  for (const auto& s : running_) {
    if (s->cancelled()) continue;
    s->produced_.fetch_add(1, std::memory_order_release);
    s->notify();
  }
  stats_.generation_tokens_total.fetch_add(running_.size(), std::memory_order_relaxed);
  stats_.steps_total.fetch_add(1, std::memory_order_relaxed);
  std::erase_if(running_, [this](const std::shared_ptr<Sequence>& s) {
    const bool cancelled = s->cancelled();
    if (!cancelled && s->produced() < s->target()) return false;
    release(*s, !cancelled);
    return true;
  });
  publish();
}

void Scheduler::publish() {
  stats_.running.store(running_.size(), std::memory_order_relaxed);
  stats_.waiting.store(waiting_.size(), std::memory_order_relaxed);
  stats_.used_blocks.store(used_blocks_, std::memory_order_relaxed);
}

}  // namespace corvel::sim
