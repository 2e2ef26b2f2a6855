// A fault of the harness itself in the middle of a measured run: the top-level
// task ends with an internal error carrying the fault's message, never with an
// engine failure, and the run prints no result. Those who watch the run (the
// live view) hear that it ended, and stop reading the cut point's counters.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "generator/probe.h"
#include "live/live_view.h"
#include "main/run.h"
#include "phases/phases.h"
#include "power/sampler.h"

namespace corvel {
namespace {

// The fault the engine raises when the first point is measured, after the
// point has run for `fault_after`.
std::function<void()> point_fault;
std::chrono::milliseconds fault_after{0};

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// An engine that answers the warm-up and the probe, then throws.
class FaultyEngine final : public Engine {
 public:
  explicit FaultyEngine(const Corpus& corpus) : corpus_(corpus) {}

  boost::asio::awaitable<std::vector<RequestRecord>> warmup() override { co_return std::vector<RequestRecord>{}; }

  boost::asio::awaitable<ProbeRun> probe(double, uint32_t max_tokens) override {
    RequestSample s;
    s.ok = true;
    s.ttft_ms = 20;
    s.tpot_ms = 5;
    s.e2el_ms = 20 + 5.0 * (max_tokens - 1);
    s.itl_ms.assign(max_tokens - 1, 5);
    s.output_tokens = max_tokens;
    co_return ProbeRun{RequestRecord{.sample = s}, probe_outcome(corpus_, s)};
  }

  boost::asio::awaitable<PointRun> point(uint32_t, uint32_t, PointProgress* progress,
                                         const ClockStarted& clock_started) override {
    clock_started();
    if (progress) progress->started.store(1);
    co_await sleep_for(fault_after);
    point_fault();
    co_return PointRun{};
  }

  boost::asio::awaitable<CapacityInputs> capacity() override { co_return CapacityInputs{}; }

  boost::asio::awaitable<OpenLoopRun> open_loop_point(std::vector<double>, std::optional<uint32_t>, PointProgress*,
                                                      const ClockStarted&) override {
    co_return OpenLoopRun{};
  }

 private:
  const Corpus& corpus_;
};

// Where the live view of a run writes; -1: the run has no live view.
int live_fd = -1;

// The measured run, as the program wires it, on the faulty engine.
boost::asio::awaitable<Result<void>> faulty_run(const Args&, const Job& job) {
  Corpus corpus;
  corpus.id = "bench-v2:balanced@0000000000000000";
  corpus.conversations.assign(100, "Say something.");
  corpus.probe_prompt = "Probe.";
  FaultyEngine engine(corpus);
  ObserverList observers;
  std::optional<live::LiveView> view;
  if (live_fd >= 0) {
    live::LiveOptions options;
    options.fd = live_fd;
    options.heartbeat = std::chrono::milliseconds(5);
    observers.add(&view.emplace(co_await boost::asio::this_coro::executor, options));
  }
  std::exception_ptr fault;
  try {
    co_return co_await phases::run(job, corpus, engine, std::make_shared<NullSampler>(),
                                   co_await boost::asio::this_coro::executor, observers);
  } catch (...) {
    fault = std::current_exception();
  }
  // The view outlives the run a while, as in the program while the GPU
  // library is waited for: its timer goes on firing meanwhile.
  co_await sleep_for(std::chrono::milliseconds(60));
  std::rethrow_exception(fault);
}

TEST(TopLevelTask, UnexpectedExceptionIsAnInternalError) {
  const std::string job_path = ::testing::TempDir() + "internal_error_job.json";
  std::ofstream(job_path) << R"({"baseUrl":"http://127.0.0.1:9","model":"m","profile":"balanced",)"
                             R"("objective":"serving","maxParallel":8})";
  const std::vector<std::string> args = {"--job", job_path};
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string display;  // what main prints after "[bench] harness failure: "
    BenchError::Kind kind = BenchError::Kind::Internal;
  };
  const std::vector<Case> cases = {
      {"a standard exception keeps its message", [] { throw std::out_of_range("map::at"); },
       "internal error: map::at"},
      {"anything else is named as such", [] { throw 42; }, "internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    point_fault = c.fault;
    boost::asio::io_context ioc;
    std::optional<Result<void>> outcome;
    ::testing::internal::CaptureStdout();
    spawn_run(ioc.get_executor(), args, faulty_run, [&](Result<void> r) { outcome.emplace(std::move(r)); });
    ioc.run();
    const std::string events = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().kind(), c.kind);
    EXPECT_EQ(outcome->error().display(), c.display);
    // The run got as far as the ladder and ended there, with no result line.
    EXPECT_NE(events.find(R"("phase":"ladder")"), std::string::npos) << events;
    EXPECT_EQ(events.find(R"("event":"result")"), std::string::npos) << events;
  }
}

// A fault cuts a point the live view is drawing: the view hears the run end
// (its last line says so) and draws no status of the cut point afterwards.
// Under the address sanitizer a read of the point's counters after the fault
// is reported too.
TEST(TopLevelTask, FaultMidPointEndsTheLiveView) {
  const std::string job_path = ::testing::TempDir() + "internal_error_live_job.json";
  std::ofstream(job_path) << R"({"baseUrl":"http://127.0.0.1:9","model":"m","profile":"balanced",)"
                             R"("objective":"throughput","maxParallel":8})";
  const std::string view_path = ::testing::TempDir() + "internal_error_live_view.txt";
  live_fd = ::open(view_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(live_fd, 0);
  point_fault = [] { throw std::runtime_error("broken mid-point"); };
  fault_after = std::chrono::milliseconds(40);
  const std::vector<std::string> args = {"--job", job_path};
  boost::asio::io_context ioc;
  std::optional<Result<void>> outcome;
  ::testing::internal::CaptureStdout();
  spawn_run(ioc.get_executor(), args, faulty_run, [&](Result<void> r) { outcome.emplace(std::move(r)); });
  ioc.run();
  ::testing::internal::GetCapturedStdout();
  ::close(live_fd);
  live_fd = -1;
  fault_after = std::chrono::milliseconds(0);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().display(), "internal error: broken mid-point");

  std::ifstream in(view_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  size_t status_lines = 0;
  for (const std::string& l : lines) status_lines += l.find("ladder c=1") != std::string::npos;
  EXPECT_GE(status_lines, 2u) << "the view drew the point while it ran";
  EXPECT_EQ(lines.back(), "[bench] run ended without a result; the event lines went to standard output");
}

}  // namespace
}  // namespace corvel
