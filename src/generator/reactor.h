// The harness's own I/O reactor for every streaming completion it times: one
// thread per usable core, each owning its connections outright (no strands, no
// hand-off between threads on the read path), edge-triggered epoll with each
// socket registered once, one receive per readiness into the connection's own
// buffer, and the response head, chunked framing and event lines parsed in
// place as the bytes come. A piece is timed by the kernel's receive stamp of
// the read that completed its line (its parse where the kernel gave none).
//
// Its parts, each in a file of its own: the request state machine
// (exchange.h: bytes in, the sample and the connection's fate out, every
// deadline and retry rule), the connection with its buffer, pool and transport
// I/O (connection.h, transport.h), the event loop with its timers and read
// budget (loop.h), and the workers a loop runs (worker.h). This file is the
// session around them, and what callers stage and hand over.
//
// A session runs the workers one caller adds and ends when they all have; its
// threads and descriptors live only as long as the session, and the idle
// keep-alive connections it leaves are kept by the client for the next one.
// A host name is resolved once, before the first request to it, and its
// addresses are kept for the run. An https connection runs the same way with
// a TLS session between the socket and the buffer (tls_transport.h), verified
// with the client's trust (certificate chain and host name).
//
// A response is over at the end of its HTTP message, not at the stream's
// "[DONE]": what is left of the message (a chunked terminator some servers
// write on its own) is read after the sample is taken, within a short grace,
// and only then does the connection take the next request.
//
// Thread-safety: a Session is created, fed workers and finished by one caller
// (any thread); send() and stream() may be called from any thread at once; a
// StreamFeed is called from every loop thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error/error.h"
#include "generator/http_client.h"
#include "generator/stream.h"
#include "records/sample.h"

namespace corvel::reactor {

// Resolves the host name of `url` now (bounded by a few seconds), once for the
// run, so that no request pays for it inside its own time: callers ask before
// their clock starts. Nothing for an address or a URL that does not parse; a
// name that does not resolve fails its requests as connection failures.
void resolve_ahead(std::string_view url);

// One streaming request for a worker; every view must outlive the request.
struct StreamJob {
  std::string_view url;
  std::string_view body;
  uint32_t max_tokens = 0;
  Clock::duration limit = kRequestLimit;
  std::optional<Clock::duration> budget;
  const StreamTap* tap = nullptr;
  uint64_t tag = 0;  // the feed's own
  // Set by the session before finished(): when the request went out (every
  // latency counts from it), and whether the caller's own thread wrote it.
  Clock::time_point sent_at{};
  bool sent_by_caller = false;
  // Session::send only: open a connection to `url` and leave it idle in the
  // client's pool, nothing else; the sample says whether it connected.
  bool spare = false;
  // When set, the answer's text is appended here as it is read.
  std::string* answer = nullptr;
  // A worker's request waits on its loop until then (a user's think time
  // between the turns of a conversation); it counts from when it goes out.
  Clock::time_point not_before{};
};

// A request of an open-loop point as its pacer stages it just before its
// instant (an idle connection from the client's pool and the request's head)
// and fires it at the instant with one non-blocking write, on its own thread:
// waking a loop that is busy reading streams could take longer than the whole
// punctuality budget. The loop that then reads the answer writes any rest.
struct Staged {
  Staged() = default;
  Staged(Staged&& o) noexcept { *this = std::move(o); }
  Staged& operator=(Staged&& o) noexcept;
  ~Staged();  // closes a connection never handed over

  int fd = -1;  // -1: nothing staged; the loop sends the request when it takes it
  std::string head;
  size_t written = 0;
  bool write_failed = false;
  bool fired = false;  // the caller wrote it (or tried to) at sent_at
  Clock::time_point sent_at{};
};

// Stages requests for one caller's thread, remembering the last URL's parse.
class Stager {
 public:
  explicit Stager(HttpClient& client) : client_(client) {}
  // Takes an idle pooled connection for `job` and prepares its head; false
  // when none is idle (the loop then connects and sends).
  bool stage(const StreamJob& job, Staged& staged);
  // Writes as much of the staged request as the socket takes now and stamps
  // the instant; nothing when nothing was staged.
  static void fire(const StreamJob& job, Staged& staged);
  // Idle pooled connections to the engine of the last staged URL.
  size_t idle() const;

 private:
  HttpClient& client_;
  std::string url_text_;
  std::optional<Url> url_;
  std::string key_;
};

// Where a session's workers take their requests and leave their samples.
class StreamFeed {
 public:
  virtual ~StreamFeed() = default;
  // The next request, or false when this worker is to end.
  virtual bool next(StreamJob& job) = 0;
  // On the loop thread, as `job` begins.
  virtual void started(const StreamJob&) {}
  // The sample of `job`, on the loop thread that read it, right when it ends.
  virtual void finished(const StreamJob& job, RequestSample sample) = 0;
  // A request handed over by Session::send() that a fault of the harness (a
  // throwing tap or callback) ended before finished() was called, with that
  // fault; on the loop thread, in place of finished(). The session's finish()
  // reports the fault as well. Feeds of send() must take it as the end of the
  // request; a worker's feed (add_worker) is never called here.
  virtual void faulted(const StreamJob&, std::exception_ptr) {}
};

class Session {
 public:
  // Where a connection goes once its answer ended cleanly: kept by the loop
  // that read it, for its next request (closed loop), or given back to the
  // client's pool, where an open-loop pacer stages its requests.
  enum class Pool : uint8_t { loop, client };

  // Starts one loop thread per 64 of `workers_hint`, at most one per usable
  // core (CORVEL_IO_THREADS=N: N, at most `workers_hint`), for requests of
  // `client`. A loop that cannot have its descriptors is the run's error:
  // this machine's limit (out of descriptors) or, for any other reason of
  // the system, the harness's own.
  static Result<std::unique_ptr<Session>> open(HttpClient& client, size_t workers_hint, Pool pool = Pool::loop);
  // The same with the system's reason and which descriptor instead of the
  // run's error (null then): for one request, whose failure is a sample.
  static std::unique_ptr<Session> start(HttpClient& client, size_t workers_hint, Pool pool, std::error_code& code,
                                        std::string& what);
  ~Session();  // REQUIRES: finish() was awaited, or no worker was added
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts one worker on the next loop in turn; it takes requests from `feed`
  // until next() says no. `feed` must outlive the session.
  void add_worker(StreamFeed& feed);

  // One request, staged and perhaps fired by the caller, handed to the next
  // loop in turn, which reads it (or first connects and sends it, when nothing
  // was staged) and calls feed.finished() when it ends; feed.next() is never
  // called. Any thread.
  void send(StreamFeed& feed, const StreamJob& job, Staged staged);

  // One request handed to the next loop in turn, its sample awaited by the
  // calling coroutine (which keeps what `job` views alive meanwhile): for
  // callers that schedule their requests on the runtime but want them read
  // here. A fault of the harness inside the request is rethrown here. Any thread.
  awaitable<RequestSample> stream(StreamJob job);

  // No more workers; waits until every worker has ended and the loops have
  // stopped. The first fault thrown by a feed or tap inside a loop, if any
  // (that worker ended there).
  awaitable<std::exception_ptr> finish();

 private:
  struct Shared;
  explicit Session(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// One request on a fresh session of one loop: stream_completion's path.
awaitable<RequestSample> stream_one(HttpClient& client, std::string_view url, std::string_view body,
                                    uint32_t max_tokens, Clock::duration limit,
                                    std::optional<Clock::duration> budget, const StreamTap* tap = nullptr);

}  // namespace corvel::reactor
