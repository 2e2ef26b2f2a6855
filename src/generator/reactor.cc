#include "generator/reactor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "generator/body_decoder.h"
#include "generator/resolve.h"
#include "generator/tls_transport.h"
#include "records/lag_ticks.h"

namespace corvel::reactor {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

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

struct Slot;

// One connection with its buffers, reused request after request. Input lives in
// `in[begin, end)`; the body is decoded there in place.
struct Conn {
  ~Conn() { close_socket(); }
  int fd = -1;  // the transport's own socket when `tls` is set
  // An https connection's session (it owns `fd`); empty over plain http.
  std::unique_ptr<TlsTransport> tls;
  std::string key;
  std::unique_ptr<char[]> in{new char[kConnectionInputSize]};
  size_t begin = 0, end = 0;
  BodyDecoder body;
  bool keep_alive = false;
  bool head_done = false;  // a response head was read: `body` holds its framing
  // Edge-triggered: set by a readiness event, cleared once a receive shows the
  // socket drained (it returned less than asked, or nothing yet).
  bool readable = false;
  bool writable = false;
  bool hung_up = false;
  Slot* owner = nullptr;  // null while idle

  void close_socket() {
    if (tls) {
      tls.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }
  // Receives into `at` as recv(2) does (errno EAGAIN when nothing has come),
  // through the TLS session when there is one; `drained`: the socket has
  // nothing more until its next edge.
  ssize_t receive(char* at, size_t room, bool& drained) {
    if (!tls) {
      const ssize_t n = ::recv(fd, at, room, 0);
      drained = n >= 0 && static_cast<size_t>(n) < room;
      return n;
    }
    size_t got = 0;
    std::optional<Clock::time_point> arrived;
    const Io r = tls->read(at, room, got, arrived);
    drained = tls->short_read_drains();
    if (r == Io::ok) return static_cast<ssize_t>(got);
    if (r == Io::closed) return 0;
    errno = r == Io::failed ? EIO : EAGAIN;
    return -1;
  }
  // Readable: the socket said so, or the session holds bytes it will not announce.
  bool can_read() const { return readable || (tls && tls->pending()); }
  // Ready for another socket, keeping its buffer.
  void reset() {
    tls.reset();
    fd = -1;
    begin = end = 0;
    keep_alive = head_done = readable = writable = hung_up = false;
    owner = nullptr;
  }
  size_t pending() const { return end - begin; }
  // Room to read into: moves the undecoded rest to the front when the tail is full.
  std::pair<char*, size_t> space() {
    if (begin == end) begin = end = 0;
    if (end == kConnectionInputSize && begin > 0) {
      std::memmove(in.get(), in.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    return {in.get() + end, kConnectionInputSize - end};
  }
};

// Connection buffers a loop keeps for reuse (each kConnectionInputSize bytes).
constexpr size_t kSpareConns = 64;


enum class Phase : uint8_t { idle, waiting, connecting, handshake, writing, head, stream, error_body, draining };
enum class Read : uint8_t { data, end, error, wait, yield };

// Receives one stream may take per wake before the loop turns to the others'
// readiness (and comes back to it after them): a stream whose peer floods it
// cannot hold its loop while the pieces of the others wait to be stamped. A
// streamed piece takes one receive, so this binds only bursts and floods.
constexpr uint32_t kReadsPerWake = 4;

// One worker: its requests one after another, each opened with one retry on a
// dead pooled connection, then its stream or its error body read, as a state
// machine resumed by readiness.
struct Slot {
  explicit Slot(StreamFeed& f) : feed(&f) {}
  StreamFeed* feed;
  // A request handed over by send(): the slot ends with it and waits, free,
  // for the next one.
  bool one_shot = false;
  bool told = false;  // the feed was given this request's end (finished() or faulted())
  Staged staged;  // what the caller staged for the request about to begin
  StreamJob job;
  std::string url_text;  // the URL `url`, `endpoint` and `key` were made from
  Url url;
  std::shared_ptr<Addresses> endpoint;
  size_t tried = 0;  // addresses of `endpoint` that refused the connection being opened
  std::string key;
  std::unique_ptr<Conn> conn;
  Phase phase = Phase::idle;
  bool ended = false;

  // The attempt.
  bool first_attempt = true;
  bool reused = false;
  size_t received = 0;
  size_t written = 0;
  std::string head_out;
  std::optional<http::response_parser<http::empty_body>> parser;
  uint16_t status = 0;
  std::optional<std::string> os_error;
  bool local_shortage = false;  // os_error came from this machine running short
  // The deadline; moves only later within a request.
  Clock::time_point d1{}, deadline{};
  bool armed = false, in_heap = false, fired = false;
  Clock::time_point heap_when{};
  // The reading.
  bool clean_end = false;
  bool resumed = false;  // the read in progress completes without a fresh deadline check
  StreamTally tally;
  StreamTiming timing;
  std::string line_buffer;
  std::string gathered;
  uint32_t piece_reads = 0;
  bool timed_out = false, stream_error = false;
  size_t drained = 0;  // body bytes read after the sample was taken
  uint32_t wake_reads = 0;  // receives of the stream since the loop last turned to it
  bool deferred = false;    // on the loop's list of streams to go on with after this turn
};

// Where a socket is made or connected: the system's reason, and whether it
// was this machine running short (then the failure is not the engine's).
void note_os_error(Slot& s, int err) {
  s.os_error = os_message(err);
  s.local_shortage = is_local_shortage(err);
}

struct TimerEntry {
  Clock::time_point when;
  Slot* slot;
  bool operator>(const TimerEntry& o) const { return when > o.when; }
};

}  // namespace

struct Session::Shared {
  Shared(HttpClient& c, Pool p) : client(c), pool(p), done(c.executor(), 1) {}
  struct Loop;
  HttpClient& client;
  Pool pool;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  std::atomic<size_t> running{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::mutex fault_mu;
  std::exception_ptr fault;
  bool finished = false;

  void record_fault(std::exception_ptr ep) {
    std::lock_guard lock(fault_mu);
    if (!fault) fault = ep;
  }
};

// One thread, its epoll instance and everything it owns.
struct Session::Shared::Loop {
  Loop(Shared& s) : shared(s), client(s.client) {
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) throw std::system_error(errno, std::generic_category(), "reactor epoll");
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      const int err = errno;
      ::close(ep);
      throw std::system_error(err, std::generic_category(), "reactor eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Loop() {
    if (thread.joinable()) thread.join();
    slots.clear();
    idle.clear();
    ::close(wake);
    ::close(ep);
  }

  Shared& shared;
  HttpClient& client;
  int ep = -1, wake = -1;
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
  std::vector<Slot*> free_slots;  // one-shot slots between requests
  std::vector<std::unique_ptr<Conn>> spare_conns;  // buffers kept for the next connection

  std::vector<std::unique_ptr<Slot>> slots;
  size_t active = 0;
  std::vector<Slot*> runq;
  std::vector<Slot*> deferred;  // streams that used their receives of this wake
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<std::unique_ptr<Conn>> graveyard;  // closed during this batch of events
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;

  void post(std::unique_ptr<Slot> slot, bool seal) {
    {
      std::lock_guard lock(mu);
      if (slot) inbox.push_back(std::move(slot));
      if (seal) sealed = true;
    }
    wake_up();
  }

  void post_send(Send m) {
    {
      std::lock_guard lock(mu);
      sends.push_back(std::move(m));
    }
    wake_up();
  }

  void wake_up() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      while (!runq.empty()) {
        Slot* s = runq.back();
        runq.pop_back();
        guarded(*s, [&] { begin(*s); });
      }
      if (active == 0) {
        std::lock_guard lock(mu);
        if (sealed && inbox.empty() && sends.empty()) break;
      }
      const int n = wait(events);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (c == nullptr) {
          take_inbox();
          continue;
        }
        if (c->fd < 0) continue;  // closed earlier in this batch
        const uint32_t e = events[i].events;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
        // The peer's end may come in the same edge as its last bytes: after it
        // every receive returns at once, so the socket never counts as drained.
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hung_up = true;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
        if (c->owner != nullptr) {
          Slot& s = *c->owner;
          s.wake_reads = 0;
          guarded(s, [&] { advance(s); });
        } else {
          check_idle(c);
        }
      }
      expire_timers();
      go_on_deferred();
      recycle_graveyard();
    }
    drop_ticks();
    // The idle connections outlive the session, in the client's pool.
    for (auto& c : idle) give_back(*c);
    idle.clear();
  }

