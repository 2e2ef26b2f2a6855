#include "generator/worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/system/error_code.hpp>

#include "generator/connection.h"
#include "generator/exchange.h"
#include "generator/resolve.h"
#include "generator/tls_transport.h"

namespace corvel::reactor {

namespace {

std::string os_message(int err) { return boost::system::error_code(err, boost::system::system_category()).message(); }

}  // namespace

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
    loop().request_went(start);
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
    const Conn::Pumped p = conn->pump(x, out, &loop().reads());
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
    if (sample.e2el_ms) {
      loop().request_took(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(*sample.e2el_ms)));
    }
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

Lane::Lane(Common& s, std::unique_ptr<Loop> l) : shared(s), loop(std::move(l)) {}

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

void Lane::add_worker(StreamFeed& feed) { post(std::make_unique<Slot>(*this, feed), /*seal=*/false); }

void Lane::seal() { post(nullptr, /*seal=*/true); }

}  // namespace corvel::reactor
