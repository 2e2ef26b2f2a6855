/*
 * Runs multi-turn conversations in which a turn goes out only after the answer before it was read,
 * since the next body is built from that answer. In the closed loop, a fixed number of workers
 * draw conversations from an atomic counter, driven by the reactor's loop threads through next(),
 * started() and finished(). In the open loop, a scheduler spawns one coroutine per conversation at
 * its start time, and each awaits its turns through the session, optionally under a shared cap.
 * Both drop a conversation's remaining turns after a failure or when the next would not fit, and
 * record unsent turns only in the second case.
 */
#include "generator/session_point.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generator/reactor.h"
#include "generator/stream.h"

namespace corvel {

namespace asio = boost::asio;

namespace {

// A turn the conversation ended before: it would pass the model length.
RequestSample over_length_sample() {
  RequestSample s;
  s.not_sent = true;
  s.over_model_length = true;
  return s;
}

// Shared by all workers of a closed-loop point. Conversations need no lock here: an index drawn
// from next belongs to the one worker that drew it.
struct SessionState : PointTally {
  std::string url;
  std::vector<Conversation> conversations;
  std::chrono::milliseconds think{0};
  std::atomic<uint64_t> next{0};
  PointProgress* progress = nullptr;
  const StreamTap* tap = nullptr;
};

// One worker of a closed-loop session point, called from its loop thread: its
// conversations one after another, each turn after the think time once the
// turn before ended well and the next fits the model length. One feed per
// worker, since each keeps its own conversation's history.
struct SessionFeed : reactor::StreamFeed {
  SessionFeed(SessionState& s, Clock::duration l) : state(s), limit(l) {}
  SessionState& state;
  Clock::duration limit;
  Conversation* conversation = nullptr;  // the one under way, if any
  uint64_t c = 0;
  // k is the turn under way, from 0. Requests are numbered c * turns + k, so with 3 turns, c = 2
  // and k = 1 give 7; the numbers are distinct across conversations only if all have the same
  // number of turns.
  size_t k = 0, turns = 0;
  bool last_ok = false;
  bool last_fits = true;  // the next turn fits the model length
  Clock::time_point last_end{};
  double sent_s = 0;
  // The job views body and points to answer, so neither may be replaced while a request of this
  // worker is under way.
  std::string body, answer;

  bool next(reactor::StreamJob& job) override {
    Clock::time_point not_before{};
    // Must run before c and turns move to another conversation. With 4 turns and no room left
    // after k = 1, turns 2 and 3 are recorded here with the send time of turn 1.
    if (conversation != nullptr && last_ok && !last_fits)
      for (size_t j = k + 1; j < turns; ++j)
        state.add(RequestRecord{.index = c * turns + j, .sent_s = sent_s, .sample = over_length_sample()});
    if (conversation != nullptr && last_ok && last_fits && k + 1 < turns) {
      ++k;
      // Reads the previous answer, so it has to come before answer.clear() below.
      body = conversation->next_body(answer);
      not_before = last_end + state.think;
    } else {
      // Each worker ends by drawing an index at or past the end, so the counter may finish above
      // the number of conversations.
      c = state.next.fetch_add(1);
      if (c >= state.conversations.size()) return false;
      conversation = &state.conversations[c];
      turns = conversation->turns();
      k = 0;
      body = conversation->first_body();
    }
    answer.clear();
    job = reactor::StreamJob{.url = state.url,
                             .body = body,
                             .max_tokens = conversation->max_tokens(k),
                             .limit = limit,
                             .tap = state.tap,
                             .tag = c * turns + k,
                             .answer = &answer,
                             .not_before = not_before};
    return true;
  }
  void started(const reactor::StreamJob&) override {
    if (state.progress) state.progress->started.fetch_add(1, std::memory_order_relaxed);
    sent_s = corvel::duration_s(Clock::now() - state.t0);
  }
  void finished(const reactor::StreamJob& job, RequestSample sample) override {
    if (state.progress) state.progress->count_end(sample);
    last_ok = sample.ok;
    // A failed turn counts as fitting, so that next() adds no over-length records for it. The
    // sample is read here because it is moved into the record below.
    last_fits = !last_ok || conversation->next_fits(k, sample);
    // Takes the turns that will never be sent out of the expected total: 5 turns stopped at k = 1
    // remove 3, and a stop at the last turn removes 0.
    if ((!last_ok || !last_fits) && state.progress)
      state.progress->total.fetch_sub(turns - k - 1, std::memory_order_relaxed);
    state.add(RequestRecord{.index = job.tag, .sent_s = sent_s, .sample = std::move(sample)});
    last_end = Clock::now();
  }
};

// The state of an open-loop session point, shared by the scheduler and every
// conversation's task; it lives until the last of them ends.
struct OpenState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The count starts one above the conversations, and the scheduler holds the extra one. Without
  // it, early conversations could all end and signal done while later ones are still to be
  // spawned.
  OpenState(asio::any_io_executor ex, size_t conversations, std::optional<uint32_t> cap)
      : done(ex, 1), places(ex, cap.value_or(1)), capped(cap.has_value()) {
    remaining.store(conversations + 1);
    for (uint32_t k = 0; capped && k < *cap; ++k) places.try_send(boost::system::error_code{});
  }
  // Called once per conversation and once by the scheduler; the call that takes the count from 1
  // to 0 signals. The channel buffers one message, so the signal is kept even if nobody is waiting
  // yet.
  void finish_one() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.try_send(boost::system::error_code{});
  }

