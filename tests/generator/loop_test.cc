// The loop and the connection around the request state machine, with fakes of
// the transport seam: a connection whose peer never runs dry (its transport
// always has more) shares one loop with one whose answer arrives while the
// first is being read, and the second is read within a turn or two; a
// transport's handshake runs before any byte of the request goes out.
#include "generator/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "generator/connection.h"
#include "generator/exchange.h"
#include "generator/transport.h"

namespace corvel::reactor {
namespace {

using namespace std::chrono_literals;

// A streamed answer whose one endless chunk never ends: every read returns
// data (the head and the chunk's size first), up to `limit` reads.
class Flood final : public Transport {
 public:
  Flood(int fd, std::function<void(int)> on_read) : fd_(fd), on_read_(std::move(on_read)) {}
  Io handshake() override { return Io::ok; }
  Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) override {
    arrived.reset();
    if (++reads_ > kLimit) return Io::want_read;
    on_read_(reads_);
    const std::string_view head = reads_ == 1 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n" : "";
    got = std::min<size_t>(len, 4096);
    std::memcpy(buf, head.data(), head.size());
    std::memset(static_cast<char*>(buf) + head.size(), 'x', got - head.size());
    return Io::ok;
  }
  bool short_read_drains() const override { return false; }  // a record layer's answer: always more
  Io write(const void*, size_t len, size_t& put) override {
    put = len;
    return Io::ok;
  }
  std::string error() const override { return {}; }
  int fd() const override { return fd_; }
  int release() override { return -1; }

  static constexpr int kLimit = 100000;

 private:
  int fd_;
  int reads_ = 0;
  std::function<void(int)> on_read_;
};

// One request on one connection, pumped on every readiness and renewal.
struct Reader final : Task {
  Reader(Loop& l, std::unique_ptr<Conn> c) : loop(l), conn(std::move(c)) {
    conn->owner = this;
    conn->shaken = true;
    conn->writable = true;
    x.begin({.max_tokens = 1, .limit = 10s}, Clock::now());
    x.begin_attempt(false);
  }
  void run() override { pump(); }
  void ready(Conn&) override { pump(); }
  void go_on(Conn&) override { pump(); }
  void expired(Clock::time_point) override {}
  void pump() {
    reads_this_turn = 0;
    const Conn::Pumped p = conn->pump(x, out, &loop.reads());
    if (p.yielded) loop.defer(*this, *conn);
    if (p.step == Exchange::Step::sampled) done = true;
  }
  Loop& loop;
  std::unique_ptr<Conn> conn;
  Exchange x;
  Outgoing out;
  bool done = false;
  int reads_this_turn = 0;
};

struct Until final : Loop::Host {
  std::function<bool()> over_when;
  std::function<void()> on_posted = [] {};
  size_t going = 0;
  void take_posted() override { on_posted(); }
  bool over() override { return over_when(); }
  size_t requests() const override { return going; }
};

// A loop of its own client, as each of a session's loops is.
struct OwnLoop {
  boost::asio::io_context ioc;
  std::shared_ptr<HttpClient> client = HttpClient::create(ioc.get_executor()).value();
  Loop::Shortfall failed;
  std::unique_ptr<Loop> loop = Loop::open(*client, ConnPool::Policy::loop, failed);
};

TEST(Loop, AConnectionThatNeverRunsDryDoesNotStarveTheOthers) {
  OwnLoop own;
  ASSERT_TRUE(own.loop) << own.failed.code.message();
  std::unique_ptr<Loop>& loop = own.loop;
  int flood_pair[2], quiet_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, flood_pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, quiet_pair), 0);

  // The quiet connection's whole answer arrives at the flood's 10th read.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 73\r\n\r\n"
      "data: {\"choices\":[{\"text\":\"a\",\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
  int flood_reads = 0, longest_turn = 0;
  Reader* flood = nullptr;
  auto on_flood_read = [&](int n) {
    flood_reads = n;
    longest_turn = std::max(longest_turn, ++flood->reads_this_turn);
    if (n == 10) {
      EXPECT_EQ(::write(quiet_pair[1], answer.data(), answer.size()), ssize_t(answer.size()));
    }
  };
  auto flood_conn = loop->conns().make(std::make_unique<Flood>(flood_pair[0], on_flood_read), "flood");
  auto quiet_conn = loop->conns().make(plain_transport(quiet_pair[0]), "quiet");
  ASSERT_TRUE(loop->conns().watch(*flood_conn) && loop->conns().watch(*quiet_conn));
  flood_conn->readable = true;
  Reader flooded(*loop, std::move(flood_conn)), quiet(*loop, std::move(quiet_conn));
  flood = &flooded;
  loop->queue(flooded);
  loop->queue(quiet);
  Until host;
  host.over_when = [&] { return quiet.done || flood_reads >= Flood::kLimit; };
  loop->run(host);

  ASSERT_TRUE(quiet.done);
  EXPECT_LT(flood_reads, 100) << "the quiet answer waited for the flood";
  EXPECT_LE(longest_turn, static_cast<int>(kReadsPerWake));
  EXPECT_TRUE(quiet.x.take_sample().ok);
  EXPECT_FALSE(flooded.done);
  for (int fd : {flood_pair[1], quiet_pair[1]}) ::close(fd);
}

