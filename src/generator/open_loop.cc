#include "generator/open_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generator/fault_hooks.h"
#include "generator/reactor.h"

namespace corvel {

namespace asio = boost::asio;

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How far ahead of the point's clock the pacing thread is started.
constexpr auto kClockLead = std::chrono::milliseconds(2);

// An engine that holds every connection (one slower than the rate) leaves
// none idle for the pacer to write on; it keeps this many spare connections
// opened ahead of need, asking for a batch when fewer are idle.
constexpr size_t kSpares = 8;
// On the harness's own loops a batch grows with the requests that found no
// idle connection since the last one (twice as many, up to this): at
// thousands of requests a second the engine holds more connections every
// millisecond than a batch of eight gives.
constexpr size_t kMaxSpares = 256;
constexpr auto kSpareConnectLimit = std::chrono::seconds(10);

// The state of one open-loop point, shared by the runner, the pacing thread and
// the loops that read the answers. Each record is written by one party at a
// time: by the pacer until it hands the request to a loop, then by that loop;
// the countdown orders all of it before the runner reads the records.
struct Shared {
  Shared(asio::any_io_executor ex, std::vector<ScheduledRequest> reqs, std::optional<uint32_t> cap,
         Clock::duration lim)
      : requests(std::move(reqs)), limit(lim), done(ex, 1) {
    records.resize(requests.size());
    for (size_t j = 0; j < requests.size(); ++j) {
      records[j].index = requests[j].index;
      records[j].intended_s = requests[j].intended_s;
    }
    if (cap) slots = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(*cap));
    remaining.store(requests.size() + 1);
  }

  // Called once for every request (and spare connection) handed to a loop, and once by the pacer.
  void finish_one() { finish(1); }
  void finish(size_t n) {
    if (n > 0 && remaining.fetch_sub(n, std::memory_order_acq_rel) == n) done.try_send(boost::system::error_code{});
  }

  // Keeps the first fault of the harness (a request's or the pacer's),
  // rethrown once the point has ended.
  void keep_fault(std::exception_ptr ep) {
    std::lock_guard lock(fault_mu);
    if (!fault) fault = ep;
  }

  std::vector<ScheduledRequest> requests;
  std::vector<OpenLoopRecord> records;
  std::unique_ptr<std::counting_semaphore<>> slots;  // free places under the cap
  std::atomic<size_t> remaining{0};
  Clock::time_point t0{};
  Clock::duration limit;
  PointProgress* progress = nullptr;
  std::atomic<size_t> spares_opening{0};
  std::atomic<uint64_t> spares_opened{0};  // spares that connected, for the client's counts
  std::atomic<bool> spares_connect{true};  // false once a spare failed to connect: no more for this point
  std::mutex fault_mu;
  std::exception_ptr fault;
  Done done;
  // The harness's own loops, which read the answers: the pacer stages and
  // writes on the client's pooled sockets and hands each request to a loop.
  std::unique_ptr<reactor::Session> session;
  struct Feed : reactor::StreamFeed {
    explicit Feed(Shared& s) : st(s) {}
    Shared& st;
    bool next(reactor::StreamJob&) override { return false; }
    void started(const reactor::StreamJob& job) override {
      if (!job.spare && st.progress) st.progress->started.fetch_add(1, std::memory_order_relaxed);
    }
    void finished(const reactor::StreamJob& job, RequestSample sample) override;
    // A request the harness failed: counted out as finished() does, its fault kept.
    void faulted(const reactor::StreamJob& job, std::exception_ptr fault) override {
      st.keep_fault(fault);
      if (job.spare) {
        st.spares_opening.fetch_sub(1, std::memory_order_release);
      } else if (st.slots) {
        st.slots->release();
      }
      st.finish_one();
    }
  } feed{*this};
};

// On the loop that read the answer, whatever happened: the request's place
// under the cap is given back and it is counted out, and a fault of its own
// is kept for the point to end with.
void Shared::Feed::finished(const reactor::StreamJob& job, RequestSample sample) {
  if (job.spare) {
    if (sample.failure_reason) {
      st.spares_connect.store(false, std::memory_order_relaxed);
    } else {
      st.spares_opened.fetch_add(1, std::memory_order_relaxed);
    }
    st.spares_opening.fetch_sub(1, std::memory_order_release);
    st.finish_one();
    return;
  }
  try {
    OpenLoopRecord& rec = st.records[job.tag];
    if (const auto& hook = fault_hooks::current().in_request_task) hook(rec.index);
    rec.sample = std::move(sample);
    rec.sent_s = duration_s(job.sent_at - st.t0);
    rec.sent_by_pacer = job.sent_by_caller;
    rec.ended_s = duration_s(Clock::now() - st.t0);
    if (st.progress) st.progress->count_end(rec.sample);
    rec.finished = true;
  } catch (...) {
    st.keep_fault(std::current_exception());
  }
  if (st.slots) st.slots->release();
  st.finish_one();
}

