// The event loop's fairness, with the transport seam's fake: a connection whose
// peer never runs dry (its transport always has more) shares one loop with a
// connection whose answer arrives while the first is being read. The second
// is read within a turn or two, and the first never takes more than its
// receives per wake at a time.
#include "generator/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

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
    const Conn::Pumped p = conn->pump(x, out);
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
  void take_posted() override {}
  bool over() override { return over_when(); }
};

TEST(Loop, AConnectionThatNeverRunsDryDoesNotStarveTheOthers) {
  boost::asio::io_context ioc;
  std::shared_ptr<HttpClient> client = HttpClient::create(ioc.get_executor()).value();
  Loop::Shortfall failed;
  std::unique_ptr<Loop> loop = Loop::open(*client, ConnPool::Policy::loop, failed);
  ASSERT_TRUE(loop) << failed.code.message();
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
    if (n == 10) EXPECT_EQ(::write(quiet_pair[1], answer.data(), answer.size()), ssize_t(answer.size()));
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

}  // namespace
}  // namespace corvel::reactor