  std::string url;
  std::vector<Conversation> conversations;
  std::vector<double> starts_s;
  std::chrono::milliseconds think{0};
  Clock::duration limit{};
  Clock::time_point t0{};
  PointProgress* progress = nullptr;
  std::atomic<size_t> remaining{0};
  Channel done;
  Channel places;  // one message per free place under the cap
  bool capped;
  std::mutex mu;
  std::vector<OpenLoopRecord> records;
  std::exception_ptr fault;
  // The harness's own loops read the turns; the conversations are scheduled here.
  std::unique_ptr<reactor::Session> session;
};

// Plays one conversation from first to last turn. The coroutine owns body and answer, and st is
// held by value, so everything the job views stays alive across each await.
awaitable<void> open_conversation(std::shared_ptr<OpenState> st, size_t c) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Conversation& conversation = st->conversations[c];
  const size_t turns = conversation.turns();
  Clock::time_point due = st->t0 + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(st->starts_s[c]));
  std::string body = conversation.first_body();
  std::string answer;
  for (size_t k = 0; k < turns; ++k) {
    // The first turn needs no wait, because the scheduler spawns this task at its start time.
    if (k > 0) {
      body = conversation.next_body(answer);
      pause.expires_at(due);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    answer.clear();
    OpenLoopRecord rec;
    rec.index = static_cast<uint32_t>(c * turns + k);
    rec.intended_s = duration_s(due - st->t0);
    if (st->capped) {
      // Tries for a place without waiting first, so that held marks just the turns that found the
      // cap used up.
      rec.held = !st->places.try_receive([](boost::system::error_code) {});
      if (rec.held) co_await st->places.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // Read after the place is obtained, so released_s - intended_s includes the time spent held.
    rec.released_s = duration_s(Clock::now() - st->t0);
    rec.sent_s = rec.released_s;
    if (st->progress) {
      st->progress->started.fetch_add(1, std::memory_order_relaxed);
      if (k == 0) st->progress->conversations.fetch_add(1, std::memory_order_relaxed);
    }
    const reactor::StreamJob job{
        .url = st->url, .body = body, .max_tokens = conversation.max_tokens(k), .limit = st->limit, .answer = &answer};
    try {
      rec.sample = co_await st->session->stream(job);
    } catch (...) {
      // A fault of the harness: the place goes back before the point ends with it.
      if (st->capped) st->places.try_send(boost::system::error_code{});
      throw;
    }
    const Clock::time_point ended = Clock::now();
    // Returned before the bookkeeping, so a waiting turn is not delayed by it. Each return matches
    // one earlier receive, so the channel never holds more than the cap.
    if (st->capped) st->places.try_send(boost::system::error_code{});
    rec.ended_s = duration_s(ended - st->t0);
    rec.finished = true;
    if (st->progress) st->progress->count_end(rec.sample);
    const bool ok = rec.sample.ok;
    const bool fits = !ok || conversation.next_fits(k, rec.sample);
    const double sent_s = rec.sent_s;
    {
      std::lock_guard lock(st->mu);
      st->records.push_back(std::move(rec));
      for (size_t j = k + 1; !fits && j < turns; ++j) {
        OpenLoopRecord unsent;
        unsent.index = static_cast<uint32_t>(c * turns + j);
        // All four times repeat those of the last sent turn, so unsent turns cannot lengthen the
        // point's duration.
        unsent.intended_s = unsent.released_s = unsent.sent_s = unsent.ended_s = sent_s;
        unsent.sample = over_length_sample();
        st->records.push_back(std::move(unsent));
      }
    }
    if (!ok || !fits) {
      if (st->progress) st->progress->total.fetch_sub(turns - k - 1, std::memory_order_relaxed);
      break;
    }
    // Think time runs from the end of the answer, so a slow answer shifts every later turn of this
    // conversation.
    due = ended + st->think;
  }
}

}  // namespace

