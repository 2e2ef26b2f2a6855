// The engine as the phase driver sees it: warm it up, probe it, measure a point,
// read its capacity. NetworkEngine (network_engine.h) does this over HTTP; tests
// give the driver a scripted engine and run the whole phase sequence without a
// network.
//
// Thread-safety: the driver calls one method at a time from its task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/point.h"
#include "records/progress.h"
#include "records/runs.h"
#include "records/sample.h"
#include "trace/replay.h"

namespace corvel {

// Called once from the engine's task when a point's clock starts: its
// requests are prepared and the first is about to go. What is measured of a
// point (its span, the harness's own load over it) starts here.
using ClockStarted = std::function<void()>;

class Engine {
 public:
  virtual ~Engine() = default;

  // What the job asks of the engine checked against what it says it can
  // take, before anything is sent; an error ends the run as a job error.
  virtual boost::asio::awaitable<Result<void>> check_inputs() { co_return Ok{}; }

  // The warm-up requests, sent one after another; their failures do not matter.
  virtual boost::asio::awaitable<std::vector<RequestRecord>> warmup() = 0;

  // The timed probe with a first-token budget of `budget_ms` (whole ms).
  virtual boost::asio::awaitable<ProbeRun> probe(double budget_ms, uint32_t max_tokens) = 0;

  // One point of `num_prompts` requests at `concurrency`; `progress`, when
  // given, is updated as requests start and end; `clock_started` is called
  // as the point's clock starts.
  virtual boost::asio::awaitable<PointRun> point(uint32_t concurrency, uint32_t num_prompts,
                                                 PointProgress* progress, const ClockStarted& clock_started) = 0;

  // The engine's cache configuration and longest sequence; a failure only
  // leaves a value absent.
  virtual boost::asio::awaitable<CapacityInputs> capacity() = 0;

  // One open-loop rate point: request i (the corpus's in order, cycling) sent
  // offsets_s[i] seconds after the point's clock starts, at most
  // `max_concurrency` in flight when given; `progress`, when given, is updated
  // as requests are sent and end; `clock_started` is called as the point's
  // clock starts.
  virtual boost::asio::awaitable<OpenLoopRun> open_loop_point(std::vector<double> offsets_s,
                                                              std::optional<uint32_t> max_concurrency,
                                                              PointProgress* progress,
                                                              const ClockStarted& clock_started) = 0;

  // The trace's requests (line i's prompt, sized in this engine's tokens,
  // with its output budget) sent at its offsets, as open_loop_point sends a
  // rate point's. An engine that cannot build prompts of its own sends its
  // usual requests at those instants.
  virtual boost::asio::awaitable<OpenLoopRun> trace_point(const TraceReplay& replay,
                                                          std::optional<uint32_t> max_concurrency,
                                                          PointProgress* progress,
                                                          const ClockStarted& clock_started) {
    std::vector<double> offsets = replay.offsets_s;
    co_return co_await open_loop_point(offsets, max_concurrency, progress, clock_started);
  }
};

}  // namespace corvel
