#include "generator/reactor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "generator/exchange.h"
#include "generator/loop.h"
#include "generator/resolve.h"
#include "generator/tls_transport.h"

namespace corvel::reactor {

namespace {

namespace asio = boost::asio;

std::string os_message(int err) { return boost::system::error_code(err, boost::system::system_category()).message(); }

// Streams a loop takes before the next core gets a loop of its own. Every
// engine step wakes each loop once per burst of pieces, and on a virtual
// machine a wake costs as much as reading several pieces: with few streams one
// loop reads the burst for less CPU (at 32 streams about a fifth less) at the
// price of reading it in turn (64 pieces take a loop about 0.5 ms).
constexpr size_t kStreamsPerLoop = 64;

// CORVEL_IO_THREADS when set, else one loop per kStreamsPerLoop streams up to
// one per usable core.
size_t loop_count(size_t workers_hint) {
  const size_t hint = std::max<size_t>(1, workers_hint);
  if (const char* v = std::getenv("CORVEL_IO_THREADS"); v && std::atoi(v) > 0)
    return std::min(hint, static_cast<size_t>(std::atoi(v)));
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  return std::min(cores, (hint + kStreamsPerLoop - 1) / kStreamsPerLoop);
}

}  // namespace

namespace {

struct Slot;

// What a session's loops share.
struct Common {
  Common(HttpClient& c, Session::Pool p) : client(c), pool(p) {}
  HttpClient& client;
  Session::Pool pool;
  std::mutex fault_mu;
  std::exception_ptr fault;

  void record_fault(std::exception_ptr ep) {
    std::lock_guard lock(fault_mu);
    if (!fault) fault = ep;
  }
};

// One loop thread of a session and the workers it runs.
struct Lane final : Loop::Host {
  Lane(Common& s, std::unique_ptr<Loop> l) : shared(s), loop(std::move(l)) {}
  ~Lane() override;

  Common& shared;
  std::unique_ptr<Loop> loop;
  std::thread thread;
  std::mutex mu;  // guards inbox, sends and sealed
  std::vector<std::unique_ptr<Slot>> inbox;
  struct Send {
    StreamFeed* feed;
    StreamJob job;
    Staged staged;
  };
  std::vector<Send> sends;
  bool sealed = false;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> free_slots;  // one-shot slots between requests
  size_t active = 0;

  void post(std::unique_ptr<Slot> slot, bool seal);
  void post_send(Send m);
  void take_posted() override;
  bool over() override;
};

// One worker: its requests one after another, each an Exchange over a
// connection (a pooled one, or one it opens, trying the host's addresses in
// turn), resumed by readiness and deadlines.
struct Slot final : Task {
  Slot(Lane& l, StreamFeed& f) : lane(l), feed(&f) {}
  Lane& lane;
  StreamFeed* feed;
  // A request handed over by send(): the slot ends with it and waits, free,
  // for the next one.
  bool one_shot = false;
  bool told = false;  // the feed was given this request's end (finished() or faulted())
  bool ended = false;
  Staged staged;  // what the caller staged for the request about to begin
  StreamJob job;
  std::string url_text;  // the URL `url`, `endpoint` and `key` were made from
  Url url;
  std::shared_ptr<Addresses> endpoint;
  size_t tried = 0;  // addresses of `endpoint` that refused the connection being opened
  std::string key;
  enum class State : uint8_t { idle, waiting, connecting, exchanging };
  State state = State::idle;
  std::unique_ptr<Conn> conn;
  Exchange x;
  Outgoing out;

  void run() override { guarded([&] { begin(); }); }
  void ready(Conn&) override { guarded([&] { advance(); }); }
  void go_on(Conn&) override { guarded([&] { advance(); }); }
  void expired(Clock::time_point now) override { guarded([&] { fire(now); }); }

  Loop& loop() { return *lane.loop; }
  HttpClient& client() { return lane.shared.client; }

  // A fault of the harness (a feed or a tap that throws) ends its worker there
  // and fails the session once every worker has ended; the other workers go on.
  // A one-shot request is told to its feed as that fault, and its slot is free
  // again for the next.
  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      const std::exception_ptr fault = std::current_exception();
      lane.shared.record_fault(fault);
      if (conn) loop().conns().close(std::move(conn));
      loop().disarm(*this);
      state = State::idle;
      if (ended) return;
      if (!one_shot) {
        ended = true;
        --lane.active;
        return;
      }
      if (!told) {
        told = true;
        try {
          feed->faulted(job, fault);
        } catch (...) {
          // Already failing with the first fault.
        }
      }
      next_request();
    }
  }

