/*
 * Runs HTTP streams on a set of loops, one thread per lane, and brings their outcome back to a
 * coroutine. Work is dealt out round robin, either as a worker that asks its feed for jobs or as a
 * single job passed to send(), perhaps with a socket on which Stager has already written the
 * request. The order is open, add work, then finish(), which seals the lanes, waits for the
 * threads and returns the stored fault. Stager's order is stage(), fire(), then send() with the
 * same Staged.
 */
#include "generator/reactor.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "generator/connection.h"
#include "generator/loop.h"
#include "generator/loops.h"
#include "generator/resolve.h"
#include "generator/worker.h"

namespace corvel::reactor {

namespace {

namespace asio = boost::asio;

}  // namespace

struct Session::Shared : Common {
  Shared(HttpClient& c, Pool p) : Common(c, p), done(c.executor(), 1) {}
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<size_t> next_lane{0};
  std::atomic<size_t> running{0};
  // Holds one message, so the signal is not lost when the last thread ends before finish() waits.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  bool finished = false;
};

void resolve_ahead(std::string_view url) {
  if (std::optional<Url> u = parse_url(url)) addresses_of(*u);
}

namespace {

// Out of descriptors is this machine's limit; any other reason the harness's own fault.
bool out_of_descriptors(std::error_code code) { return code.value() == EMFILE || code.value() == ENFILE; }

}  // namespace

Result<std::unique_ptr<Session>> Session::open(HttpClient& client, size_t workers_hint, Pool pool) {
  std::error_code code;
  std::string what;
  if (std::unique_ptr<Session> s = start(client, workers_hint, pool, code, what)) return s;
  const std::string why = what + ": " + code.message();
  if (out_of_descriptors(code)) {
    return BenchError::usage("the harness ran short of its own resources: " + why +
                             ". Raise the open-file limit (`ulimit -n`) or lower the concurrency (maxParallel, "
                             "arrival.maxConcurrency)");
  }
  return BenchError::internal(why);
}

std::unique_ptr<Session> Session::start(HttpClient& client, size_t workers_hint, Pool pool, std::error_code& code,
                                        std::string& what) {
  auto shared = std::make_shared<Shared>(client, pool);
  // Must be at least 1: the constructor takes lanes.front() and the round robin divides by
  // lanes.size().
  const size_t n = loop_count(workers_hint);
  const ConnPool::Policy policy = pool == Pool::loop ? ConnPool::Policy::loop : ConnPool::Policy::client;
  for (size_t i = 0; i < n; ++i) {
    Loop::Shortfall failed;
    std::unique_ptr<Loop> loop = Loop::open(client, policy, failed);
    // The loops opened so far close with `shared`: no thread runs them yet.
    if (!loop) {
      code = failed.code;
      what = failed.what;
      return nullptr;
    }
    shared->lanes.push_back(std::make_unique<Lane>(*shared, std::move(loop)));
  }
  return std::unique_ptr<Session>(new Session(std::move(shared)));
}

Session::Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  shared_->lanes.front()->loop->host_ticks();
  // Set before the first thread starts, or a lane that ended early would count down from the wrong
  // number. With 3 lanes the count goes 2, 1, 0 and only the last thread signals.
  shared_->running = shared_->lanes.size();
  for (auto& lane : shared_->lanes) {
    lane->thread = std::thread([shared = shared_, l = lane.get()] {
      l->loop->run(*l);
      if (--shared->running == 0) shared->done.try_send(boost::system::error_code{});
    });
  }
}

Session::~Session() {
  // Without finish() the lanes are still unsealed, and the joins below would wait on loops not yet
  // told to end.
  if (!shared_->finished) {
    for (auto& lane : shared_->lanes) lane->seal();
  }
  for (auto& lane : shared_->lanes)
    if (lane->thread.joinable()) lane->thread.join();
}

void Session::add_worker(StreamFeed& feed) {
  auto& lanes = shared_->lanes;
  // On a fresh session with 3 lanes, four calls go to lanes 0, 1, 2 and 0; send() draws on the
  // same counter. The feed must live until finish() has returned.
  lanes[shared_->next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->add_worker(feed);
}

Staged& Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
    // Closes the socket being replaced, which is how stage() drops one left from an earlier job.
    // The exchange below leaves the source at -1, so a single object owns the descriptor.
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    head = std::move(o.head);
    written = o.written;
    write_failed = o.write_failed;
    fired = o.fired;
    sent_at = o.sent_at;
  }
  return *this;
}

Staged::~Staged() {
  if (fd >= 0) ::close(fd);
}

// False leaves `staged` without a socket; the job can still go to send(), as stream() does with an
// empty Staged. The parsed url and its key are kept for the next job with the same url.
bool Stager::stage(const StreamJob& job, Staged& staged) {
  staged = Staged{};
  if (job.url != url_text_) {
    url_text_ = std::string(job.url);
    url_ = parse_url(job.url);
    // fire() writes plain bytes straight to the socket, which a TLS connection cannot take.
    if (url_ && url_->tls) url_.reset();
    if (url_) key_ = pool_key(*url_);
  }
  if (!url_) return false;
  const int fd = client_.take_idle_socket(key_);
  if (fd < 0) return false;
  // Owned before the head is built, so an exception there still closes the socket.
  staged.fd = fd;
  build_request_head(staged.head, HttpExchange::Method::post, *url_, job.body.size(), client_);
  return true;
}

