#include "util/work_pool.h"

#include <algorithm>
#include <system_error>

namespace corvel::util {

WorkPool::WorkPool(size_t helpers) {
  threads_.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads_.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkPool& WorkPool::shared() {
  // Never destroyed: a helper blocked at process exit is simply ended with it.
  static WorkPool* const pool = new WorkPool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

void WorkPool::drain() {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) (*fn_)(i);
}

void WorkPool::helper_loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    lock.unlock();
    drain();
    lock.lock();
    // Every helper takes part in every loop, so the next loop cannot begin
    // before this one has been seen by all of them.
    if (--busy_ == 0) done_.notify_all();
  }
}

void WorkPool::run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::lock_guard turn(turn_);
  if (threads_.empty() || n == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    fn_ = &fn;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    busy_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  fn_ = nullptr;
}

}  // namespace corvel::util