  // The streams that used their receives in this turn go on, once the others
  // had theirs (a stream whose request ended meanwhile has nothing to go on with).
  void go_on_deferred() {
    if (deferred.empty()) return;
    std::vector<Slot*> now;
    now.swap(deferred);
    for (Slot* s : now) {
      s->deferred = false;
      if (s->phase != Phase::stream || !s->conn) continue;
      s->wake_reads = 0;
      guarded(*s, [&] {
        s->resumed = true;
        read_stream(*s);
      });
    }
  }

  void take_inbox() {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
    std::lock_guard lock(mu);
    for (auto& s : inbox) {
      runq.push_back(s.get());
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
        slots.push_back(std::make_unique<Slot>(*m.feed));
        s = slots.back().get();
      }
      s->one_shot = true;
      s->ended = false;
      s->told = false;
      s->job = m.job;
      s->staged = std::move(m.staged);
      runq.push_back(s);
      ++active;
    }
    sends.clear();
  }

  // A connection closed or given away during a batch of events may still be
  // named by a later event of the batch (its descriptor is -1 by then): it is
  // reused only once the batch and the deadlines after it are done.
  void recycle_graveyard() {
    for (auto& c : graveyard) {
      if (spare_conns.size() < kSpareConns) {
        c->reset();
        spare_conns.push_back(std::move(c));
      }
    }
    graveyard.clear();
  }

