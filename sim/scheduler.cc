#include "scheduler.h"

#include <algorithm>

namespace corvel::sim {

Scheduler::Scheduler(const ModelParams& params)
    : params_(params), rng_(params.seed ^ (kStreamJitter * 0x9e3779b97f4a7c15ull)) {}

void Scheduler::submit(std::shared_ptr<Sequence> seq) {
  waiting_.push_back(std::move(seq));
  publish();
}

void Scheduler::release(Sequence& seq) {
  used_blocks_ -= seq.blocks_;
  seq.blocks_ = 0;
}

std::optional<double> Scheduler::begin_step() {
  std::erase_if(running_, [this](const std::shared_ptr<Sequence>& s) {
    if (!s->cancelled()) return false;
    release(*s);
    return true;
  });
  std::erase_if(waiting_, [](const std::shared_ptr<Sequence>& s) { return s->cancelled(); });

  uint64_t prefill_tokens = 0;
  while (!waiting_.empty() && running_.size() < params_.max_running) {
    Sequence& s = *waiting_.front();
    uint64_t tokens = uint64_t{s.prompt_tokens()} + s.target();
    uint64_t blocks = (tokens + params_.block_size - 1) / params_.block_size;
    if (!running_.empty() && used_blocks_ + blocks > params_.kv_blocks) break;
    s.blocks_ = blocks;
    used_blocks_ += blocks;
    prefill_tokens += s.prompt_tokens();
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
    if (!s->cancelled() && s->produced() < s->target()) return false;
    release(*s);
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