// Expects one start time per conversation, in ascending order. If the session cannot be opened, it
// returns with harness_error set before progress is reset or the clock starts.
awaitable<OpenLoopRun> run_session_open_loop(HttpClient& client, std::string url,
                                             std::vector<Conversation> conversations, std::vector<double> starts_s,
                                             std::optional<uint32_t> max_concurrency,
                                             std::chrono::milliseconds think, Clock::duration limit,
                                             PointProgress* progress, std::function<void()> clock_started) {
  auto st = std::make_shared<OpenState>(client.executor(), conversations.size(), max_concurrency);
  st->url = std::move(url);
  st->conversations = std::move(conversations);
  st->starts_s = std::move(starts_s);
  st->think = think;
  st->limit = limit;
  st->progress = progress;
  size_t requests = 0;
  for (const Conversation& c : st->conversations) requests += c.turns();
  st->records.reserve(requests);
  // Before the clock: a host name is resolved once, here.
  reactor::resolve_ahead(st->url);
  Result<std::unique_ptr<reactor::Session>> opened =
      reactor::Session::open(client, st->conversations.size(), reactor::Session::Pool::client);
  if (!opened.ok()) {
    OpenLoopRun none;
    none.harness_error = std::move(opened).error();
    co_return none;
  }
  st->session = std::move(opened).value();
  if (progress) progress->reset(requests);
  if (clock_started) clock_started();
  st->t0 = Clock::now();
  if (progress)
    progress->clock_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(st->t0.time_since_epoch()).count(),
                             std::memory_order_relaxed);
  // The scheduler: each conversation's task is spawned at its instant.
  asio::steady_timer timer(client.executor());
  for (size_t c = 0; c < st->conversations.size(); ++c) {
    // Waits in index order: with starts of 2.0 and then 1.0, the second conversation would be
    // spawned only at 2.0. Times are absolute from t0, so delays do not add up.
    timer.expires_at(st->t0 + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(st->starts_s[c])));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Conversations may run in parallel on the client's executor, hence the mutex around records
    // and fault. The completion handler runs after a throw as well, so a faulted conversation is
    // still counted down.
    asio::co_spawn(asio::make_strand(client.executor()), open_conversation(st, c),
                   [st](std::exception_ptr ep) {
                     if (ep) {
                       std::lock_guard lock(st->mu);
                       if (!st->fault) st->fault = ep;
                     }
                     st->finish_one();
                   });
  }
  st->finish_one();
  co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    // Every turn has ended: this only stops the loops.
    std::exception_ptr loop_fault = co_await st->session->finish();
    // Locked only after the await, so the mutex is never held across a suspension. A
    // conversation's fault takes precedence over one from the loops.
    std::lock_guard lock(st->mu);
    if (loop_fault && !st->fault) st->fault = loop_fault;
  }

  OpenLoopRun run;
  {
    std::lock_guard lock(st->mu);
    // A fault discards the whole point, including the records already collected.
    if (st->fault) std::rethrow_exception(st->fault);
    run.records = std::move(st->records);
  }
  std::sort(run.records.begin(), run.records.end(),
            [](const OpenLoopRecord& a, const OpenLoopRecord& b) { return a.index < b.index; });
  double end = 0.0;
  for (const OpenLoopRecord& r : run.records) end = std::max({end, r.ended_s, r.sent_s});
  // Keeps the duration above zero even when there are no records.
  run.duration_s = std::max(end, 1e-9);
  run.started = st->t0;
  co_return run;
}

awaitable<PointRun> run_session_point(HttpClient& client, std::string url, std::vector<Conversation> conversations,
                                      uint32_t concurrency, std::chrono::milliseconds think,
                                      const PointOptions& options) {
  SessionState state;
  state.url = std::move(url);
  state.conversations = std::move(conversations);
  state.think = think;
  state.progress = options.progress;
  state.tap = options.tap;
  size_t requests = 0;
  for (const Conversation& c : state.conversations) requests += c.turns();
  state.records.reserve(requests);
  if (state.progress) state.progress->reset(requests);

  // At least one worker, but no more than there are conversations: concurrency 0 gives 1, and
  // concurrency 8 with 3 conversations gives 3. Without conversations no session is opened.
  const size_t workers = std::min<size_t>(std::max<uint32_t>(concurrency, 1), state.conversations.size());
  // Before the clock: a host name is resolved once, here.
  if (workers > 0) reactor::resolve_ahead(state.url);
  if (options.clock_started) options.clock_started();
  state.t0 = Clock::now();
  size_t started = 0;
  std::exception_ptr start_fault;
  if (workers > 0) {
    // Declared before the session so that it is destroyed after it, since a feed must outlive the
    // session that calls it.
    std::vector<std::unique_ptr<SessionFeed>> feeds;
    Result<std::unique_ptr<reactor::Session>> opened = reactor::Session::open(client, workers);
    if (!opened.ok()) {
      state.harness_error = std::move(opened).error();
      co_return state.finish(nullptr);
    }
    reactor::Session& session = **opened;
    try {
      for (; started < workers; ++started) {
        feeds.push_back(std::make_unique<SessionFeed>(state, options.limit));
        session.add_worker(*feeds.back());
      }
    } catch (...) {
      start_fault = std::current_exception();
      // Workers already added finish their current conversation, then draw an index past the end
      // and stop, which lets finish() below return.
      state.next.store(state.conversations.size());
    }
    // Awaited after a failed start too: the session may not be destroyed while workers run, and
    // co_await is not allowed inside the catch block.
    state.keep_fault(co_await session.finish());
  }
  co_return state.finish(start_fault);
}

}  // namespace corvel
