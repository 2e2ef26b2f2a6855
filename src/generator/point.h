// The point runner: one fixed number of requests sent by a fixed number of
// parallel workers in a closed loop. It measures and records; the analysis
// (ladder/point_metrics.h) condenses what it recorded.
//
// Thread-safety: run_point_records is a task of the multi-threaded runtime; its
// workers run on the reactor's loop threads and share only an atomic index and
// a locked record list.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "generator/http_client.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "records/progress.h"
#include "records/runs.h"
#include "records/sample.h"

namespace corvel {

// How a point is run beyond its size. The defaults are the program's.
struct PointOptions {
  Clock::duration limit = kRequestLimit;  // the per-request limit (tests use short ones)
  PointProgress* progress = nullptr;      // updated once per request start and end when given
  const StreamTap* tap = nullptr;         // sees every body piece (instruments and tests only)
  std::function<void()> clock_started;    // called once the requests are prepared, as the clock starts
};

// What a closed-loop point's workers share for its end: the clock, the
// records and the first fault of the harness inside a worker.
// Thread-safety: add() and keep_fault() from any worker at once.
struct PointTally {
  Clock::time_point t0{};
  std::mutex mu;
  std::vector<RequestRecord> records;
  std::exception_ptr fault;
  std::optional<BenchError> harness_error;  // the loops could not be set up: nothing was sent

  void add(RequestRecord record);
  void keep_fault(std::exception_ptr ep);
  // Once every worker has ended: rethrows the fault of starting them, else the
  // first of theirs; else the records and the span since t0 (at least 1e-9 s).
  PointRun finish(std::exception_ptr start_fault);
};

// Prepares num_prompts requests (a request whose image cannot be built is
// dropped), then starts min(max(concurrency, 1), prepared) workers at once; each
// takes the next index and streams it until the index runs past the end.
// The point's span is the elapsed seconds (at least 1e-9). A fault of the
// harness inside a worker is rethrown once every worker has ended: the point's
// figures would be silently incomplete otherwise.
// If starting a worker throws, the ones already running take no further
// request, and the fault is rethrown once they have ended.
awaitable<PointRun> run_point_records(HttpClient& client, std::string_view base_url, std::string_view model,
                                      const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts,
                                      const PointOptions& options = {});

// The same on requests already prepared (a workload's): record index i is
// prepared[i].
awaitable<PointRun> run_point_prepared(HttpClient& client, std::vector<PreparedRequest> prepared,
                                       uint32_t concurrency, const PointOptions& options = {});

}  // namespace corvel
