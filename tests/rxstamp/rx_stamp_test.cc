// The kernel receive stamp over loopback TCP: it tells when the bytes arrived,
// not when they were read; a read of several segments takes the newest one's;
// a socket that did not ask for stamps, the end of the stream and an empty
// non-blocking socket give none.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "generator/rx_stamp.h"

namespace corvel::rx_stamp {
namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair: `out` writes, `in` reads.
struct Pair {
  int out = -1, in = -1;
  Pair() {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(ls, 1), 0);
    EXPECT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
    out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each send its own segment, never held back for an ACK.
    const int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    in = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    close(ls);
  }
  ~Pair() {
    if (out >= 0) close(out);
    close(in);
  }
  Clock::time_point send_text(const std::string& s) const {
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(send(out, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return before;
  }
};

// The kernel switches stamping on a moment after the first socket of the
// system asks for it (and off when the last one closes): until then a read
// comes without a stamp. Enables `p` and waits, boundedly, for a stamped read.
bool enable_and_settle(const Pair& p) {
  if (!enable(p.in)) return false;
  char b;
  for (int i = 0; i < 200; ++i) {
    p.send_text("x");
    if (receive(p.in, &b, 1).arrived) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(RxStamp, TellsWhenTheBytesArrivedNotWhenTheyWereRead) {
  Pair p;
  ASSERT_TRUE(enable_and_settle(p));
  const Clock::time_point sent = p.send_text("data: one\n\n");
  // The reader is busy elsewhere. Long beside the margin below: on a loaded
  // machine the kernel may take a while to deliver even a loopback segment.
  std::this_thread::sleep_for(200ms);
  const Clock::time_point reading = Clock::now();
  char buf[64];
  Received r = receive(p.in, buf, sizeof buf);
  ASSERT_EQ(r.n, 11);
  EXPECT_EQ(std::string(buf, 11), "data: one\n\n");
  ASSERT_TRUE(r.arrived);
  EXPECT_GE(*r.arrived, sent);
  EXPECT_LT(*r.arrived, reading - 100ms);
}

TEST(RxStamp, OneReadOfTwoSegmentsTakesTheNewest) {
  Pair p;
  ASSERT_TRUE(enable_and_settle(p));
  const Clock::time_point first = p.send_text("data: a\n\n");
  std::this_thread::sleep_for(100ms);
  const Clock::time_point second = p.send_text("data: b\n\n");
  std::this_thread::sleep_for(20ms);
  char buf[64];
  Received r = receive(p.in, buf, sizeof buf);
  ASSERT_EQ(r.n, 18);
  ASSERT_TRUE(r.arrived);
  EXPECT_GE(*r.arrived, second);
  EXPECT_GT(*r.arrived, first + 50ms);
}

TEST(RxStamp, NoStampWithoutDataOrWithoutAsking) {
  char buf[64];
  {
    Pair p;  // never enabled: the data, no stamp
    p.send_text("xyz");
    std::this_thread::sleep_for(5ms);
    Received r = receive(p.in, buf, sizeof buf);
    EXPECT_EQ(r.n, 3);
    EXPECT_FALSE(r.arrived);
  }
  {
    Pair p;  // enabled, nothing to read on a non-blocking socket: recv's EAGAIN
    ASSERT_TRUE(enable(p.in));
    fcntl(p.in, F_SETFL, O_NONBLOCK);
    Received r = receive(p.in, buf, sizeof buf);
    EXPECT_EQ(r.n, -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_FALSE(r.arrived);
    close(p.out);  // the end of the stream: 0, no stamp
    p.out = -1;
    fcntl(p.in, F_SETFL, 0);
    r = receive(p.in, buf, sizeof buf);
    EXPECT_EQ(r.n, 0);
    EXPECT_FALSE(r.arrived);
  }
}

}  // namespace
}  // namespace corvel::rx_stamp