// Sleeps until `when` on the monotonic clock (std::chrono::steady_clock on
// Linux), never returning before it.
void sleep_until(Clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns at `when` or just after, never before.
void spin_until(Clock::time_point when) {
  while (Clock::now() < when) cpu_relax();
}

// The pacing loop. It sleeps, stages a request on an idle connection of the
// client's pool, spins, waits for a place under the cap, writes the request
// with one non-blocking system call and hands it to a loop of the session,
// which reads the answer (or connects and sends it, when nothing was staged),
// so the pacer never waits for the network or for another thread. Counts the
// requests it handed over in `spawned`; throws only on a harness fault.
void pace_all(HttpClient& client, const std::shared_ptr<Shared>& st, size_t& spawned) {
  // The default timer slack (50 µs) would be most of the punctuality budget.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // On a busy host an ordinary thread can wait many milliseconds for a CPU
  // after its sleep ends. The pacer only sleeps, writes and sleeps again, so a
  // real-time priority costs the host nothing measurable; without the
  // privilege for it the call fails and the pacer runs at normal priority.
  sched_param realtime{};
  realtime.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
  // When the pacer last came out of a wait for a place under the cap. A
  // request whose instant passed during such a wait queued behind the cap too,
  // even if a place happens to be free once the pacer reaches it.
  Clock::time_point cap_wait_ended{};
  // The pacer starts a lead before the clock, so the first instant has that
  // idle time to spin in too (an instant at 0 would otherwise get no spin).
  Clock::time_point previous_due = st->t0 - kClockLead;
  reactor::Stager stager(client);
  // Over https nothing is staged (a TLS session is its loop's to write on), so
  // no spares are opened for the pacer either: the loops connect as they need.
  const std::optional<Url> url = st->requests.empty() ? std::nullopt : parse_url(st->requests[0].request.url);
  const bool plain = url && !url->tls;
  size_t unstaged = 0;  // requests that found no idle connection since the last batch of spares
  for (size_t j = 0; j < st->requests.size(); ++j) {
    const auto due = st->t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(st->requests[j].intended_s));
    const bool behind_cap = due < cap_wait_ended;
    const PreparedRequest& r = st->requests[j].request;
    const reactor::StreamJob job{
        .url = r.url, .body = r.body, .max_tokens = r.max_tokens, .limit = st->limit, .tag = j};
    sleep_until(due - pacer_spin(due - previous_due));
    previous_due = due;
    reactor::Staged staged;
    bool ready = stager.stage(job, staged);
    if (!ready) ++unstaged;
    spin_until(due);
    if (st->slots && !st->slots->try_acquire()) {
      st->records[j].held = true;
      st->slots->acquire();
      cap_wait_ended = Clock::now();
      // A full cap usually means every connection was busy; the request that
      // freed this place has just given its connection back.
      if (!ready) ready = stager.stage(job, staged);
    } else if (behind_cap) {
      st->records[j].held = true;
    }
    st->records[j].released_s = duration_s(Clock::now() - st->t0);
    reactor::Stager::fire(job, staged);
    st->session->send(st->feed, job, std::move(staged));
    ++spawned;
    if (plain && st->spares_connect.load(std::memory_order_relaxed) &&
        st->spares_opening.load(std::memory_order_acquire) == 0 && stager.idle() < kSpares) {
      // Counted like requests, so the point waits for them and nothing outlives it.
      const size_t batch = std::clamp(2 * unstaged, kSpares, kMaxSpares);
      unstaged = 0;
      st->spares_opening.store(batch, std::memory_order_relaxed);
      st->remaining.fetch_add(batch, std::memory_order_relaxed);
      const reactor::StreamJob spare{.url = r.url, .limit = kSpareConnectLimit, .spare = true};
      for (size_t k = 0; k < batch; ++k) st->session->send(st->feed, spare, {});
    }
  }
}

// The pacing thread. A fault of its own ends the schedule there: the requests
// it never spawned are counted out, so the point ends and fails with it.
void pace(HttpClient& client, const std::shared_ptr<Shared>& st) {
  size_t spawned = 0;
  try {
    pace_all(client, st, spawned);
  } catch (...) {
    st->keep_fault(std::current_exception());
    st->finish(st->requests.size() - spawned);
  }
  st->finish_one();
}