// Makes one attempt that does not block. A short write is no failure: with a head of 200 bytes, a
// body of 5,000 and 3,000 accepted, `written` tells that the head and 2,800 bytes of the body are
// out. A full socket buffer leaves `written` at 0 and `write_failed` unset.
void Stager::fire(const StreamJob& job, Staged& staged) {
  if (staged.fd < 0) return;
  iovec iov[2] = {{staged.head.data(), staged.head.size()}, {const_cast<char*>(job.body.data()), job.body.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  staged.sent_at = Clock::now();
  staged.fired = true;
  // MSG_NOSIGNAL turns a write on a closed connection into an error; a SIGPIPE would by default
  // end the process.
  const ssize_t n = ::sendmsg(staged.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    staged.written = static_cast<size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    staged.write_failed = true;
  }
}

size_t Stager::idle() const { return url_ ? client_.idle_sockets(key_) : 0; }

void Session::send(StreamFeed& feed, const StreamJob& job, Staged staged) {
  auto& lanes = shared_->lanes;
  lanes[shared_->next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->post_send(
      {&feed, job, std::move(staged)});
}

namespace {

// The feed of one awaited request: its sample is handed to the awaiting
// coroutine's executor, and the feed is gone once it has (a loop touches
// nothing of a one-shot request's feed after finished()).
template <typename Handler>
struct Awaited final : StreamFeed {
  explicit Awaited(Handler&& h) : handler(std::move(h)) {}
  Handler handler;
  bool next(StreamJob&) override { return false; }
  void finished(const StreamJob&, RequestSample sample) override { resume(nullptr, std::move(sample)); }
  void faulted(const StreamJob&, std::exception_ptr fault) override { resume(fault, RequestSample{}); }
  void resume(std::exception_ptr fault, RequestSample sample) {
    // Fetched before the next statement moves the handler away. Posting resumes the coroutine on
    // its own executor, not on the loop thread.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), f = fault, s = std::move(sample)]() mutable {
      std::move(h)(f, std::move(s));
    });
    delete this;
  }
};

}  // namespace

awaitable<RequestSample> Session::stream(StreamJob job) {
  auto initiate = [this, &job](auto handler) {
    send(*new Awaited<decltype(handler)>(std::move(handler)), job, Staged{});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, RequestSample)>(
      std::move(initiate), asio::use_awaitable);
}

awaitable<std::exception_ptr> Session::finish() {
  // The copy holds the lanes and the channel through the suspension. Await finish() once: the
  // threads signal once, so a second wait would never end.
  std::shared_ptr<Shared> shared = shared_;
  for (auto& lane : shared->lanes) lane->seal();
  co_await shared->done.async_receive(asio::as_tuple(asio::use_awaitable));
  for (auto& lane : shared->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  shared->finished = true;
  std::lock_guard lock(shared->fault_mu);
  co_return shared->fault;
}

namespace {

// A feed of one request.
struct OneRequest : StreamFeed {
  StreamJob job;
  bool given = false;
  RequestSample sample;
  bool next(StreamJob& out) override {
    if (given) return false;
    given = true;
    out = job;
    return true;
  }
  // Written on a loop thread without a lock; stream_one() reads it after finish() has joined the
  // threads.
  void finished(const StreamJob&, RequestSample s) override { sample = std::move(s); }
};

}  // namespace

awaitable<RequestSample> stream_one(HttpClient& client, std::string_view url, std::string_view body,
                                    uint32_t max_tokens, Clock::duration limit,
                                    std::optional<Clock::duration> budget, const StreamTap* tap) {
  // Declared before the session so that it is destroyed after it: the session's destructor joins
  // the threads that use this feed.
  OneRequest one;
  one.job = StreamJob{.url = url, .body = body, .max_tokens = max_tokens, .limit = limit, .budget = budget, .tap = tap};
  std::error_code code;
  std::string what;
  std::unique_ptr<Session> session = Session::start(client, 1, Session::Pool::loop, code, what);
  if (!session) {
    // No loop, no connection: the request fails as one whose socket this
    // machine would not give, and the phase driver says whose fault it is.
    if (!out_of_descriptors(code)) throw std::system_error(code, what);
    RequestSample failed;
    failed.failure_reason = RequestFailureReason::connection_failed;
    failed.os_error = what + ": " + code.message();
    failed.local_shortage = true;
    co_return failed;
  }
  session->add_worker(one);
  std::exception_ptr fault = co_await session->finish();
  if (fault) std::rethrow_exception(fault);
  co_return std::move(one.sample);
}

}  // namespace corvel::reactor
