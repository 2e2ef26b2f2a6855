// The runtime's threads in proportion to its load: a few at the start, one
// more each time the runtime's queue is found waiting, up to one per usable
// core. The plain-HTTP streams of a point run on the reactor's own loops, so
// what is left to the runtime (TLS and named hosts, the open loop's answers,
// scrapes, timers) needs a thread per core only under a heavy open loop or
// many TLS streams; an idle runtime keeps few parked threads and pays no
// per-thread memory for the rest.
//
// A watcher thread posts a probe while growth is possible; a probe that runs
// later than `late` means every thread was busy (or blocked), and one is
// added. Probes come every `period` while the runtime is busy and twice as far
// apart after each one that ran at once, up to `slowest`, so an idle process
// wakes about once a second for it. Threads are not retired: the count is the most the run
// needed. Thread-safety: count() from any thread; the rest from the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvel {

class RuntimeThreads {
 public:
  struct Options {
    unsigned initial = 2;
    unsigned most = 2;  // at least `initial`
    std::chrono::milliseconds period{100};
    std::chrono::milliseconds slowest{1600};
    std::chrono::microseconds late{2000};
  };
  // Starts `initial` threads running `ioc` and the watcher. Throws what
  // std::thread throws when not even the first thread starts.
  RuntimeThreads(boost::asio::io_context& ioc, Options options);
  // Ends the watcher and joins every thread. REQUIRES: `ioc` stopped or out
  // of work, so that run() returns.
  ~RuntimeThreads();
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;

  unsigned count() const { return count_.load(std::memory_order_relaxed); }

  // The process's choice: two threads to start, up to one per usable core;
  // CORVEL_RUNTIME_THREADS=N fixes N.
  static Options for_this_process();

 private:
  void watch();
  bool add();

  boost::asio::io_context& ioc_;
  const Options options_;
  std::vector<std::thread> threads_;  // touched by the constructor, the watcher and the destructor in turn
  std::atomic<unsigned> count_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace corvel