// The most requests that were in flight at once.
size_t most_in_flight(const std::vector<OpenLoopRecord>& records) {
  std::vector<std::pair<double, int>> edges;
  edges.reserve(2 * records.size());
  for (const OpenLoopRecord& r : records) {
    if (!r.finished) continue;
    edges.push_back({r.sent_s, +1});
    edges.push_back({r.ended_s, -1});
  }
  std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
  int now = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, now += d);
  return static_cast<size_t>(most);
}

}  // namespace

Clock::duration pacer_spin(Clock::duration gap) {
  return std::clamp<Clock::duration>(gap / kPacerSpinShare, Clock::duration::zero(), kPacerSpin);
}

awaitable<OpenLoopRun> run_open_loop_prepared(HttpClient& client, std::vector<ScheduledRequest> requests,
                                              std::optional<uint32_t> max_concurrency, Clock::duration limit,
                                              PointProgress* progress, std::function<void()> clock_started) {
  auto st = std::make_shared<Shared>(client.executor(), std::move(requests), max_concurrency, limit);
  st->progress = progress;
  // Before the clock: a host name is resolved once, here.
  if (!st->requests.empty()) reactor::resolve_ahead(st->requests.front().request.url);
  Result<std::unique_ptr<reactor::Session>> opened =
      reactor::Session::open(client, st->requests.size(), reactor::Session::Pool::client);
  if (!opened.ok()) {
    OpenLoopRun none;
    none.harness_error = std::move(opened).error();
    co_return none;
  }
  st->session = std::move(opened).value();
  if (progress) progress->reset(st->requests.size());
  if (clock_started) clock_started();
  // A little lead so that the first instant is not already past when the
  // pacing thread starts.
  st->t0 = Clock::now() + kClockLead;
  if (progress)
    progress->clock_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(st->t0.time_since_epoch()).count(),
                             std::memory_order_relaxed);
  // A thread that cannot start is the harness's fault, not an engine that
  // answered nothing: it leaves as an exception, like every other such fault.
  if (const auto& hook = fault_hooks::current().before_pacer_start) hook();
  std::thread pacer([&client, st] { pace(client, st); });
  co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
  // The pacer counted itself out as its last act, so this join is immediate.
  pacer.join();
  {
    // Every request has ended: this only stops the loops.
    std::exception_ptr loop_fault = co_await st->session->finish();
    if (loop_fault) st->keep_fault(loop_fault);
  }
  {
    std::lock_guard lock(st->fault_mu);
    if (st->fault) std::rethrow_exception(st->fault);
  }

  client.count_spares(st->spares_opened.load(std::memory_order_relaxed));
  OpenLoopRun run;
  run.records = std::move(st->records);
  double end = 0.0;
  for (const OpenLoopRecord& r : run.records) end = std::max({end, r.ended_s, r.sent_s});
  run.duration_s = std::max(end, 1e-9);
  run.started = st->t0;
  // The spares opened ahead of need outlive the point only as far as it used
  // connections at once: the rest would sit open on the engine for the run.
  if (!st->requests.empty()) client.trim_idle(st->requests.front().request.url, most_in_flight(run.records));
  co_return run;
}

awaitable<OpenLoopRun> run_open_loop(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, const std::vector<double>& offsets_s,
                                     std::optional<uint32_t> max_concurrency, Clock::duration limit,
                                     PointProgress* progress, std::function<void()> clock_started) {
  const auto n = static_cast<uint32_t>(offsets_s.size());
  std::vector<ScheduledRequest> requests;
  requests.reserve(n);
  if (!corpus.image) {
    // Text requests cannot fail to build, so request i is element i.
    std::vector<PreparedRequest> prepared = prepare_point(corpus, base_url, model, n);
    for (uint32_t i = 0; i < prepared.size(); ++i) requests.push_back({std::move(prepared[i]), i, offsets_s[i]});
  } else {
    // One by one, so that a request whose image fails leaves its own place
    // empty rather than shifting every later request to an earlier instant.
    for (uint32_t i = 0; i < n; ++i) {
      Result<PreparedRequest> r =
          prepare_request(corpus, base_url, model, corpus.conversation_at(i), corpus.max_tokens_at(i));
      if (r.ok()) requests.push_back({std::move(r).value(), i, offsets_s[i]});
    }
  }
  co_return co_await run_open_loop_prepared(client, std::move(requests), max_concurrency, limit, progress,
                                            std::move(clock_started));
}

}  // namespace corvel
