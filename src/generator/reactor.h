// The harness's own I/O reactor for streaming completions over plain HTTP: one
// thread per usable core, each owning its connections outright (no strands, no
// hand-off between threads on the read path), edge-triggered epoll with each
// socket registered once, one receive per readiness into the connection's own
// buffer, and the response head, chunked framing and event lines parsed in
// place as the bytes come. A piece is stamped when its line is parsed, by the
// same scanner as the coroutine reader, so the two paths produce the same
// samples, failure reasons and deadlines.
//
// A session runs the workers one caller adds and ends when they all have; its
// threads and descriptors live only as long as the session, and the idle
// keep-alive connections it leaves are kept by the client for the next one.
// It does not do TLS or name resolution: reactor_serves() says which URLs it
// takes, and everything else stays on the coroutine client.
//
// Thread-safety: a Session is created, fed workers and finished by one caller
// (any thread); a StreamFeed is called from every loop thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "generator/http_client.h"
#include "generator/stream.h"
#include "records/sample.h"

namespace corvel::reactor {

// Whether the reactor serves streaming requests to `url`: plain http to an IP
// address, unless CORVEL_IO=asio in the environment switches it off.
bool serves(std::string_view url);

// One streaming request for a worker; every view must outlive the request.
struct StreamJob {
  std::string_view url;
  std::string_view body;
  uint32_t max_tokens = 0;
  Clock::duration limit = kRequestLimit;
  std::optional<Clock::duration> budget;
  const StreamTap* tap = nullptr;
  uint64_t tag = 0;  // the feed's own
};

// Where a session's workers take their requests and leave their samples.
class StreamFeed {
 public:
  virtual ~StreamFeed() = default;
  // The next request, or false when this worker is to end.
  virtual bool next(StreamJob& job) = 0;
  // The sample of `job`, on the loop thread that read it, right when it ends.
  virtual void finished(const StreamJob& job, RequestSample sample) = 0;
};

class Session {
 public:
  // Starts min(usable cores, `workers_hint`) loop threads (CORVEL_IO_THREADS
  // overrides the core count) for requests of `client`.
  Session(HttpClient& client, size_t workers_hint);
  ~Session();  // REQUIRES: finish() was awaited, or no worker was added
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts one worker on the next loop in turn; it takes requests from `feed`
  // until next() says no. `feed` must outlive the session.
  void add_worker(StreamFeed& feed);

  // No more workers; waits until every worker has ended and the loops have
  // stopped. The first fault thrown by a feed or tap inside a loop, if any
  // (that worker ended there).
  awaitable<std::exception_ptr> finish();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One request on a fresh session of one loop: stream_completion's path when
// serves(url).
awaitable<RequestSample> stream_one(HttpClient& client, std::string_view url, std::string_view body,
                                    uint32_t max_tokens, Clock::duration limit,
                                    std::optional<Clock::duration> budget, const StreamTap* tap = nullptr);

}  // namespace corvel::reactor
