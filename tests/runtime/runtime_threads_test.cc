// The runtime's threads follow its load: an idle runtime keeps the threads it
// started with; a runtime whose threads are all held gets another, so work
// queued behind a blocked thread still runs; never more than the most allowed.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "main/runtime_threads.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Runtime {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::optional<RuntimeThreads> threads;
  explicit Runtime(RuntimeThreads::Options o) { threads.emplace(ioc, o); }
  ~Runtime() {
    guard.reset();
    ioc.stop();
    threads.reset();
  }
};

TEST(RuntimeThreads, IdleKeepsItsFirstThreads) {
  Runtime rt({.initial = 2, .most = 8, .period = 5ms, .slowest = 5ms, .late = 2s});
  std::this_thread::sleep_for(200ms);  // forty probes, each run at once (a probe preempted on a busy machine is still far from late)
  EXPECT_EQ(rt.threads->count(), 2u);
}

TEST(RuntimeThreads, WorkBehindBlockedThreadsStillRunsAndTheCountStaysBounded) {
  Runtime rt({.initial = 1, .most = 3, .period = 5ms, .slowest = 5ms, .late = 50ms});
  // Three handlers that each hold a thread until released: with one thread
  // and no growth the second and third would never start.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    asio::post(rt.ioc, [&started, released] {
      started.fetch_add(1);
      released.wait();
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (started.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 3);
  std::this_thread::sleep_for(50ms);  // all three held: the watcher has no room left to grow
  EXPECT_EQ(rt.threads->count(), 3u);
  release.set_value();
}

TEST(RuntimeThreads, ProcessChoiceIsFixedByTheEnvironment) {
  setenv("CORVEL_RUNTIME_THREADS", "5", 1);
  RuntimeThreads::Options o = RuntimeThreads::for_this_process();
  EXPECT_EQ(o.initial, 5u);
  EXPECT_EQ(o.most, 5u);
  unsetenv("CORVEL_RUNTIME_THREADS");
  o = RuntimeThreads::for_this_process();
  EXPECT_EQ(o.initial, 2u);
  EXPECT_GE(o.most, 2u);
}

}  // namespace
}  // namespace corvel