// A transport whose opening takes a write, then a read, then is done; it
// records what went out after it and gives one scripted answer.
class Opening final : public Transport {
 public:
  std::vector<Io> steps = {Io::want_write, Io::want_read, Io::ok};
  size_t step = 0;
  std::string sent;
  std::string answer;
  Io handshake() override { return steps[std::min(step++, steps.size() - 1)]; }
  Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) override {
    arrived.reset();
    if (answer.empty()) return Io::want_read;
    got = std::min(len, answer.size());
    std::memcpy(buf, answer.data(), got);
    answer.erase(0, got);
    return Io::ok;
  }
  Io write(const void* buf, size_t len, size_t& put) override {
    EXPECT_GE(step, steps.size()) << "a byte of the request went out before the handshake was done";
    sent.append(static_cast<const char*>(buf), len);
    put = len;
    return Io::ok;
  }
  std::string error() const override { return {}; }
  int fd() const override { return -1; }
  int release() override { return -1; }
};

// The connection runs the transport's opening first, waiting for the readiness
// each step asks for, and only then writes the request and reads its answer.
TEST(Connection, TheHandshakeComesBeforeTheRequestAndWaitsForWhatItWants) {
  Conn c;
  auto owned = std::make_unique<Opening>();
  Opening& t = *owned;
  c.io = std::move(owned);
  c.writable = true;
  Exchange x;
  x.begin({.max_tokens = 1, .limit = 10s}, Clock::now());
  x.begin_attempt(false);
  Outgoing out{.head = "POST / HTTP/1.1\r\n\r\n", .body = "{}"};

  EXPECT_EQ(c.pump(x, out).step, Exchange::Step::more);  // wants to write first
  EXPECT_FALSE(c.writable);
  EXPECT_FALSE(c.shaken);
  c.writable = true;  // the socket's edge
  EXPECT_EQ(c.pump(x, out).step, Exchange::Step::more);  // then to read
  EXPECT_FALSE(c.readable);
  EXPECT_TRUE(t.sent.empty());
  t.answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 73\r\n\r\n"
      "data: {\"choices\":[{\"text\":\"a\",\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
  c.readable = true;
  EXPECT_EQ(c.pump(x, out).step, Exchange::Step::sampled);
  EXPECT_TRUE(c.shaken);
  EXPECT_EQ(t.sent, "POST / HTTP/1.1\r\n\r\n{}");
  EXPECT_TRUE(x.take_sample().ok);
  EXPECT_EQ(x.end(), Exchange::End::keep);

  Conn failing;  // a handshake that fails is the request's connection failure
  auto refused = std::make_unique<Opening>();
  refused->steps = {Io::failed};
  failing.io = std::move(refused);
  failing.writable = true;
  Exchange y;
  y.begin({.max_tokens = 1, .limit = 10s}, Clock::now());
  y.begin_attempt(false);
  EXPECT_EQ(failing.pump(y, out).step, Exchange::Step::sampled);
  EXPECT_EQ(y.take_sample().failure_reason, RequestFailureReason::connection_failed);
}

// A socket's bytes, stamped on arrival as the kernel would (or not at all).
class Stamping final : public Transport {
 public:
  Stamping(int fd, bool stamped) : fd_(fd), stamped_(stamped) {}
  ~Stamping() override { ::close(fd_); }
  Io handshake() override { return Io::ok; }
  Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) override {
    arrived.reset();
    const ssize_t r = ::recv(fd_, buf, len, 0);
    if (r < 0) return errno == EAGAIN ? Io::want_read : Io::failed;
    if (r == 0) return Io::closed;
    got = static_cast<size_t>(r);
    if (stamped_) arrived = Clock::now();
    return Io::ok;
  }
  Io write(const void*, size_t len, size_t& put) override {
    put = len;
    return Io::ok;
  }
  std::string error() const override { return {}; }
  int fd() const override { return fd_; }
  int release() override { return std::exchange(fd_, -1); }

 private:
  int fd_;
  bool stamped_;
};

// A stream whose pieces come a few milliseconds apart, `per_write` at a time,
// read by a loop running `going` requests, after one that took `ended` (or,
// with none ended, after the latest went out `went_ago`; zero: none): how
// often the loop paused to let a burst gather.
struct GatherCase {
  const char* name;
  bool stamped;
  size_t going;
  Clock::duration ended, went_ago;
  int per_write;
  bool pauses;
};

