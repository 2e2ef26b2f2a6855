// A fixed set of helper threads that share index loops with their caller, so
// that work which is split across cores many times (a vision point encodes its
// images before its clock starts) does not start and join threads each time.
//
// Thread-safety: run() may be called from any thread, also concurrently; calls
// take turns, one loop at a time. `fn` must not throw and must not call run().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::util {

class WorkPool {
 public:
  // Starts up to `helpers` threads; fewer when the system refuses one (the
  // caller then does more of each loop itself).
  explicit WorkPool(size_t helpers);
  // Joins the helpers. REQUIRES: no run() in progress.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls fn(i) once for every i in [0, n), on the caller and the helpers, and
  // returns when every call has returned.
  void run(size_t n, const std::function<void(size_t)>& fn);

  size_t helpers() const { return threads_.size(); }

  // The process's pool: hardware_concurrency() - 1 helpers, started on first
  // use and kept until the process ends.
  static WorkPool& shared();

 private:
  void helper_loop();
  void drain();

  std::mutex turn_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The current loop; written under mutex_ before generation_ changes.
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  size_t busy_ = 0;  // helpers not yet finished with the current loop
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvel::util