  void begin() {
    if (!one_shot && !feed->next(job)) {
      ended = true;
      --lane.active;
      return;
    }
    if (job.not_before > Clock::now()) {
      state = State::waiting;
      loop().arm(*this, job.not_before);
      return;
    }
    start();
  }

  void start() {
    feed->started(job);
    if (job.url != url_text) {
      url_text = std::string(job.url);
      std::optional<Url> u = parse_url(job.url);
      endpoint.reset();
      if (u) endpoint = addresses_of(*u);
      if (endpoint) {
        url = *u;
        key = pool_key(url);
      }
    }
    // A request its caller wrote counts from that write, however long it then
    // waited for this loop.
    const Clock::time_point start = staged.fired ? staged.sent_at : Clock::now();
    job.sent_at = start;
    job.sent_by_caller = staged.fired;
    x.begin(Terms{.max_tokens = job.max_tokens,
                  .limit = job.limit,
                  .budget = job.budget,
                  .tap = job.tap,
                  .answer = job.answer,
                  .drain = client().waits_for_message_end()},
            start);
    tried = 0;
    if (!endpoint) {
      staged = Staged{};
      RequestSample failed;
      failed.failure_reason = RequestFailureReason::connection_failed;
      // A URL that parses has a host that did not resolve in time.
      if (parse_url(job.url)) failed.os_error = "the host name did not resolve";
      complete(std::move(failed));
      return;
    }
    loop().arm(*this, x.deadline());
    state = State::exchanging;
    out.body = job.body;
    if (staged.fd >= 0) {
      adopt_staged();
      return;
    }
    attempt(/*pooled=*/!job.spare);
  }

  // Goes on from what the caller wrote on the staged connection.
  void adopt_staged() {
    x.begin_attempt(/*reused=*/true);
    out.head = std::move(staged.head);
    out.written = staged.written;
    const bool write_failed = staged.write_failed;
    conn = loop().conns().make(plain_transport(std::exchange(staged.fd, -1)), key);
    staged = Staged{};
    conn->owner = this;
    conn->shaken = true;
    // As a pooled connection found closed: the request goes once more on a fresh one.
    if (write_failed || !loop().conns().watch(*conn)) {
      on_step(x.failed(std::nullopt, false));
      return;
    }
    conn->writable = true;
    pump();
  }

  void attempt(bool pooled) {
    if (pooled) conn = loop().conns().take_idle(key);
    x.begin_attempt(/*reused=*/conn != nullptr);
    if (conn) {
      conn->owner = this;
      start_writing();
      return;
    }
    open();
  }

  void start_writing() {
    state = State::exchanging;
    out.written = 0;
    build_request_head(out.head, HttpExchange::Method::post, url, job.body.size(), client());
    pump();
  }

  // A fresh connection to the address tried first (the one that last
  // accepted), or to the next one after a refusal.
  void open() {
    const Addresses& a = *endpoint;
    const Endpoint& e = a.list[(a.preferred.load(std::memory_order_relaxed) + tried) % a.list.size()];
    const int fd = open_socket(e);
    if (fd < 0) return open_failed(errno);
    std::unique_ptr<Transport> io = transport(fd);
    if (!io) return on_step(x.failed(std::nullopt, false));
    conn = loop().conns().make(std::move(io), key);
    conn->owner = this;
    int err = 0;
    const Io r = dial(fd, e, err);
    if (r == Io::failed) return connect_failed(err);
    if (!loop().conns().watch(*conn)) return open_failed(errno);
    if (r == Io::ok) return connected();
    state = State::connecting;
  }

  void open_failed(int err) { on_step(x.failed(os_message(err), is_local_shortage(err))); }

  // The transport of a fresh socket: for https a TLS session, its handshake
  // the first thing the connection does, verified with the client's trust.
  std::unique_ptr<Transport> transport(int fd) {
    if (!url.tls) return plain_transport(fd);
    return TlsTransport::create(client().tls_context(), fd, url.host);
  }

