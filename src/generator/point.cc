/*
 * Runs a point with a fixed set of workers on the reactor and turns what they did into a PointRun.
 * The loop threads pull requests through PointFeed, which hands out indexes from one atomic
 * counter and files a record under a lock as a request ends. The counter, the prepared requests
 * and the tally live in the frame of run_point_prepared(), so the session must have ended before
 * the tally is emptied into the result.
 */
#include "generator/point.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "generator/fault_hooks.h"
#include "generator/reactor.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "suite/v2.h"

namespace corvel {

namespace {

struct PointState : PointTally {
  std::vector<PreparedRequest> prepared;
  std::atomic<uint64_t> next{0};
  uint64_t total = 0;
  PointProgress* progress = nullptr;
  const StreamTap* tap = nullptr;
};

// The point's workers as the reactor runs them, called from its loop threads:
// each takes the next prepared request until none is left.
struct PointFeed : reactor::StreamFeed {
  PointState& state;
  Clock::duration limit;
  // One slot per request, sized up front: loop threads write different elements, so no lock is
  // needed.
  std::vector<double> sent_s;
  PointFeed(PointState& s, Clock::duration l) : state(s), limit(l), sent_s(s.prepared.size()) {}

  bool next(reactor::StreamJob& job) override {
    // A worker learns that nothing is left by drawing an index too many, so 10 requests and 4
    // workers leave the counter at 14.
    const uint64_t i = state.next.fetch_add(1);
    if (i >= state.total || i >= state.prepared.size()) return false;
    const PreparedRequest& r = state.prepared[i];
    if (state.progress) state.progress->started.fetch_add(1, std::memory_order_relaxed);
    sent_s[i] = corvel::duration_s(Clock::now() - state.t0);
    // The url and body are views into state.prepared, which must not change while workers run. The
    // tag brings the index back to finished(), as records are filed in order of completion.
    job = reactor::StreamJob{
        .url = r.url, .body = r.body, .max_tokens = r.max_tokens, .limit = limit, .tap = state.tap, .tag = i};
    return true;
  }
  void finished(const reactor::StreamJob& job, RequestSample sample) override {
    if (state.progress) state.progress->count_end(sample);
    state.add(RequestRecord{.index = job.tag, .sent_s = sent_s[job.tag], .sample = std::move(sample)});
  }
};

// Starts the workers on the reactor. A fault starting one ends the point
// there: the workers already running take nothing more.
awaitable<void> run_on_reactor(HttpClient& client, PointState& state, size_t workers, Clock::duration limit,
                               std::exception_ptr& start_fault) {
  PointFeed feed(state, limit);
  Result<std::unique_ptr<reactor::Session>> opened = reactor::Session::open(client, workers);
  if (!opened.ok()) {
    state.harness_error = std::move(opened).error();
    co_return;
  }
  reactor::Session& session = **opened;
  try {
    for (size_t started = 0; started < workers; ++started) {
      if (const auto& hook = fault_hooks::current().before_worker_start) hook(started);
      session.add_worker(feed);
    }
  } catch (...) {
    start_fault = std::current_exception();
    // A later draw gets an index of at least total and ends its worker; a request already drawn
    // runs to its end.
    state.next.store(state.total);
  }
  // Awaited after a start fault too, because running workers still use `feed` and `state`.
  state.keep_fault(co_await session.finish());
}

}  // namespace

void PointTally::add(RequestRecord record) {
  std::lock_guard lock(mu);
  records.push_back(std::move(record));
}

void PointTally::keep_fault(std::exception_ptr ep) {
  if (!ep) return;
  std::lock_guard lock(mu);
  if (!fault) fault = ep;
}

PointRun PointTally::finish(std::exception_ptr start_fault) {
  PointRun run;
  run.duration_s = std::max(corvel::duration_s(Clock::now() - t0), 1e-9);
  if (start_fault) std::rethrow_exception(start_fault);
  std::lock_guard lock(mu);
  if (fault) std::rethrow_exception(fault);
  run.requests = std::move(records);
  run.harness_error = std::move(harness_error);
  return run;
}

awaitable<PointRun> run_point_records(HttpClient& client, std::string_view base_url, std::string_view model,
                                      const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts,
                                      const PointOptions& options) {
  std::vector<PreparedRequest> prepared = prepare_point(corpus, base_url, model, num_prompts);
  co_return co_await run_point_prepared(client, std::move(prepared), concurrency, options);
}

// With 5 requests, a concurrency of 0 gives 1 worker and 64 gives 5. An empty list gives no
// workers: no session is opened and the run comes back without records.
awaitable<PointRun> run_point_prepared(HttpClient& client, std::vector<PreparedRequest> prepared,
                                       uint32_t concurrency, const PointOptions& options) {
  PointState state;
  state.total = prepared.size();
  state.prepared = std::move(prepared);
  state.records.reserve(state.prepared.size());
  state.progress = options.progress;
  state.tap = options.tap;
  if (state.progress) state.progress->reset(state.prepared.size());

  // Surplus workers would end at once without sending anything; not starting
  // them keeps a very large concurrency from costing memory.
  const size_t workers = std::min<size_t>(std::max<uint32_t>(concurrency, 1), state.prepared.size());
  // Before the clock: a host name is resolved once, here, not inside the
  // first request's time.
  if (workers > 0) reactor::resolve_ahead(state.prepared.front().url);
  if (options.clock_started) options.clock_started();
  // The callback above stays outside the span; opening the session falls inside it.
  state.t0 = Clock::now();
  std::exception_ptr start_fault;
  if (workers > 0) co_await run_on_reactor(client, state, workers, options.limit, start_fault);
  co_return state.finish(start_fault);
}

}  // namespace corvel