  std::unique_ptr<Conn> new_conn(int fd, const std::string& key) {
    std::unique_ptr<Conn> c;
    if (spare_conns.empty()) {
      c = std::make_unique<Conn>();
    } else {
      c = std::move(spare_conns.back());
      spare_conns.pop_back();
    }
    c->fd = fd;
    c->key = key;
    return c;
  }

  // A connection whose answer ended cleanly: kept for this loop's next request,
  // or given back to the client's pool for the caller to stage on.
  void keep(std::unique_ptr<Conn> c) {
    c->owner = nullptr;
    if (shared.pool == Pool::loop) {
      idle.push_back(std::move(c));
      return;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    give_back(*c);
    graveyard.push_back(std::move(c));
  }

  // Hands an idle connection's socket (and its TLS session) to the client's pool.
  void give_back(Conn& c) {
    if (c.tls) {
      client.keep_idle_tls(c.key, std::move(c.tls));
    } else {
      client.keep_idle_socket(c.key, c.fd);
    }
    c.fd = -1;
  }

  // A fault of the harness (a feed or a tap that throws) ends its worker there
  // and fails the session once every worker has ended; the other workers go on.
  // A one-shot request is told to its feed as that fault, and its slot is free
  // again for the next.
  template <typename F>
  void guarded(Slot& s, F&& f) {
    try {
      f();
    } catch (...) {
      const std::exception_ptr fault = std::current_exception();
      shared.record_fault(fault);
      if (s.conn) close_conn(std::move(s.conn));
      s.armed = false;
      s.phase = Phase::idle;
      if (s.ended) return;
      if (!s.one_shot) {
        s.ended = true;
        --active;
        return;
      }
      if (!s.told) {
        s.told = true;
        try {
          s.feed->faulted(s.job, fault);
        } catch (...) {
          // Already failing with the first fault.
        }
      }
      next_request(s);
    }
  }

  void close_conn(std::unique_ptr<Conn> c) {
    c->close_socket();
    c->owner = nullptr;
    graveyard.push_back(std::move(c));
  }

  // An idle connection that becomes readable was closed by its peer or got
  // bytes nobody asked for: either way it cannot carry another request.
  void check_idle(Conn* c) {
    char byte;
    if (c->tls ? c->tls->still_idle()
               : ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->readable = false;
      return;
    }
    auto it = std::find_if(idle.begin(), idle.end(), [c](const auto& p) { return p.get() == c; });
    if (it == idle.end()) return;
    std::unique_ptr<Conn> gone = std::move(*it);
    idle.erase(it);
    close_conn(std::move(gone));
  }

  // --- deadlines: at most one live heap entry per slot, re-armed lazily ---

  void arm(Slot& s, Clock::time_point when) {
    s.armed = true;
    s.fired = false;
    s.deadline = when;
    if (!s.in_heap || s.heap_when > when) {
      timers.push({when, &s});
      s.in_heap = true;
      s.heap_when = when;
    }
  }

  // The point's lag ticks, when this loop hosts them (the session's first
  // loop does): checked whenever the loop is about to wait, so a loop that is
  // reading only wakes for a tick when nothing else woke it in time.
  bool hosts_ticks = false;
  uint64_t ticks_generation = UINT64_MAX;
  std::shared_ptr<LagTicks> ticks;

  std::optional<Clock::time_point> tick_due() {
    if (!hosts_ticks) return std::nullopt;
    if (const uint64_t g = metered_generation(); g != ticks_generation) {
      ticks_generation = g;
      if (ticks) ticks->release();
      ticks = metered();
      if (ticks) ticks->hold();
    }
    if (!ticks || ticks->stopped()) return std::nullopt;
    return ticks->poll(Clock::now());
  }

  void drop_ticks() {
    if (ticks) ticks->release();
    ticks.reset();
  }

  // Waits for readiness until the next deadline or tick, to the nanosecond.
  int wait(std::vector<epoll_event>& events) {
    const int max = static_cast<int>(events.size());
    if (!runq.empty() || !deferred.empty()) return epoll_wait(ep, events.data(), max, 0);
    std::optional<Clock::time_point> by = tick_due();
    if (!timers.empty() && (!by || timers.top().when < *by)) by = timers.top().when;
    if (!by) return epoll_wait(ep, events.data(), max, -1);
    const auto left = std::max<Clock::duration>(*by - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int n = epoll_pwait2(ep, events.data(), max, &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    // Kernels before 5.11: milliseconds, rounded up so no deadline fires early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return epoll_wait(ep, events.data(), max, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  }

  void expire_timers() {
    if (timers.empty()) return;
    const Clock::time_point now = Clock::now();
    while (!timers.empty() && timers.top().when <= now) {
      TimerEntry e = timers.top();
      timers.pop();
      Slot& s = *e.slot;
      if (!s.in_heap || e.when != s.heap_when) continue;  // superseded by an earlier entry
      s.in_heap = false;
      if (!s.armed) continue;
      if (s.deadline > now) {
        arm(s, s.deadline);
        continue;
      }
      guarded(s, [&] { fire(s); });
    }
  }

  // The deadline passed while the slot waited: it ends the wait at once and
  // the connection is not kept.
  void fire(Slot& s) {
    s.fired = true;
    s.armed = false;
    switch (s.phase) {
      case Phase::connecting:
      case Phase::handshake:
      case Phase::writing:
      case Phase::head:
        open_timeout(s);
        break;
      case Phase::stream:
        s.timed_out = true;
        finish_stream(s);
        break;
      case Phase::error_body:
        finish_error_body(s);
        break;
      case Phase::draining:
        client.count_connection_end(ConnectionEnd::unended);
        end_drain(s, /*clean=*/false);
        break;
      case Phase::waiting:
        s.phase = Phase::idle;
        start(s);
        break;
      case Phase::idle:
        break;
    }
  }

  // --- one request ---

  void begin(Slot& s) {
    if (!s.one_shot && !s.feed->next(s.job)) {
      s.ended = true;
      --active;
      return;
    }
    if (s.job.not_before > Clock::now()) {
      s.phase = Phase::waiting;
      arm(s, s.job.not_before);
      return;
    }
    start(s);
  }

  void start(Slot& s) {
    s.fired = false;
    s.feed->started(s.job);
    using namespace std::chrono_literals;
    if (s.job.url != s.url_text) {
      s.url_text = std::string(s.job.url);
      std::optional<Url> u = parse_url(s.job.url);
      s.endpoint.reset();
      if (u) s.endpoint = addresses_of(*u);
      if (s.endpoint) {
        s.url = *u;
        s.key = pool_key(s.url);
      }
    }
    // A request its caller wrote counts from that write, however long it then
    // waited for this loop.
    const Clock::time_point start = s.staged.fired ? s.staged.sent_at : Clock::now();
    s.job.sent_at = start;
    s.job.sent_by_caller = s.staged.fired;
    Clock::duration limit =
        std::clamp<Clock::duration>(s.job.limit, Clock::duration::zero(), std::chrono::hours(24 * 365 * 100));
    s.job.limit = limit;
    Clock::duration first = limit;
    if (s.job.budget && *s.job.budget < limit)
      first = std::min(first, std::max(*s.job.budget, Clock::duration::zero()) + 500ms);
    s.d1 = start + first;
    s.os_error.reset();
    s.local_shortage = false;
    s.clean_end = false;
    s.resumed = false;
    s.tally = StreamTally{};
    s.tally.answer = s.job.answer;
    s.timing = StreamTiming{};
    s.wake_reads = 0;
    s.timing.start = start;
    s.timing.last_activity_at = start;
    s.gathered.clear();
    s.line_buffer.clear();
    s.piece_reads = 0;
    s.timed_out = s.stream_error = false;
    s.tried = 0;
    if (!s.endpoint) {
      s.staged = Staged{};
      RequestSample failed;
      failed.failure_reason = RequestFailureReason::connection_failed;
      complete(s, std::move(failed));
      return;
    }
    arm(s, s.d1);
    if (s.staged.fd >= 0) {
      adopt_staged(s);
      return;
    }
    attempt(s, /*pooled=*/!s.job.spare);
  }

  // Goes on from what the caller wrote on the staged connection.
  void adopt_staged(Slot& s) {
    s.first_attempt = true;
    s.clean_end = false;
    s.reused = true;
    s.received = 0;
    s.written = s.staged.written;
    s.head_out = std::move(s.staged.head);
    const bool write_failed = s.staged.write_failed;
    s.conn = new_conn(std::exchange(s.staged.fd, -1), s.key);
    s.staged = Staged{};
    s.conn->owner = &s;
    // As a pooled connection found closed: the request goes once more on a fresh one.
    if (write_failed || !watch(*s.conn)) {
      open_failed(s, /*reused_failed=*/true);
      return;
    }
    s.conn->writable = true;
    write_request(s);
  }

  std::unique_ptr<Conn> take_idle(const std::string& key, bool secure) {
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->key == key) {
        std::unique_ptr<Conn> c = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        return c;
      }
    }
    std::unique_ptr<TlsTransport> tls = secure ? client.take_idle_tls(key) : nullptr;
    const int fd = tls ? tls->fd() : secure ? -1 : client.take_idle_socket(key);
    if (fd < 0) return nullptr;
    std::unique_ptr<Conn> c = new_conn(fd, key);
    c->tls = std::move(tls);
    if (!watch(*c)) {
      close_conn(std::move(c));
      return nullptr;
    }
    c->writable = true;
    return c;
  }

  bool watch(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    return epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  }

  void attempt(Slot& s, bool pooled) {
    s.first_attempt = pooled;
    s.clean_end = false;
    s.reused = false;
    s.received = 0;
    s.written = 0;
    if (pooled) s.conn = take_idle(s.key, s.url.tls);
    if (s.conn) {
      s.reused = true;
      s.conn->head_done = false;
      s.conn->owner = &s;
      write_request(s);
      return;
    }
    open_socket(s);
  }

  // A fresh connection to the address tried first (the one that last
  // accepted), or to the next one after a refusal.
  void open_socket(Slot& s) {
    const Addresses& a = *s.endpoint;
    const Endpoint& e = a.list[(a.preferred.load(std::memory_order_relaxed) + s.tried) % a.list.size()];
    const int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      note_os_error(s, errno);
      open_failed(s, false);
      return;
    }
    s.conn = new_conn(fd, s.key);
    Conn& c = *s.conn;
    c.owner = &s;
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
    const int err = r == 0 ? 0 : errno;
    if (r != 0 && err != EINPROGRESS) {
      connect_failed(s, err);
      return;
    }
    if (!watch(c)) {
      note_os_error(s, errno);
      open_failed(s, false);
      return;
    }
    if (r == 0) {
      connected(s);
      return;
    }
    s.phase = Phase::connecting;
  }

  // A name with several addresses (localhost: ::1 and 127.0.0.1) is tried
  // address by address.
  void connect_failed(Slot& s, int err) {
    if (s.tried + 1 < s.endpoint->list.size()) {
      ++s.tried;
      close_conn(std::move(s.conn));
      open_socket(s);
      return;
    }
    note_os_error(s, err);
    open_failed(s, false);
  }

  void connected(Slot& s) {
    if (s.tried > 0) {
      Addresses& a = *s.endpoint;
      a.preferred.store((a.preferred.load(std::memory_order_relaxed) + s.tried) % a.list.size(),
                        std::memory_order_relaxed);
      s.tried = 0;
    }
    const int one = 1;
    ::setsockopt(s.conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client.count_connection_opened();
    s.conn->writable = true;
    if (s.url.tls) {
      s.conn->tls = TlsTransport::create(client.tls_context(), s.conn->fd, s.url.host);
      if (!s.conn->tls) {
        s.conn->fd = -1;  // closed by the failed create
        open_failed(s, false);
        return;
      }
      s.phase = Phase::handshake;
      handshake(s);
      return;
    }
    ready(s);
  }

  // The TLS handshake, one step per readiness it asked for.
  void handshake(Slot& s) {
    Conn& c = *s.conn;
    switch (c.tls->handshake()) {
      case Io::ok:
        ready(s);
        return;
      case Io::want_read:
        c.readable = false;
        return;
      case Io::want_write:
        c.writable = false;
        return;
      case Io::closed:
      case Io::failed:
        open_failed(s, false);
        return;
    }
  }

  // A connection that can carry the request: it goes out, or a spare is kept.
  void ready(Slot& s) {
    if (s.job.spare) {
      keep(std::move(s.conn));
      complete(s, RequestSample{});
      return;
    }
    write_request(s);
  }

  void advance(Slot& s) {
    switch (s.phase) {
      case Phase::connecting: {
        if (!s.conn->writable) return;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
          connect_failed(s, err);
          return;
        }
        connected(s);
        return;
      }
      case Phase::handshake:
        if (s.conn->readable || s.conn->writable) handshake(s);
        return;
      case Phase::writing:
        if (s.conn->writable) write_request(s);
        return;
      case Phase::head:
        if (s.conn->readable) read_head(s);
        return;
      case Phase::stream:
        if (s.conn->readable) {
          s.resumed = true;
          read_stream(s);
        }
        return;
      case Phase::error_body:
        if (s.conn->readable) {
          s.resumed = true;
          read_error_body(s);
        }
        return;
      case Phase::draining:
        if (s.conn->readable) drain(s);
        return;
      case Phase::waiting:
      case Phase::idle:
        return;
    }
  }

  // Writes from `iov` as sendmsg(2) does (errno EAGAIN when the socket takes
  // nothing now), through the TLS session when there is one.
  static ssize_t send(Conn& c, iovec* iov, int n_iov) {
    if (c.tls) {
      size_t put = 0;
      const Io r = c.tls->write(iov, n_iov, put);
      if (r == Io::ok) return static_cast<ssize_t>(put);
      errno = r == Io::want_read || r == Io::want_write ? EAGAIN : EIO;
      return -1;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n_iov);
    return ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void write_request(Slot& s) {
    Conn& c = *s.conn;
    if (s.written == 0) build_request_head(s.head_out, HttpExchange::Method::post, s.url, s.job.body.size(), client);
    const size_t total = s.head_out.size() + s.job.body.size();
    while (s.written < total) {
      iovec iov[2];
      int n_iov = 0;
      if (s.written < s.head_out.size()) {
        iov[n_iov++] = {s.head_out.data() + s.written, s.head_out.size() - s.written};
        iov[n_iov++] = {const_cast<char*>(s.job.body.data()), s.job.body.size()};
      } else {
        const size_t at = s.written - s.head_out.size();
        iov[n_iov++] = {const_cast<char*>(s.job.body.data()) + at, s.job.body.size() - at};
      }
      const ssize_t n = send(c, iov, n_iov);
      if (n >= 0) {
        s.written += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.writable = false;
        s.phase = Phase::writing;
        return;
      }
      // A pooled connection the engine had closed: not its failure, so the
      // request is tried once more on a fresh one.
      open_failed(s, s.reused);
      return;
    }
    s.phase = Phase::head;
    s.parser.emplace();
    s.parser->body_limit(boost::none);
    s.parser->header_limit(kResponseHeaderLimit);
    c.head_done = false;
    read_head(s);
  }

  // Beast reads the head only (it is not eager): the body's framing is decoded
  // by hand, in place.
  void read_head(Slot& s) {
    Conn& c = *s.conn;
    auto& parser = *s.parser;
    for (;;) {
      if (c.pending() > 0) {
        boost::system::error_code pe;
        const size_t n = parser.put(asio::buffer(c.in.get() + c.begin, c.pending()), pe);
        c.begin += n;
        if (pe && pe != http::error::need_more) return open_failed(s, false);
        if (parser.is_header_done()) break;
        if (n > 0 && c.pending() > 0) continue;
      }
      auto [at, room] = c.space();
      if (room == 0) return open_failed(s, false);
      if (!c.can_read()) return;
      bool drained = false;
      const ssize_t n = c.receive(at, room, drained);
      if (n > 0) {
        c.end += static_cast<size_t>(n);
        s.received += static_cast<size_t>(n);
        if (drained && !c.hung_up) c.readable = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.readable = false;
        return;
      }
      // The end of a pooled connection before any byte of the answer is the
      // engine having closed it while idle: retried once on a fresh one.
      return open_failed(s, s.reused && s.received == 0);
    }
    s.status = static_cast<uint16_t>(parser.get().result_int());
    c.keep_alive = parser.keep_alive();
    c.body.reset_from(parser);
    c.head_done = true;
    s.parser.reset();
    s.resumed = false;
    if (s.status < 200 || s.status > 299) {
      s.phase = Phase::error_body;
      read_error_body(s);
      return;
    }
    // One gap per piece after the first: reserving the budget spares the
    // regrowth while pieces arrive (bounded: the peer may exceed it).
    s.timing.itl_ms.reserve(std::min<uint32_t>(s.job.max_tokens, 1u << 16));
    s.line_buffer.reserve(1024);
    s.phase = Phase::stream;
    read_stream(s);
  }

  void open_failed(Slot& s, bool reused_failed) {
    if (reused_failed && s.first_attempt) {
      // After an engine restart every idle pooled connection is dead: the retry
      // opens a fresh one rather than taking the next.
      close_conn(std::move(s.conn));
      s.parser.reset();
      attempt(s, /*pooled=*/false);
      return;
    }
    RequestSample failed;
    failed.failure_reason = RequestFailureReason::connection_failed;
    failed.os_error = std::move(s.os_error);
    failed.local_shortage = s.local_shortage;
    complete(s, std::move(failed));
  }

  void open_timeout(Slot& s) {
    RequestSample late;
    late.failure_reason = RequestFailureReason::first_token_timeout;
    late.no_first_token = true;
    late.timed_out = true;
    complete(s, std::move(late));
  }

  // The next piece of the decoded body, or `wait` until the socket is readable.
  Read read_body(Slot& s, std::string_view& bytes) {
    Conn& c = *s.conn;
    for (;;) {
      const char* piece = nullptr;
      size_t size = 0;
      switch (c.body.next_piece(c.in.get(), c.begin, c.end, piece, size)) {
        case BodyDecoder::Piece::error:
          return Read::error;
        case BodyDecoder::Piece::end:
          s.clean_end = c.keep_alive;
          return Read::end;
        case BodyDecoder::Piece::data:
          bytes = std::string_view(piece, size);
          return Read::data;
        case BodyDecoder::Piece::more:
          break;
      }
      auto [at, room] = c.space();
      if (room == 0) return Read::error;
      if (!c.can_read()) return Read::wait;
      if (s.phase == Phase::stream && s.wake_reads >= kReadsPerWake) return Read::yield;
      bool drained = false;
      const ssize_t n = c.receive(at, room, drained);
      if (n > 0) {
        ++s.wake_reads;
        c.end += static_cast<size_t>(n);
        if (drained && !c.hung_up) c.readable = false;
        continue;
      }
      if (n == 0) {
        if (c.body.end_of_input() == BodyDecoder::Step::error) return Read::error;
        s.clean_end = false;  // the peer closed; nothing to reuse
        return Read::end;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readable = false;
        return Read::wait;
      }
      return Read::error;
    }
  }

  void read_stream(Slot& s) {
    for (;;) {
      if (!s.resumed) {
        const Clock::time_point deadline = s.timing.first_token_at ? s.timing.last_activity_at + s.job.limit : s.d1;
        if (Clock::now() >= deadline) {
          s.timed_out = true;
          break;
        }
        s.deadline = deadline;
      }
      std::string_view piece;
      const Read r = read_body(s, piece);
      if (r == Read::wait) return;
      if (r == Read::yield) {
        if (!s.deferred) {
          s.deferred = true;
          deferred.push_back(&s);
        }
        return;
      }
      s.resumed = false;
      if (r == Read::end) break;
      if (r == Read::error) {
        s.stream_error = true;
        break;
      }
      if (s.job.tap != nullptr) s.job.tap->on_piece(s.job.tap->context, piece);
      const uint32_t pieces_before = s.tally.content_chunks;
      scan_lines(s.line_buffer, piece, s.tally, s.timing);
      if (s.tally.content_chunks != pieces_before) ++s.piece_reads;
      if (s.tally.done) break;
    }
    finish_stream(s);
  }

  void finish_stream(Slot& s) {
    RequestSample sample =
        sample_from_stream(s.tally, std::move(s.timing), s.job.max_tokens, s.timed_out, s.stream_error);
    sample.piece_reads = s.piece_reads;
    complete(s, std::move(sample));
  }

  void read_error_body(Slot& s) {
    for (;;) {
      if (s.gathered.size() >= kErrorBodyLimit) break;
      if (!s.resumed && Clock::now() >= s.d1) break;
      std::string_view piece;
      const Read r = read_body(s, piece);
      if (r == Read::wait) return;
      s.resumed = false;
      if (r != Read::data) break;
      s.gathered.append(piece.substr(0, kErrorBodyLimit - s.gathered.size()));
    }
    finish_error_body(s);
  }

  void finish_error_body(Slot& s) {
    RequestSample sample;
    sample.http_status = s.status;
    sample.error_body = utf8_lossy(s.gathered);
    sample.failure_reason = RequestFailureReason::http_error;
    complete(s, std::move(sample));
  }

  // The request has its sample. Its connection goes back to this loop's idle
  // list only once its message has ended cleanly with keep-alive and nothing
  // unread; a stream read to "[DONE]" whose message end has not arrived yet
  // (servers that write the chunked terminator on its own) is drained first,
  // after the sample, so its pieces' times are untouched.
  void complete(Slot& s, RequestSample sample) {
    s.armed = false;
    s.phase = Phase::idle;
    s.parser.reset();
    bool drain_first = false;
    if (s.conn) {
      Conn& c = *s.conn;
      if (!s.clean_end && c.head_done) {
        size_t used = 0, out = 0;
        if (c.pending() > 0) c.body.decode(c.in.get() + c.begin, c.pending(), used, out);
        c.begin += used;
        s.clean_end = c.body.done() && c.keep_alive;
      }
      drain_first = !s.clean_end && !s.fired && c.head_done && c.keep_alive && s.tally.done && !s.stream_error &&
                    !s.timed_out && !c.body.done() && client.waits_for_message_end();
      if (!drain_first) settle(s);
    }
    s.told = true;
    s.feed->finished(s.job, std::move(sample));
    // Nothing of a one-shot request's job or feed may be touched from here on.
    if (drain_first) {
      s.phase = Phase::draining;
      s.drained = 0;
      arm(s, Clock::now() + kMessageEndGrace);
      drain(s);
      return;
    }
    next_request(s);
  }

  // Keeps or closes the connection of a request that is over, counting what
  // made a connection unusable for the next request.
  void settle(Slot& s) {
    Conn& c = *s.conn;
    if (s.clean_end && c.pending() == 0 && !s.fired) {
      keep(std::move(s.conn));
      return;
    }
    if (c.head_done && !c.keep_alive) client.count_connection_end(ConnectionEnd::close_asked);
    close_conn(std::move(s.conn));
  }

  // Reads what is left of the message after the sample was taken, within the
  // grace armed by complete().
  void drain(Slot& s) {
    for (;;) {
      std::string_view piece;
      const Read r = read_body(s, piece);
      if (r == Read::wait) return;
      if (r == Read::data) {
        s.drained += piece.size();
        if (s.drained <= kDrainLimit) continue;
      }
      if (r != Read::end) client.count_connection_end(ConnectionEnd::unended);
      end_drain(s, r == Read::end);
      return;
    }
  }

  void end_drain(Slot& s, bool ended) {
    s.armed = false;
    s.phase = Phase::idle;
    if (!ended) s.clean_end = false;
    settle(s);
    next_request(s);
  }

  void next_request(Slot& s) {
    if (s.one_shot) {
      s.ended = true;
      --active;
      free_slots.push_back(&s);
    } else {
      runq.push_back(&s);
    }
  }
};

void resolve_ahead(std::string_view url) {
  if (std::optional<Url> u = parse_url(url)) addresses_of(*u);
}

Session::Session(HttpClient& client, size_t workers_hint, Pool pool)
    : shared_(std::make_shared<Shared>(client, pool)) {
  const size_t n = loop_count(workers_hint);
  for (size_t i = 0; i < n; ++i) shared_->loops.push_back(std::make_unique<Shared::Loop>(*shared_));
  shared_->loops.front()->hosts_ticks = true;
  shared_->running = n;
  for (auto& loop : shared_->loops) {
    loop->thread = std::thread([shared = shared_, l = loop.get()] {
      l->run();
      if (--shared->running == 0) shared->done.try_send(boost::system::error_code{});
    });
  }
}

Session::~Session() {
  if (!shared_->finished) {
    for (auto& loop : shared_->loops) loop->post(nullptr, /*seal=*/true);
  }
  for (auto& loop : shared_->loops)
    if (loop->thread.joinable()) loop->thread.join();
}

void Session::add_worker(StreamFeed& feed) {
  auto& loops = shared_->loops;
  loops[shared_->next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->post(std::make_unique<Slot>(feed),
                                                                                        /*seal=*/false);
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
  auto& loops = shared_->loops;
  loops[shared_->next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->post_send(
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
  for (auto& loop : shared->loops) loop->post(nullptr, /*seal=*/true);
  co_await shared->done.async_receive(asio::as_tuple(asio::use_awaitable));
  for (auto& loop : shared->loops)
    if (loop->thread.joinable()) loop->thread.join();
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