  // A name with several addresses (localhost: ::1 and 127.0.0.1) is tried
  // address by address.
  void connect_failed(int err) {
    if (tried + 1 < endpoint->list.size()) {
      ++tried;
      loop().conns().close(std::move(conn));
      open();
      return;
    }
    open_failed(err);
  }

  void connected() {
    if (tried > 0) {
      Addresses& a = *endpoint;
      a.preferred.store((a.preferred.load(std::memory_order_relaxed) + tried) % a.list.size(),
                        std::memory_order_relaxed);
      tried = 0;
    }
    const int one = 1;
    ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client().count_connection_opened();
    conn->writable = true;
    if (job.spare) {
      loop().conns().keep(std::move(conn));
      complete(RequestSample{});
      return;
    }
    start_writing();
  }

  void advance() {
    if (!conn) return;
    if (state == State::connecting) {
      if (!conn->writable) return;
      if (const int err = dial_result(conn->fd()); err != 0) return connect_failed(err);
      return connected();
    }
    if (state == State::exchanging) pump();
  }

  void pump() {
    const Conn::Pumped p = conn->pump(x, out);
    if (p.yielded) loop().defer(*this, *conn);
    on_step(p.step);
  }

  void on_step(Exchange::Step step) {
    switch (step) {
      case Exchange::Step::more:
        if (x.want() != Exchange::Want::none) loop().arm(*this, x.deadline());
        return;
      case Exchange::Step::retry:
        // After an engine restart every idle pooled connection is dead: the
        // retry opens a fresh one rather than taking the next.
        loop().conns().close(std::move(conn));
        attempt(/*pooled=*/false);
        return;
      case Exchange::Step::sampled: {
        const bool draining = conn && x.want() == Exchange::Want::read;
        if (!draining) settle();
        complete(x.take_sample(), draining);
        return;
      }
      case Exchange::Step::over:
        loop().disarm(*this);
        settle();
        next_request();
        return;
    }
  }

  // Keeps or closes the connection of a request that is over, counting what
  // made a connection unusable for the next request.
  void settle() {
    state = State::idle;
    if (!conn) return;
    switch (x.end()) {
      case Exchange::End::keep:
        loop().conns().keep(std::move(conn));
        return;
      case Exchange::End::close_asked:
        client().count_connection_end(ConnectionEnd::close_asked);
        break;
      case Exchange::End::unended:
        client().count_connection_end(ConnectionEnd::unended);
        break;
      case Exchange::End::close:
        break;
    }
    loop().conns().close(std::move(conn));
  }

  // The deadline passed while the slot waited.
  void fire(Clock::time_point now) {
    switch (state) {
      case State::waiting:
        state = State::idle;
        start();
        return;
      case State::connecting:
      case State::exchanging:
        on_step(x.expired(now));
        return;
      case State::idle:
        return;
    }
  }

  // The request has its sample; with `draining`, the connection goes on
  // reading the rest of its message (the exchange's grace) before it is kept.
  void complete(RequestSample sample, bool draining = false) {
    if (!draining) loop().disarm(*this);
    told = true;
    feed->finished(job, std::move(sample));
    // Nothing of a one-shot request's job or feed may be touched from here on.
    if (draining) {
      loop().arm(*this, x.deadline());
      pump();
      return;
    }
    next_request();
  }

  void next_request() {
    state = State::idle;
    if (one_shot) {
      ended = true;
      --lane.active;
      lane.free_slots.push_back(this);
    } else {
      loop().queue(*this);
    }
  }
};

Lane::~Lane() {
  if (thread.joinable()) thread.join();
  slots.clear();
}

void Lane::post(std::unique_ptr<Slot> slot, bool seal) {
  {
    std::lock_guard lock(mu);
    if (slot) inbox.push_back(std::move(slot));
    if (seal) sealed = true;
  }
  loop->wake();
}

void Lane::post_send(Send m) {
  {
    std::lock_guard lock(mu);
    sends.push_back(std::move(m));
  }
  loop->wake();
}