TEST(Loop, LetsABurstGatherOnlyWhileManyStampedStreamsComeOnePieceAtATime) {
  const GatherCase cases[] = {
      {"many stamped streams", true, 100, 1s, 0s, 1, true},
      {"none ended, the latest went long ago", true, 100, 0s, 10s, 1, true},
      {"few streams", true, kGatherRequests, 1s, 0s, 1, false},
      {"pieces without a stamp", false, 100, 1s, 0s, 1, false},
      {"nothing went out or ended", true, 100, 0s, 0s, 1, false},
      {"two pieces of a stream per read", true, 100, 1s, 0s, 2, false},
  };
  constexpr int kWrites = 24;
  for (const GatherCase& c : cases) {
    SCOPED_TRACE(c.name);
    OwnLoop own;
    ASSERT_TRUE(own.loop) << own.failed.code.message();
    std::unique_ptr<Loop>& loop = own.loop;
    loop->gather_for(200us);
    if (c.ended > 0s) loop->request_took(c.ended);
    if (c.went_ago > 0s) loop->request_went(Clock::now() - c.went_ago);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto conn = loop->conns().make(std::make_unique<Stamping>(pair[0], c.stamped), "engine");
    ASSERT_TRUE(loop->conns().watch(*conn));
    Reader reader(*loop, std::move(conn));
    loop->queue(reader);
    std::thread engine([&] {
      const std::string piece = "data: {\"choices\":[{\"text\":\"a\"}]}\n\n";
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      for (int w = 0; w < kWrites; ++w) {
        std::string bytes = w == 0 ? head : "";
        for (int i = 0; i < c.per_write; ++i) bytes += piece;
        if (w + 1 == kWrites) bytes += "data: {\"choices\":[{\"text\":\"a\",\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
        EXPECT_EQ(::write(pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::this_thread::sleep_for(3ms);
      }
    });
    Until host;
    host.going = c.going;
    host.over_when = [&] { return reader.done; };
    loop->run(host);
    engine.join();
    ::close(pair[1]);
    EXPECT_TRUE(reader.x.take_sample().ok);
    if (c.pauses) {
      EXPECT_GT(loop->gathered(), 0u);
    } else if (c.per_write > 1) {
      EXPECT_LT(loop->gathered(), kWrites / 2u) << "went on pausing while reads merged a stream's pieces";
    } else {
      EXPECT_EQ(loop->gathered(), 0u);
    }
  }
}

// A pause to let a burst gather ends at once for work posted to the loop and
// at its next deadline, however long the pause may be.
TEST(Loop, APauseToGatherEndsForPostedWorkAndDeadlines) {
  struct Deadline final : Task {
    void run() override {}
    void ready(Conn&) override {}
    void go_on(Conn&) override {}
    void expired(Clock::time_point) override { fired = true; }
    bool fired = false;
  };
  OwnLoop own;
  ASSERT_TRUE(own.loop) << own.failed.code.message();
  std::unique_ptr<Loop>& loop = own.loop;
  loop->gather_for(60s);
  loop->request_took(1000h);
  loop->reads().stamped = 1;  // as after a read with the kernel's stamp
  Deadline deadline;
  int posts = 0;
  bool fired_before_second_post = false;
  Until host;
  host.going = 100;
  // Each post is a thin wake, so the loop pauses after it: after the first
  // until the second post (50 ms on), after the second until the deadline.
  host.on_posted = [&] {
    if (++posts == 1) loop->arm(deadline, Clock::now() + 500ms);
    if (posts == 2) fired_before_second_post = deadline.fired;
  };
  host.over_when = [&] { return deadline.fired; };
  const Clock::time_point start = Clock::now();
  loop->wake();
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    loop->wake();
  });
  loop->run(host);
  poster.join();
  EXPECT_EQ(posts, 2);
  EXPECT_FALSE(fired_before_second_post) << "the post waited for the pause to end";
  EXPECT_EQ(loop->gathered(), 2u);
  EXPECT_LT(Clock::now() - start, 30s) << "a pause outlasted its loop's deadline";
}

// A connection whose message ended is kept for the next request only when
// nothing else came on it: the peer's end or bytes nobody asked for may come
// in the same edge as the message's end, and no later readiness would tell.
TEST(ConnPool, KeepsOnlyAConnectionNothingMoreCameOn) {
  struct Case {
    const char* name;
    bool peer_ended, extra_bytes;
    bool kept;
  };
  const Case cases[] = {
      {"nothing more", false, false, true},
      {"the peer's end in the same edge", true, false, false},
      {"bytes after the message", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnLoop own;
    ASSERT_TRUE(own.loop) << own.failed.code.message();
    std::unique_ptr<Loop>& loop = own.loop;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto conn = loop->conns().make(plain_transport(pair[0]), "engine");
    ASSERT_TRUE(loop->conns().watch(*conn));
    if (c.extra_bytes) {
      ASSERT_EQ(::write(pair[1], "x", 1), 1);
      conn->readable = true;  // the edge that brought them is not drained
    }
    if (c.peer_ended) {
      ::shutdown(pair[1], SHUT_WR);
      conn->readable = conn->hung_up = true;  // as the loop marks EPOLLRDHUP
    }
    loop->conns().keep(std::move(conn));
    EXPECT_EQ(loop->conns().take_idle("engine") != nullptr, c.kept);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace corvel::reactor