void Lane::take_posted() {
  std::lock_guard lock(mu);
  for (auto& s : inbox) {
    loop->queue(*s);
    slots.push_back(std::move(s));
    ++active;
  }
  inbox.clear();
  for (Send& m : sends) {
    Slot* s;
    if (!free_slots.empty()) {
      s = free_slots.back();
      free_slots.pop_back();
      s->feed = m.feed;
    } else {
      slots.push_back(std::make_unique<Slot>(*this, *m.feed));
      s = slots.back().get();
    }
    s->one_shot = true;
    s->ended = false;
    s->told = false;
    s->job = m.job;
    s->staged = std::move(m.staged);
    loop->queue(*s);
    ++active;
  }
  sends.clear();
}

bool Lane::over() {
  if (active != 0) return false;
  std::lock_guard lock(mu);
  return sealed && inbox.empty() && sends.empty();
}

}  // namespace

struct Session::Shared : Common {
  Shared(HttpClient& c, Pool p) : Common(c, p), done(c.executor(), 1) {}
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<size_t> next_lane{0};
  std::atomic<size_t> running{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  bool finished = false;
};

void resolve_ahead(std::string_view url) {
  if (std::optional<Url> u = parse_url(url)) addresses_of(*u);
}

Session::Session(HttpClient& client, size_t workers_hint, Pool pool)
    : shared_(std::make_shared<Shared>(client, pool)) {
  const size_t n = loop_count(workers_hint);
  const ConnPool::Policy policy = pool == Pool::loop ? ConnPool::Policy::loop : ConnPool::Policy::client;
  for (size_t i = 0; i < n; ++i) {
    Loop::Shortfall failed;
    std::unique_ptr<Loop> loop = Loop::open(client, policy, failed);
    if (!loop) throw std::system_error(failed.code, failed.what);
    shared_->lanes.push_back(std::make_unique<Lane>(*shared_, std::move(loop)));
  }
  shared_->lanes.front()->loop->host_ticks();
  shared_->running = n;
  for (auto& lane : shared_->lanes) {
    lane->thread = std::thread([shared = shared_, l = lane.get()] {
      l->loop->run(*l);
      if (--shared->running == 0) shared->done.try_send(boost::system::error_code{});
    });
  }
}

Session::~Session() {
  if (!shared_->finished) {
    for (auto& lane : shared_->lanes) lane->post(nullptr, /*seal=*/true);
  }
  for (auto& lane : shared_->lanes)
    if (lane->thread.joinable()) lane->thread.join();
}

void Session::add_worker(StreamFeed& feed) {
  auto& lanes = shared_->lanes;
  Lane& lane = *lanes[shared_->next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()];
  lane.post(std::make_unique<Slot>(lane, feed), /*seal=*/false);
}

Staged& Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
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

bool Stager::stage(const StreamJob& job, Staged& staged) {
  staged = Staged{};
  if (job.url != url_text_) {
    url_text_ = std::string(job.url);
    url_ = parse_url(job.url);
    if (url_ && url_->tls) url_.reset();
    if (url_) key_ = pool_key(*url_);
  }
  if (!url_) return false;
  const int fd = client_.take_idle_socket(key_);
  if (fd < 0) return false;
  staged.fd = fd;
  build_request_head(staged.head, HttpExchange::Method::post, *url_, job.body.size(), client_);
  return true;
}

void Stager::fire(const StreamJob& job, Staged& staged) {
  if (staged.fd < 0) return;
  iovec iov[2] = {{staged.head.data(), staged.head.size()}, {const_cast<char*>(job.body.data()), job.body.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  staged.sent_at = Clock::now();
  staged.fired = true;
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
  std::shared_ptr<Shared> shared = shared_;
  for (auto& lane : shared->lanes) lane->post(nullptr, /*seal=*/true);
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
  void finished(const StreamJob&, RequestSample s) override { sample = std::move(s); }
};

}  // namespace

awaitable<RequestSample> stream_one(HttpClient& client, std::string_view url, std::string_view body,
                                    uint32_t max_tokens, Clock::duration limit,
                                    std::optional<Clock::duration> budget, const StreamTap* tap) {
  OneRequest one;
  one.job = StreamJob{.url = url, .body = body, .max_tokens = max_tokens, .limit = limit, .budget = budget, .tap = tap};
  Session session(client, 1);
  session.add_worker(one);
  std::exception_ptr fault = co_await session.finish();
  if (fault) std::rethrow_exception(fault);
  co_return std::move(one.sample);
}

}  // namespace corvel::reactor
